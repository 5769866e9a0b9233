// The process layer's speeds that the worker runner depends on:
//  - start: Process::start until it returns (the program has been executed);
//  - exit noticed: from the moment the child's exit closes its output pipe (seen by a
//    reader thread) to the moment the runner's wait (100 ms slices, as the runner polls
//    its cancel flag) returns the exit code;
//  - release to noticed: from the byte that lets the child end to the noticed exit;
//  - stop: kill_tree until it returns with every process of the tree gone, for a single
//    program and for a tree that ignores SIGTERM and leaves its group and session.
// Usage: ambrel_process_bench [rounds] (default 200; the tree rounds are a tenth).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace {

using namespace ambrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    std::printf("%-44s n=%-4zu median %8.3f ms   p95 %8.3f ms   max %8.3f ms\n", what, v.size(), at(0.5), at(0.95),
                v.back());
}

process::Options sh(const std::string& script, std::vector<std::string> more = {}) {
    process::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", script, "sh"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    return o;
}

bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z';
}

void bench_start_and_exit(int rounds) {
    std::vector<double> start, noticed, released;
    for (int i = 0; i < rounds; ++i) {
        // The child reads one byte from the inherited standard input, then ends.
        int p[2];
        if (::pipe(p) != 0) return;
        const int saved = ::dup(0);
        ::dup2(p[0], 0);
        ::close(p[0]);
        process::Options o;
        o.program = "/usr/bin/head";
        o.args = {"-c", "1"};
        o.input = process::Input::Inherit;
        const auto t0 = Clock::now();
        auto child = process::Process::start(o);
        const auto t1 = Clock::now();
        ::dup2(saved, 0);
        ::close(saved);
        if (!child) {
            std::fprintf(stderr, "start failed: %s\n", child.error().c_str());
            return;
        }
        start.push_back(ms(t1 - t0));

        std::atomic<Clock::rep> eof_at{0};
        std::thread reader([&eof_at, pipe = *child->take_stdout()]() mutable {
            char buf[64];
            while (true) {
                auto n = pipe.read_some(buf);
                if (!n || *n == 0) break;
            }
            eof_at = Clock::now().time_since_epoch().count();
        });
        std::this_thread::sleep_for(2ms);  // the child is waiting for its byte
        const auto release = Clock::now();
        (void)!::write(p[1], "x", 1);
        ::close(p[1]);
        std::optional<std::int32_t> code;
        while (!code) {
            auto w = child->wait_for(100ms);
            if (!w) return;
            code = *w;
        }
        const auto seen = Clock::now();
        reader.join();
        noticed.push_back(ms(seen - Clock::time_point(Clock::duration(eof_at.load()))));
        released.push_back(ms(seen - release));
    }
    report("start (Process::start returns)", start);
    report("exit noticed (pipe closed -> wait returns)", noticed);
    report("release -> exit noticed", released);
}

// For comparison: a bare posix_spawn of the same program, without session, guard or pipes.
void bench_bare_spawn(int rounds) {
    std::vector<double> start;
    char arg0[] = "/usr/bin/true";
    char* args[] = {arg0, nullptr};
    for (int i = 0; i < rounds; ++i) {
        pid_t pid;
        const auto t0 = Clock::now();
        if (::posix_spawn(&pid, arg0, nullptr, nullptr, args, environ) != 0) return;
        start.push_back(ms(Clock::now() - t0));
        int status;
        ::waitpid(pid, &status, 0);
    }
    report("for comparison: bare posix_spawn returns", start);
}

void bench_stop(int rounds, const fs::path& tree_worker) {
    std::vector<double> single, tree;
    for (int i = 0; i < rounds; ++i) {
        auto child = process::Process::start(sh("trap '' TERM; exec sleep 1000"));
        if (!child) return;
        std::this_thread::sleep_for(5ms);
        const auto t0 = Clock::now();
        auto code = child->kill_tree();
        single.push_back(ms(Clock::now() - t0));
        if (!code || *code != 128 + SIGKILL) std::fprintf(stderr, "unexpected stop result\n");
    }
    report("stop: one program", single);

    const fs::path dir = fs::temp_directory_path() / ("ambrel-process-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (int i = 0; i < std::max(1, rounds / 10); ++i) {
        const fs::path pids_file = dir / ("pids-" + std::to_string(i));
        process::Options o;
        o.program = tree_worker;
        o.args = {pids_file.string()};
        auto child = process::Process::start(o);
        if (!child) {
            std::fprintf(stderr, "start failed: %s\n", child.error().c_str());
            break;
        }
        std::vector<pid_t> pids;
        for (int wait = 0; wait < 2000 && pids.size() < 4; ++wait) {
            std::this_thread::sleep_for(5ms);
            pids.clear();
            std::ifstream in(pids_file);
            for (pid_t p; in >> p;) pids.push_back(p);
        }
        const auto t0 = Clock::now();
        (void)child->kill_tree();
        tree.push_back(ms(Clock::now() - t0));
        for (const pid_t p : pids)
            if (!gone(p)) std::fprintf(stderr, "process %d outlived the stop\n", p);
    }
    fs::remove_all(dir);
    report("stop: tree of 4 (TERM ignored, own group/session)", tree);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    bench_start_and_exit(rounds);
    bench_bare_spawn(rounds);
    bench_stop(rounds, AMBREL_TREE_WORKER);
    return 0;
}
