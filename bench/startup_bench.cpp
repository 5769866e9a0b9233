// Start-up and call benchmark of the desktop client (needs a display; run it under
// xvfb-run). Starts the client and a bare web view on the same page several times,
// each timed from process start to the page's load event, and reports the medians,
// their ratio, and the median round trip of a synchronous own command from the page.
//
//   xvfb-run -a -s "-screen 0 1600x1100x24" build/.../bench/ambrel_startup_bench [RUNS]
#include <signal.h>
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
};

// Starts `argv`, waits for the line "loaded", and keeps reading until the program
// ends; the time is that of the "loaded" line.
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
        if (r.ms < 0 && r.out.find("loaded\n") != std::string::npos)
            r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    const std::string page = std::string("file://") + AMBREL_PAGE_DIR + "/index.html";
    // A throw-away data home for the client.
    char tmpl[] = "/tmp/ambrel-bench-XXXXXX";
    const char* home = mkdtemp(tmpl);
    if (!home) return std::perror("mkdtemp"), 1;
    setenv("XDG_DATA_HOME", home, 1);

    std::vector<double> client, bare;
    run({AMBREL_PROBE});  // warm the caches of both
    run({AMBREL_BARE, page});
    for (int i = 0; i < runs; ++i) {
        client.push_back(run({AMBREL_PROBE}).ms);
        bare.push_back(run({AMBREL_BARE, page}).ms);
    }
    const double c = median(client), b = median(bare);
    std::printf("start-up to page load, median of %d runs: client %.1f ms, bare web view %.1f ms, ratio %.3f\n", runs,
                c, b, c / b);
    const Run rt = run({AMBREL_PROBE, "--roundtrip", "1000"});
    const auto at = rt.out.find("roundtrip_ms ");
    std::printf("synchronous own command round trip over 1000 calls, ms: %s",
                at == std::string::npos ? "not measured\n" : rt.out.substr(at + 13).c_str());
    std::filesystem::remove_all(home);
    return 0;
}
