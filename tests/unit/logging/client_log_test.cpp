#include "logging/client_log.h"

#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/clock.h"
#include "process.h"
#include "test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The clock source is a plain function, so the fixed time lives here.
std::atomic<std::int64_t> g_seconds{0};
clock::TimePoint fixed_now() { return clock::TimePoint{} + std::chrono::seconds(g_seconds.load()); }

class ClientLog : public ::testing::Test {
protected:
    void at(std::int64_t seconds) { g_seconds = seconds; }

    testing::TempDir tmp;
    clock::ScopedSource clock_{&fixed_now};
    fs::path logs = tmp / "data" / "client-logs";
};

TEST_F(ClientLog, DayFileIsNamedAfterDaysSince1970) {
    EXPECT_EQ(client_log_file(tmp.path(), 1700006400), logs / "19676.log");
    EXPECT_EQ(client_log_file(tmp.path(), 1700006399), logs / "19675.log");
    EXPECT_EQ(client_log_file(tmp.path(), 0), logs / "0.log");
}

TEST_F(ClientLog, LinesAroundMidnightLandInTheirOwnDays) {
    at(1700006399);  // 23:59:59 UTC
    append_client_log(tmp.path(), "before");
    at(1700006400);  // 00:00:00 UTC
    append_client_log(tmp.path(), "after");
    append_client_log(tmp.path(), "again");
    EXPECT_EQ(read_file(logs / "19675.log"), "[1700006399] before\n");
    EXPECT_EQ(read_file(logs / "19676.log"), "[1700006400] after\n[1700006400] again\n");
}

TEST_F(ClientLog, MessageIsWrittenAsGivenEvenAcrossLines) {
    at(86400);
    append_client_log(tmp.path(), "worker stderr:\nline two\r\n{\"a\":1} 中文");
    EXPECT_EQ(read_file(logs / "1.log"), "[86400] worker stderr:\nline two\r\n{\"a\":1} 中文\n");
}

TEST_F(ClientLog, ClockBefore1970CountsAsZero) {
    at(-3600);
    append_client_log(tmp.path(), "early");
    EXPECT_EQ(read_file(logs / "0.log"), "[0] early\n");
}

TEST_F(ClientLog, AFileInPlaceOfTheFolderMakesAppendsDoNothing) {
    testing::write_file(logs, "not a folder");
    at(1700006400);
    append_client_log(tmp.path(), "lost");
    EXPECT_EQ(read_file(logs), "not a folder");
    std::vector<fs::path> entries(fs::directory_iterator(tmp / "data"), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{logs});
}

TEST_F(ClientLog, ConcurrentLinesNeverInterleave) {
    at(1700006400);
    constexpr int kThreads = 12;
    constexpr int kLines = 100;
    // Longer than a stream buffer, so an unserialised writer would split lines.
    const auto message = [](int t) { return std::string(20000, static_cast<char>('a' + t)); };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) append_client_log(tmp.path(), message(t));
            });
        }
    }
    std::istringstream in(read_file(logs / "19676.log"));
    std::map<std::string, int> counts;
    for (std::string line; std::getline(in, line);) ++counts[line];
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts["[1700006400] " + message(t)], kLines) << t;
}

// Two clients on one data directory share the day file with no lock in common.
#ifndef _WIN32  // processes started with fork or posix_spawn
TEST_F(ClientLog, LinesOfConcurrentProcessesNeverInterleave) {
    at(1700006400);
    constexpr int kProcesses = 6, kLines = 60;
    const auto message = [](int p) { return std::string(100000 + p, static_cast<char>('a' + p)); };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) append_client_log(tmp.path(), message(p));
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) waitpid(pid, nullptr, 0);
    std::istringstream in(read_file(logs / "19676.log"));
    std::map<std::string, int> counts;
    for (std::string line; std::getline(in, line);) ++counts[line];
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(kProcesses));
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(counts["[1700006400] " + message(p)], kLines) << p;
}
#endif

// A worker started while a line is being written must not inherit the log file: it
// would hold it open for its whole run.
#ifndef _WIN32  // processes started with fork or posix_spawn
TEST_F(ClientLog, AProcessStartedDuringAnAppendDoesNotInheritTheFile) {
    at(1700006400);
    fs::create_directories(logs);
    // A pipe in place of the day file holds the append open until the test reads it.
    const fs::path day = logs / "19676.log";
    ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
    std::jthread writer([&] { append_client_log(tmp.path(), std::string(1 << 20, 'x')); });
    const int reader = ::open(day.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char first = 0;
    ASSERT_EQ(::read(reader, &first, 1), 1);  // the writer's descriptor is open now

    const auto child = testing::run_process({"/bin/sh", "-c", "ls -l /proc/$$/fd"});

    char buf[65536];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
    ::close(reader);
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out.find("19676.log"), std::string::npos) << child.out;
}
#endif

TEST_F(ClientLog, AppendWaitsForTheProcessWideLock) {
    at(1700006400);
    std::unique_lock held(CLIENT_LOG_LOCK);
    std::atomic<bool> done{false};
    std::jthread writer([&] {
        append_client_log(tmp.path(), "queued");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_FALSE(fs::exists(logs / "19676.log"));
    held.unlock();
    ASSERT_TRUE(testing::wait_for([&] { return done.load(); }));
    EXPECT_EQ(read_file(logs / "19676.log"), "[1700006400] queued\n");
}

}  // namespace
}  // namespace ambrel
