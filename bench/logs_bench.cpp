// read_client_logs against `cat` of the same day files: 30 files of about 70 KB (2 MB in
// all) in a data directory of its own. Reports the medians of both and their ratio (the
// goal: the read costs at most 3 times what `cat` does).
//
//   build/ci/bench/ambrel_logs_bench [RUNS]
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/client_config.h"
#include "config/paths.h"
#include "core/clock.h"
#include "desktop/client_logs.h"
#include "platform/fs.h"
#include "platform/memory_credential_store.h"

// Builds a throwaway data root, fills it with one log file per day, then in each round times
// read_client_logs_blocking and after it run_cat over the same paths. The read takes no arguments,
// so the data root, settings and files must be in place before the first round. Both series stay
// in memory until median reduces them, after the root has been removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sorts its own copy and takes the upper middle: index 20 of 41 values, index 2 of 4. The list
// must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The time covers spawning, running and reaping the child, not just its reads. argv borrows the
// strings' buffers, so files must stay unchanged until the child has been started.
double run_cat(const std::vector<std::string>& files) {
    std::vector<char*> argv{const_cast<char*>("cat")};
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Redirects descriptor 1 in the child only; this program's own output is untouched.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto took = Clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ambrel;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 41;
    // The process id keeps runs side by side out of each other's directory.
    const fs::path root = fs::temp_directory_path() / fmt::format("ambrel-logs-bench-{}", ::getpid());
    set_credential_store(std::make_shared<MemoryCredentialStore>());
    (void)APP_DATA_DIR.store(root);
    Settings settings;
    settings.logRetentionDays = 30;
    if (!write_client_settings(root, settings)) return 1;

    // Whole days since the epoch name the files: second 1700000000 falls on day 19675, hence
    // 19675.log.
    const std::uint64_t today = clock::unix_seconds() / 86'400;
    std::vector<std::string> files;
    std::string line = "[1700000000] 任务 task_1：SUCCESS — 发布完成，商品已上架 ";
    // resize counts bytes, not characters: the text takes 72, so 28 x's are added and no UTF-8
    // sequence is cut. With the newline a line is 101 bytes.
    line.resize(100, 'x');
    line += "\n";
    // The limit is 66,666 bytes; 660 lines give 66,660, so one more is added and each file holds
    // 66,761.
    std::string day_text;
    while (day_text.size() < 2'000'000 / 30) day_text += line;
    // Both ends are included, which makes 30 files, listed oldest first for cat.
    for (std::uint64_t d = today - 29; d <= today; ++d) {
        const fs::path f = root / "data" / "client-logs" / fmt::format("{}.log", d);
        fs::create_directories(f.parent_path());
        if (!fsx::write_file_atomic(f, day_text)) return 1;
        files.push_back(f.string());
    }

    std::vector<double> ours, cat;
    std::size_t size = 0;
    // Taking turns spreads a slow spell of the machine over both series.
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto text = read_client_logs_blocking();
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!text) return 1;
        size = text->size();
        cat.push_back(run_cat(files));
    }
    fs::remove_all(root);
    const double a = median(ours), b = median(cat);
    std::printf("read_client_logs over 30 day files (%zu bytes read back): median %.2f ms; cat of the same files: "
                "median %.2f ms; ratio %.2f\n",
                size, a, b, a / b);
    return 0;
}
