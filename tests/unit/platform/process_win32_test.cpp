// The process layer on Windows, against the helper program process_helper_win32.cpp:
// arguments, directory and environment, exit codes, pipes, and the end of a whole tree
// with nothing of it left (also an orphan, which a walk of parent ids would miss).
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/windows_command_line.h"
#include "test_support.h"

namespace ambrel::process {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::filesystem::path kHelper = host_path::from_utf8(AMBREL_PROCESS_HELPER);

Options helper(std::vector<std::string> args) {
    Options o;
    o.program = kHelper;
    o.args = std::move(args);
    return o;
}

// True once no process has the id any more (or only a new one does not start before
// `timeout` either: ids of ended processes are not reused while a handle is open).
bool gone(DWORD pid, std::chrono::milliseconds timeout = 10s) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return true;
    const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

DWORD pid_in(const std::filesystem::path& file) {
    EXPECT_TRUE(testing::wait_for([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; }));
    return static_cast<DWORD>(std::stoul(testing::read_file(file)));
}

TEST(ProcessStart, HandsOverArgumentsWorkingDirectoryAndEnvironmentUnchanged) {
    TempDir dir;
    const std::vector<std::string> args = {"plain", "two words", "", "quote\"inside", "back\\slash\\", "任务 路径"};
    Options o = helper({"echo-args"});
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = dir.path();
    o.env = {{"AMBREL_TEST_VAR", "值 one"}};
    auto done = run_to_end(o);
    ASSERT_TRUE(done.ok()) << done.error();
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    expected += "cwd=" + host_path::display(dir.path()) + "\n" + "env=值 one\n";
    EXPECT_EQ(done->out, expected);
    EXPECT_EQ(done->exit_code, 0);
}

TEST(ProcessExit, CodesAreThe32BitCodeReadAsSigned) {
    for (const auto& [arg, code] : std::vector<std::pair<std::string, std::int32_t>>{
             {"0", 0}, {"3", 3}, {"4294967295", -1}, {"3221225477", static_cast<std::int32_t>(0xC0000005u)}}) {
        auto done = run_to_end(helper({"exit", arg}));
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(done->exit_code, code) << arg;
    }
}

TEST(ProcessStart, EmptyInputEndsAtOnceAndBothPipesDrainWithoutDeadlock) {
    auto in = run_to_end(helper({"stdin"}));
    ASSERT_TRUE(in.ok()) << in.error();
    EXPECT_EQ(in->out, "0\n");

    const std::size_t n = 3u << 20;  // far more than a pipe holds
    auto flood = run_to_end(helper({"flood", std::to_string(n)}));
    ASSERT_TRUE(flood.ok()) << flood.error();
    EXPECT_EQ(flood->out.size(), n);
    EXPECT_EQ(flood->err.size(), n);
}

TEST(ProcessExit, TryWaitWaitForAndWait) {
    auto p = Process::start(helper({"sleep"}));
    ASSERT_TRUE(p.ok()) << p.error();
    auto now = p->try_wait();
    ASSERT_TRUE(now.ok());
    EXPECT_FALSE(*now);
    auto soon = p->wait_for(50ms);
    ASSERT_TRUE(soon.ok());
    EXPECT_FALSE(*soon);
    auto ended = p->kill_tree();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_TRUE(gone(static_cast<DWORD>(p->pid())));
}

TEST(ProcessStart, AMissingProgramFailsWithTheSystemsText) {
    Options o;
    o.program = L"C:\\no\\such\\program.exe";
    auto p = Process::start(o);
    ASSERT_FALSE(p.ok());
    EXPECT_FALSE(p.error().empty());
}

class ProcessTree : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path pid_file = dir / "grandchild.pid";
};

TEST_F(ProcessTree, StopEndsTheProgramAndEverythingBelowIt) {
    auto p = Process::start(helper({"tree", host_path::display(pid_file)}));
    ASSERT_TRUE(p.ok()) << p.error();
    const DWORD grandchild = pid_in(pid_file);
    auto ended = p->kill_tree();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_TRUE(gone(static_cast<DWORD>(p->pid())));
    EXPECT_TRUE(gone(grandchild));
}

// taskkill /T walks parent ids and misses a process whose parent has ended; the job
// holds it all the same.
TEST_F(ProcessTree, StopEndsAnOrphanLeftByTheProgram) {
    auto p = Process::start(helper({"orphan", host_path::display(pid_file)}));
    ASSERT_TRUE(p.ok()) << p.error();
    const DWORD orphan = pid_in(pid_file);
    auto exited = p->wait();
    ASSERT_TRUE(exited.ok()) << exited.error();
    EXPECT_FALSE(gone(orphan, 200ms));  // still running after its parent's end
    auto ended = p->kill_tree();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_TRUE(gone(orphan));
}

TEST_F(ProcessTree, DroppingAProcessEndsItsTree) {
    DWORD child = 0, grandchild = 0;
    {
        auto p = Process::start(helper({"tree", host_path::display(pid_file)}));
        ASSERT_TRUE(p.ok()) << p.error();
        child = static_cast<DWORD>(p->pid());
        grandchild = pid_in(pid_file);
    }
    EXPECT_TRUE(gone(child));
    EXPECT_TRUE(gone(grandchild));
}

// Once the program has ended, letting go of it ends nothing: what it left running (a
// browser a worker opened) lives on, as it does when the client itself exits.
TEST_F(ProcessTree, DroppingAFinishedProcessLeavesWhatItStarted) {
    DWORD orphan = 0;
    {
        auto p = Process::start(helper({"orphan", host_path::display(pid_file)}));
        ASSERT_TRUE(p.ok()) << p.error();
        orphan = pid_in(pid_file);
        auto exited = p->wait();
        ASSERT_TRUE(exited.ok()) << exited.error();
    }
    EXPECT_FALSE(gone(orphan, 500ms));
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, orphan)) {
        ::TerminateProcess(h, 1);
        ::WaitForSingleObject(h, 10000);
        ::CloseHandle(h);
    }
}

TEST(ProcessNpm, DevelopmentWorkerFormIsTheCommandInterpretersLine) {
    const std::string path = R"(C:\data\tasks\a&b (1)%x%.json)";
    auto o = npm_worker_options(path);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->program, std::filesystem::path(L"cmd"));
    EXPECT_EQ(o->windows_command_line, windows_command_line::npm_worker_command_line(path).value());
}

}  // namespace
}  // namespace ambrel::process
