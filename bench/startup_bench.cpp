// Start-up and call benchmark of the desktop client against a bare web view.
//
// Run it from the repository root after `cmake --build --preset ci` (it needs a display):
//
//   xvfb-run -a -s "-screen 0 1600x1100x24" tests/support/with-keyring build/ci/bench/ambrel_startup_bench [RUNS] [CALLS]
//
// (with a keyring of its own in a private D-Bus session, as a desktop has one); without
// tests/support/with-keyring and with no DBUS_SESSION_BUS_ADDRESS it measures a machine
// without a session bus. RUNS defaults to 15 start-ups of each program, CALLS to 2000.
// AMBREL_BENCH_PROBE names another build's ambrel-startup-probe to measure instead, so
// that two builds can be compared on one machine.
//
// Both programs serve the same four page files through a custom scheme of their own and
// count as started when the page's own script has run (bench/page_ready.h); each run is
// timed from the process start to that moment. The runs of the two alternate, and the
// medians and their ratio are reported. Then the client times CALLS calls each of a
// no-op command, get_client_settings and client_status from the page, one call after
// another, and reports the median and 99th percentile of one call in microseconds.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double ms = -1;
    std::string out;
    int status = -1;
};

// Starts `argv`, notes when the line "ready" arrives, and keeps reading until the
// program ends.
Run run(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    Run r;
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, static_cast<std::size_t>(n));
        if (r.ms < 0 && r.out.find("ready\n") != std::string::npos)
            r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    // Throw-away data and cache homes for both programs.
    char tmpl[] = "/tmp/ambrel-bench-XXXXXX";
    const char* home = mkdtemp(tmpl);
    if (!home) return std::perror("mkdtemp"), 1;
    const std::filesystem::path tmp(home);
    setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    const char* other_probe = std::getenv("AMBREL_BENCH_PROBE");
    const std::string probe = other_probe && *other_probe ? other_probe : AMBREL_PROBE;
    const std::vector<std::string> client = {probe}, bare = {AMBREL_BARE, AMBREL_PAGE_DIR};

    for (const auto* program : {&client, &bare}) {  // warm the caches of both
        if (run(*program).ms < 0) {
            std::fprintf(stderr, "%s never got ready\n", program->front().c_str());
            return 1;
        }
    }
    std::vector<double> c, b;
    for (int i = 0; i < runs; ++i) {
        c.push_back(run(client).ms);
        b.push_back(run(bare).ms);
    }
    const double cm = median(c), bm = median(b);
    std::printf("start-up until the page's script has run, median of %d runs: client %.1f ms, bare web view %.1f ms, "
                "ratio %.3f\n",
                runs, cm, bm, cm / bm);
    const Run rt = run({probe, "--roundtrip", std::to_string(calls)});
    for (std::size_t at = rt.out.find("roundtrip "); at != std::string::npos; at = rt.out.find("roundtrip ", at + 1))
        std::printf("%s\n", rt.out.substr(at, rt.out.find('\n', at) - at).c_str());
    if (rt.out.find("roundtrip ") == std::string::npos) std::printf("round trips not measured\n");
    std::filesystem::remove_all(tmp);
    return 0;
}
