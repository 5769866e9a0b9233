#include "logging/client_log.h"

#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/clock.h"
#include "platform/env.h"
#include "platform/host_path.h"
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

// The other clients of the cases below run in processes of their own: this program
// started again with one of the disabled cases at the end of this file, told by these
// variables which data directory to log into, where to meet the others and which one it is.
constexpr const char* kClientRoot = "AMBREL_TEST_CLIENT_ROOT";
constexpr const char* kClientGate = "AMBREL_TEST_CLIENT_GATE";
constexpr const char* kClientIndex = "AMBREL_TEST_CLIENT_INDEX";

constexpr int kProcessLines = 60;
std::string process_message(int p) { return std::string(100000 + p, static_cast<char>('a' + p)); }
fs::path ready_mark(const fs::path& gate, int p) { return gate / ("ready-" + std::to_string(p)); }

// Two clients on one data directory share the day file with no lock in common.
TEST_F(ClientLog, LinesOfConcurrentProcessesNeverInterleave) {
    // Windows appends each write of a handle opened for appending only at the end as it
    // is then; wine seeks to the end and writes there, so two processes overwrite each other.
    AMBREL_SKIP_UNDER_WINE("appends of processes that stay whole");
    constexpr int kProcesses = 6;
    testing::TempDir gate;
    std::vector<process::Process> children;
    for (int p = 0; p < kProcesses; ++p) {
        auto child = testing::start_disabled_case("ClientLog.DISABLED_AppendsLinesOfOneProcess",
                                                  {{kClientRoot, host_path::display(tmp.path())},
                                                   {kClientGate, host_path::display(gate.path())},
                                                   {kClientIndex, std::to_string(p)}});
        ASSERT_TRUE(child.ok()) << child.error();
        children.push_back(std::move(*child));
    }
    // All write at once, however slowly each started (wine's starts are slow).
    ASSERT_TRUE(testing::wait_for(
        [&] {
            for (int p = 0; p < kProcesses; ++p)
                if (!fs::exists(ready_mark(gate.path(), p))) return false;
            return true;
        },
        std::chrono::seconds(60)));
    testing::write_file(gate / "go", "");
    for (auto& child : children) {
        const auto code = child.wait_for(std::chrono::minutes(3));
        ASSERT_TRUE(code.ok()) << code.error();
        EXPECT_EQ(*code, std::optional<std::int32_t>(0));
    }
    std::istringstream in(read_file(logs / "19676.log"));
    std::map<std::string, int> counts;
    for (std::string line; std::getline(in, line);) ++counts[line];
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(kProcesses));
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(counts["[1700006400] " + process_message(p)], kProcessLines) << p;
}

// A worker started while a line is being written must not inherit the log file: it
// would hold it open for its whole run.
#ifndef _WIN32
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
#else
// The identity of an open file, to tell which handles hold it.
std::optional<std::tuple<DWORD, DWORD, DWORD>> file_id(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) return std::nullopt;
    return std::tuple(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
}

// The handle of this process on the file `id`, other than `except`, if one is open now:
// every small handle value is tried.
std::optional<HANDLE> open_handle_on(const std::tuple<DWORD, DWORD, DWORD>& id, HANDLE except) {
    for (std::uintptr_t v = 4; v < 0x2000; v += 4) {
        const auto h = reinterpret_cast<HANDLE>(v);
        DWORD flags = 0;
        if (h != except && ::GetHandleInformation(h, &flags) && file_id(h) == id) return h;
    }
    return std::nullopt;
}

// Windows hands a started process every inheritable handle of its parent, so the log's
// own must not be one. The appends go on while children are started, each right after
// the log's handle was seen open; once they are over, the children, still running, must
// not hold the file.
TEST_F(ClientLog, AProcessStartedDuringAnAppendDoesNotInheritTheFile) {
    at(1700006400);
    const fs::path day = logs / "19676.log";
    std::atomic<bool> stop{false};
    std::jthread writer([&] {
        const std::string message(8 << 20, 'x');  // long lines: the file is open most of the time
        while (!stop) append_client_log(tmp.path(), message);
    });
    ASSERT_TRUE(testing::wait_for([&] { return fs::exists(day); }));
    const HANDLE own = ::CreateFileW(day.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    const auto id = file_id(own);
    ASSERT_TRUE(id);

    std::vector<process::Process> children;
    const bool started = testing::wait_for(
        [&] {
            DWORD flags = 0;
            const auto log_handle = open_handle_on(*id, own);
            if (!log_handle || !::GetHandleInformation(*log_handle, &flags)) return false;
            EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
            auto child = testing::start_disabled_case("ClientLog.DISABLED_RunsUntilEnded", {{kClientIndex, "0"}});
            EXPECT_TRUE(child.ok()) << child.error();
            if (child.ok()) children.push_back(std::move(*child));
            return children.size() >= 6 || !child.ok();
        },
        std::chrono::seconds(60));
    stop = true;
    writer.join();
    ::CloseHandle(own);
    ASSERT_TRUE(started);

    for (auto& child : children) EXPECT_EQ(*child.try_wait(), std::nullopt);  // still holding what it got
    const HANDLE alone = ::CreateFileW(day.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                       nullptr);
    EXPECT_NE(alone, INVALID_HANDLE_VALUE) << "the file is open elsewhere: error " << ::GetLastError();
    if (alone != INVALID_HANDLE_VALUE) ::CloseHandle(alone);
    for (auto& child : children) EXPECT_TRUE(child.kill_tree().ok());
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

// The other clients of the cases above, run only when one of them starts it.

TEST_F(ClientLog, DISABLED_AppendsLinesOfOneProcess) {
    const auto root = env::get(kClientRoot), gate = env::get(kClientGate), index = env::get(kClientIndex);
    if (!root || !gate || !index) GTEST_SKIP() << "started by ClientLog.LinesOfConcurrentProcessesNeverInterleave";
    at(1700006400);
    testing::write_file(ready_mark(host_path::from_utf8(*gate), std::stoi(*index)), "");
    ASSERT_TRUE(testing::wait_for([&] { return fs::exists(host_path::from_utf8(*gate) / "go"); },
                                  std::chrono::seconds(60)));
    for (int i = 0; i < kProcessLines; ++i) append_client_log(host_path::from_utf8(*root), process_message(std::stoi(*index)));
}

#ifdef _WIN32
TEST_F(ClientLog, DISABLED_RunsUntilEnded) {
    if (!env::get(kClientIndex)) GTEST_SKIP() << "started by ClientLog.AProcessStartedDuringAnAppendDoesNotInheritTheFile";
    std::this_thread::sleep_for(std::chrono::minutes(2));
}
#endif

}  // namespace
}  // namespace ambrel
