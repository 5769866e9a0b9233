// Worker runner benchmark with real worker processes (tests/support/fake-worker.mjs):
//  - exit to answer: from the worker's last moment to run_task_worker's return, with
//    reporting off; once with the Node.js worker (which notes the monotonic clock just
//    before process.exit, so Node's own teardown is counted too), once with a runtime
//    that is a two-line shell script (it notes the wall clock and exits), which leaves
//    what the runner itself adds;
//  - stop to gone: from request_task_stop to the moment no process of the tree is left
//    (a child and a grandchild that ignore SIGTERM, the grandchild in a session of its
//    own), and to the stop's return (it looks every 100 ms whether the run has left the
//    registry).
//
//   build/ci/bench/ambrel_runner_bench [RUNS]
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"
#include "tasks/worker_runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<long> pids_in(const fs::path& file) {
    std::vector<long> pids;
    std::ifstream in(file);
    for (long p; in >> p;) pids.push_back(p);
    return pids;
}

// Gone, or a zombie that only waits for its reaper.
bool gone(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

void summary(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s median %7.2f ms   min %7.2f   max %7.2f   (%zu runs)\n", what, ms[ms.size() / 2], ms.front(),
                ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const fs::path base = fs::temp_directory_path() / fmt::format("ambrel-runner-bench-{}", ::getpid());
    const fs::path root = base / "data";
    const fs::path code = base / "code";
    fs::create_directories(root);
    fs::create_directories(code);
    fs::copy_file(AMBREL_FAKE_WORKER, code / "worker.mjs");
    ::setenv("AMBREL_CODE_ROOT", code.c_str(), 1);
    ::setenv("KELDO_REPORT_ENABLED", "0", 1);
    ::setenv("KELDO_API_BASE", "http://127.0.0.1:9", 1);  // nothing is posted; the heartbeat never fires
    ambrel::set_credential_store(std::make_shared<ambrel::MemoryCredentialStore>());

    // A Node.js runtime stand-in for the second measure: the script argument is ignored.
    const fs::path sh_code = base / "sh-code";
    write(sh_code / "worker.mjs", "");
    const fs::path sh_stamp = base / "sh-stamp";
    write(sh_code / "n4d3x1" / "node", fmt::format("#!/bin/sh\necho 'KELDO_WORKER_RESULT {{\"status\":\"SUCCESS\"}}'\n"
                                                   "date +%s%N > '{}'\nexit 0\n",
                                                   sh_stamp.string()));
    fs::permissions(sh_code / "n4d3x1" / "node", fs::perms::owner_all);

    std::vector<double> node_exit, sh_exit;
    for (int i = 0; i < runs; ++i) {
        for (const bool node : {true, false}) {
            ::setenv("AMBREL_CODE_ROOT", (node ? code : sh_code).c_str(), 1);
            const fs::path stamp = base / "stamp";
            nlohmann::json task{{"taskId", "b1"},
                                {"productId", "p"},
                                {"fake",
                                 {{"stdout", "KELDO_WORKER_RESULT {\"status\":\"SUCCESS\"}\n"},
                                  {"sleepMs", 30},
                                  {"stamp", stamp.string()}}}};
            write(root / "tasks" / "b1.json", task.dump());
            auto r = ambrel::run_task_worker(root, "tasks/b1.json");
            const auto steady = Clock::now().time_since_epoch();
            const auto wall = std::chrono::system_clock::now().time_since_epoch();
            if (!r || !r->success || !r->workerResult) {
                std::fprintf(stderr, "run failed: %s\n", r ? r->stderrText.c_str() : r.error().c_str());
                return 1;
            }
            if (node)
                node_exit.push_back(Ms(steady - std::chrono::nanoseconds(std::stoll(read(stamp)))).count());
            else
                sh_exit.push_back(Ms(wall - std::chrono::nanoseconds(std::stoll(read(sh_stamp)))).count());
        }
    }
    ::setenv("AMBREL_CODE_ROOT", code.c_str(), 1);

    std::vector<double> stop_returned, tree_gone;
    for (int i = 0; i < runs; ++i) {
        const fs::path tree = base / fmt::format("tree-{}", i);
        nlohmann::json task{
            {"taskId", "b2"}, {"productId", "p"}, {"fake", {{"tree", tree.string()}, {"sleepMs", 60000}}}};
        write(root / "tasks" / "b2.json", task.dump());
        std::optional<ambrel::Result<ambrel::WorkerRunResult>> r;
        std::thread run([&] { r.emplace(ambrel::run_task_worker(root, "tasks/b2.json")); });
        for (;;) {
            bool ready = pids_in(tree).size() == 3;
            {
                std::lock_guard lock(ambrel::RUNNING_TASK.mutex);
                ready = ready && ambrel::RUNNING_TASK.value.has_value();
            }
            if (ready) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto pids = pids_in(tree);
        // Stops arrive at any moment of the runner's 100 ms rhythm: spread them over it.
        std::this_thread::sleep_for(std::chrono::microseconds(100000 * i / runs));
        const auto asked = Clock::now();
        // The tree is watched beside the stop, which itself answers only at its next check.
        std::thread watch([&] {
            while (!std::all_of(pids.begin(), pids.end(), gone)) std::this_thread::yield();
            tree_gone.push_back(Ms(Clock::now() - asked).count());
        });
        if (auto s = ambrel::request_task_stop("b2"); !s) {
            std::fprintf(stderr, "stop failed: %s\n", s.error().c_str());
            return 1;
        }
        stop_returned.push_back(Ms(Clock::now() - asked).count());
        watch.join();
        run.join();
    }

    summary("Node.js worker exit -> answered", node_exit);
    summary("minimal worker exit -> answered", sh_exit);
    summary("stop request -> stop returned", stop_returned);
    summary("stop request -> no process of tree", tree_gone);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
