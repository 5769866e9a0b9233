// The process layer against real programs: the shell, Node.js and the helper scripts in
// tests/data/process.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace ambrel::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Starts real programs through the process layer and checks what the child received, what came
// back and which processes remain. Most tests build their Options with sh() and hand them to
// run(), which collects output and exit code. Parents, sessions and zombies are read from /proc,
// beside the layer under test, so these tests need Linux. For whole process trees a helper script
// reports its pids in a file; the fixture keeps them, so that the test can check each one and
// TearDown can kill what is left.
const fs::path kData = AMBREL_PROCESS_TEST_DATA;

// The second "sh" becomes $0 of the script, so the first element of `more` is $1. Without it the
// first extra argument would be swallowed as the script's name.
Options sh(std::string script, std::vector<std::string> more = {}) {
    Options o;
    o.program = "sh";
    o.args = {"-c", std::move(script), "sh"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    return o;
}

// After a failed start the caller gets an empty Completed, so its own comparisons still run and
// nothing dereferences an error.
Completed run(Options o) {
    auto r = run_to_end(std::move(o));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Completed{};
}

struct ProcInfo {
    char state = '?';
    pid_t ppid = 0, pgrp = 0, session = 0;
};

// /proc/PID/stat of a living (or zombie) process; none when the pid is gone.
std::optional<ProcInfo> proc_info(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one. From "42 (a) b) S 1 42 42" the rest is "S 1 42 42":
    // state, parent, group, session.
    const auto close = text.rfind(')');
    if (!in.good() && text.empty()) return std::nullopt;
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    ProcInfo i;
    rest >> i.state >> i.ppid >> i.pgrp >> i.session;
    return i;
}

// A zombie still has its entry in /proc, so this turns true only once the process has been reaped,
// not merely when it has ended.
bool gone(pid_t pid) { return !proc_info(pid).has_value(); }

// A missing file gives an empty list, which lets callers poll the file before the script has
// written it.
std::vector<pid_t> read_pids(const fs::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

std::vector<pid_t> zombie_children_of_this_process() {
    std::vector<pid_t> zombies;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may vanish between the listing and this read, hence the check for none. The
        // scan covers all children of the test program, so a zombie left by an earlier test in the
        // same run shows up too.
        const auto info = proc_info(std::stoi(name));
        if (info && info->ppid == getpid() && info->state == 'Z') zombies.push_back(std::stoi(name));
    }
    return zombies;
}

TEST(ProcessStart, HandsOverArgumentsWorkingDirectoryAndEnvironmentUnchanged) {
    testing::TempDir cwd;
    // An empty argument, quotes, a trailing backslash and shell syntax: any joining, splitting or
    // expansion on the way would change the list.
    const std::vector<std::string> args = {
        "two words", "", "\"quoted\" and 'single'", "back\\slash\\", "$(echo no) `no` ; && | *", "中文 名字",
        "--task",    "-"};
    Options o;
    o.program = "node";
    o.args = {(kData / "echo-args.mjs").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = cwd.path();
    // HOME shows that an entry replaces an inherited variable, and AMBREL_TWICE that the later of
    // two entries wins. PATH is asked for but not set here, so it must come from this process.
    o.env = {{"ECHO_NAMES", "AMBREL_ADDED,HOME,PATH,AMBREL_TWICE"},
             {"AMBREL_ADDED", "a value with = and blanks"},
             {"HOME", "/replaced/home"},
             {"AMBREL_TWICE", "first"},
             {"AMBREL_TWICE", "second"}};
    const Completed c = run(o);
    ASSERT_EQ(c.exit_code, 0) << c.err;
    const json got = json::parse(c.out);
    EXPECT_EQ(got["argv"].get<std::vector<std::string>>(), args);
    // The child reports its directory with symbolic links resolved, so the expected path is
    // resolved as well.
    EXPECT_EQ(fs::path(got["cwd"].get<std::string>()), fs::canonical(cwd.path()));
    EXPECT_EQ(got["env"]["AMBREL_ADDED"], "a value with = and blanks");
    EXPECT_EQ(got["env"]["HOME"], "/replaced/home");
    EXPECT_EQ(got["env"]["AMBREL_TWICE"], "second");
    EXPECT_EQ(got["env"]["PATH"], std::getenv("PATH"));  // the client's own environment underneath
}

TEST(ProcessStart, ChildHasNoTerminalAndOnlyItsThreeStreams) {
    // A descriptor the client opened without close-on-exec stays out of the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // $$ is the shell's pid even in the commands it starts, so the listing shows the shell's
    // descriptors and not the one ls opens to read the directory.
    const Completed c = run(sh("ls /proc/$$/fd; ps -o tty= -p $$; echo sid $(ps -o sid= -p $$) pid $$"));
    ::close(leaked);
    ASSERT_EQ(c.exit_code, 0) << c.err;
    std::istringstream lines(c.out);
    std::set<std::string> fds;
    // Descriptor numbers come first, one to a line; the loop ends at the first line with another
    // character, which is the terminal column of ps.
    std::string line;
    while (std::getline(lines, line) && line.find_first_not_of("0123456789") == std::string::npos) fds.insert(line);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << c.out;
    EXPECT_NE(c.out.find("?\n"), std::string::npos) << "no controlling terminal: " << c.out;
}

TEST(ProcessStart, StandardInputEmptyOrInherited) {
    // Empty: the child reads the end of input at once.
    EXPECT_EQ(run(sh("cat; echo end")).out, "end\n");

    // Inherited: the child reads what this process has on its standard input.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Descriptor 0 belongs to the whole test program. It is saved here, points to the pipe only
    // while the child is started, and is put back right after, since later tests use it too.
    const int saved = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    // The 16 bytes fit into the pipe's buffer, so this write does not wait for a reader. The write
    // end is closed before the start; were it still open, cat would never see the end of its
    // input.
    ASSERT_EQ(::write(p[1], "from the client\n", 16), 16);
    ::close(p[1]);
    Options o = sh("cat");
    o.input = Input::Inherit;
    auto child = Process::start(o);
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(child.ok()) << child.error();
    const Drained out = drain(*child->take_stdout());
    EXPECT_EQ(out.bytes, "from the client\n");
    EXPECT_EQ(*child->wait(), 0);
}

TEST(ProcessStart, DrainsSeveralMegabytesOnBothPipesWithoutDeadlock) {
    // Far more than a pipe buffers, so a writer blocks until its pipe is read. Both writers run at
    // once, and reading one pipe to its end before the other would leave the script stuck.
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    const std::string script =
        "yes out | head -c " + std::to_string(kSize) + " & yes err | head -c " + std::to_string(kSize) + " >&2; wait";
    const Completed c = run(sh(script));
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_EQ(c.out.size(), kSize);
    EXPECT_EQ(c.err.size(), kSize);
    EXPECT_EQ(c.out.substr(0, 8), "out\nout\n");
    EXPECT_EQ(c.err.substr(0, 8), "err\nerr\n");

    // The same with the caller's own reader threads.
    auto child = Process::start(sh(script));
    ASSERT_TRUE(child.ok());
    Drained err;
    // The pipe moves into the thread, which alone reads it. The result goes to err, so err may be
    // looked at only after the join.
    std::thread t([&err, pipe = *child->take_stderr()]() mutable { err = drain(std::move(pipe)); });
    const Drained out = drain(*child->take_stdout());
    t.join();
    EXPECT_EQ(out.bytes.size(), kSize);
    EXPECT_EQ(err.bytes.size(), kSize);
    EXPECT_FALSE(out.error || err.error);
    EXPECT_EQ(*child->wait(), 0);
    EXPECT_FALSE(child->take_stdout().has_value()) << "a pipe is handed out once";
}

TEST(ProcessExit, CodesAndSignals) {
    struct Case {
        const char* script;
        std::int32_t code;
    };
    // Death by a signal is reported as 128 plus its number, as shells do: SIGTERM is 15 and gives
    // 143, SIGKILL is 9 and gives 137. In these scripts $$ makes the shell kill itself.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"exec node -e 'process.exit(-1)'", 255},  // POSIX keeps the low 8 bits; negative codes are Windows'
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -SEGV $$", 128 + SIGSEGV},
    };
    for (const Case& c : cases) EXPECT_EQ(run(sh(c.script)).exit_code, c.code) << c.script;
    EXPECT_EQ(run(sh("echo out; echo err >&2; exit 7")).err, "err\n");
}

TEST(ProcessExit, TryWaitWaitForAndWait) {
    testing::TempDir dir;
    const fs::path go = dir / "go";
    // The script polls for the file in $1, so the test decides when it ends. Until the file is
    // written below, every wait must find it running.
    auto child = Process::start(sh("while [ ! -e \"$1\" ]; do sleep 0.01; done; exit 9", {go.string()}));
    ASSERT_TRUE(child.ok());
    EXPECT_GT(child->pid(), 0);
    // The outer dereference takes the value of a successful call; the inner none means that the
    // child still runs.
    EXPECT_EQ(*child->try_wait(), std::nullopt);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(*child->wait_for(50ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

    testing::write_file(go, "");
    const auto start = std::chrono::steady_clock::now();
    auto code = child->wait_for(30s);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "returns with the exit, not at the time-out";
    // The child can be reaped only once, so the code must be kept: each later call gives 9 again,
    // and so does kill_tree, which finds nothing left to kill.
    EXPECT_EQ(*child->try_wait(), 9);
    EXPECT_EQ(*child->wait(), 9);
    EXPECT_EQ(*child->kill_tree(), 9);
    EXPECT_TRUE(zombie_children_of_this_process().empty());
}

// A script that leaves a program running with its output (a browser started with the
// script's streams) still ends its run: the reading stops a short grace after the exit.
TEST(ProcessRunToEnd, AProgramLeftHoldingTheOutputDoesNotHoldTheRun) {
    testing::TempDir dir;
    const fs::path pid_file = dir / "left.pid";
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits both output pipes, so neither reaches its end when the shell
    // exits with 4. Its pid goes to the file for the check and the clean-up below.
    auto r = run_to_end(sh("sleep 60 & echo $! > \"$1\"; echo done; echo warn >&2; exit 4", {pid_file.string()}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(r->out, "done\n");
    EXPECT_EQ(r->err, "warn\n");
    // A run that stopped reading at the exit would fall below this bound; the 100 ms are
    // tolerance.
    EXPECT_GE(took, kOutputGraceAfterExit - 100ms);
    EXPECT_LT(took, kOutputGraceAfterExit + 20s);
    const pid_t left = std::stoi(testing::read_file(pid_file));
    // Signal 0 sends nothing and only tells whether the pid exists.
    EXPECT_EQ(::kill(left, 0), 0) << "the program the script left is not ended";
    ::kill(left, SIGKILL);
}

TEST(ProcessStart, FailuresGiveTheSystemsText) {
    testing::TempDir dir;
    struct Case {
        Options options;
        const char* text;
    };
    // A bare name is searched for on PATH, while the next case names a path directly; both must
    // end in the same text.
    Options missing;
    missing.program = "ambrel-no-such-program";
    Options missing_path;
    missing_path.program = dir / "nothing" / "node";
    testing::write_file(dir / "plain", "#!/bin/sh\n");
    Options not_executable;
    not_executable.program = dir / "plain";
    // The program itself exists here, so the error can come only from the working directory.
    Options bad_cwd = sh("true");
    bad_cwd.cwd = dir / "no-such-dir";
    const Case cases[] = {
        {missing, "No such file or directory"},
        {missing_path, "No such file or directory"},
        {not_executable, "Permission denied"},
        {bad_cwd, "No such file or directory"},
    };
    for (const Case& c : cases) {
        auto p = Process::start(c.options);
        ASSERT_FALSE(p.ok()) << c.options.program;
        EXPECT_EQ(p.error(), c.text) << c.options.program;
        auto r = run_to_end(c.options);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_TRUE(zombie_children_of_this_process().empty());
}

class ProcessTree : public ::testing::Test {
protected:
    // Starts the tree worker and waits until all four of its processes are there.
    Process start_tree() {
        Options o;
        o.program = kData / "tree-worker.sh";
        o.args = {pids_file_.string()};
        auto p = Process::start(o);
        EXPECT_TRUE(p.ok()) << p.error();
        // The script may still be starting processes when its file appears, so the wait is for all
        // four pids. If it times out, those found so far are still stored, and TearDown kills
        // them.
        EXPECT_TRUE(testing::wait_for([&] { return read_pids(pids_file_).size() == 4; }, 20s));
        pids_ = read_pids(pids_file_);
        return std::move(*p);
    }
    void TearDown() override {
        for (const pid_t p : pids_)
            if (!gone(p)) ::kill(p, SIGKILL);  // never leave a process behind, whatever failed
    }

    testing::TempDir dir_;
    // Built from dir_, which must stay declared before it.
    fs::path pids_file_ = dir_ / "pids";
    std::vector<pid_t> pids_;
};

TEST_F(ProcessTree, StopEndsEveryProcessThatIgnoredTermOrLeftItsGroupOrSession) {
    Process worker = start_tree();
    ASSERT_EQ(pids_.size(), 4u);
    // The worker writes its own pid last; the next check holds the script to that order.
    const pid_t worker_pid = pids_.back();
    EXPECT_EQ(worker_pid, worker.pid());
    const auto worker_info = proc_info(worker_pid);
    ASSERT_TRUE(worker_info);
    EXPECT_NE(worker_info->session, getsid(0)) << "the worker runs in a session of its own";
    // The escapes really happened: other process groups and sessions than the worker's.
    std::set<pid_t> groups, sessions;
    for (const pid_t p : pids_) {
        const auto i = proc_info(p);
        ASSERT_TRUE(i) << p;
        groups.insert(i->pgrp);
        sessions.insert(i->session);
    }
    // Three sessions among four processes mean that exactly two share one. A group lies within a
    // single session, so there are at least three groups, and four if those two are also in
    // different groups.
    EXPECT_GE(groups.size(), 3u);
    EXPECT_EQ(sessions.size(), 3u);

    auto code = worker.kill_tree();
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 128 + SIGKILL);
    // There is no waiting here: when kill_tree returns, every process must be dead and reaped,
    // including those that are not direct children of the worker.
    for (const pid_t p : pids_) EXPECT_TRUE(gone(p)) << "process " << p << " outlived the stop";
    EXPECT_TRUE(zombie_children_of_this_process().empty());
}

// The inner block ends the life of the Process without a call to kill_tree, so its destructor must
// do the same work before it returns. The pids stay in the fixture for the check.
TEST_F(ProcessTree, DroppingAProcessEndsItsTree) {
    { Process worker = start_tree(); }
    for (const pid_t p : pids_) EXPECT_TRUE(gone(p)) << "process " << p << " outlived its Process";
}

// The same guard run by the forked copy of the client, where the host refuses to execute
// the guard's image.
class InProcessGuard : public ProcessTree {
protected:
    // The switch holds for the whole program, not for one Process, so TearDown must turn it back
    // on, or later tests would run without the image.
    void SetUp() override { detail::set_guard_image_enabled(false); }
    void TearDown() override {
        detail::set_guard_image_enabled(true);
        ProcessTree::TearDown();
    }
};

TEST_F(InProcessGuard, StartsWaitsAndStopsAlike) {
    // printf repeats its format for each argument, so the bars show where one ends: two arguments
    // give two bars, and the blank in the first does not split it.
    const Completed c = run(sh("printf '%s|' \"$@\"; echo err >&2; exit 5", {"a b", "\"q\""}));
    EXPECT_EQ(c.exit_code, 5);
    EXPECT_EQ(c.out, "a b|\"q\"|");
    EXPECT_EQ(c.err, "err\n");
    EXPECT_EQ(run(sh("kill -TERM $$")).exit_code, 128 + SIGTERM);
    Options missing;
    missing.program = "ambrel-no-such-program";
    EXPECT_EQ(Process::start(missing).error(), "No such file or directory");

    Process worker = start_tree();
    ASSERT_EQ(pids_.size(), 4u);
    EXPECT_EQ(*worker.kill_tree(), 128 + SIGKILL);
    for (const pid_t p : pids_) EXPECT_TRUE(gone(p)) << "process " << p << " outlived the stop";
    EXPECT_TRUE(zombie_children_of_this_process().empty());
}

TEST(ProcessDetached, StartsAndNeverLeavesAZombie) {
    testing::TempDir dir;
    const fs::path file = dir / "pid";
    // The pid is written under another name and then renamed, so a file that exists is complete;
    // otherwise the read below could find it empty and at(0) would throw. The sleep gives the
    // parent check time to see the process alive.
    ASSERT_TRUE(start_detached(sh("echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; sleep 0.2", {file.string()})).ok());
    ASSERT_TRUE(testing::wait_for([&] { return fs::exists(file); }));
    const pid_t pid = read_pids(file).at(0);
    // The program may have ended already; then there is no parent to check.
    if (const auto info = proc_info(pid)) {
        EXPECT_NE(info->ppid, getpid()) << "not a child of the client";
    }
    // Ended: reaped by whoever adopted it (how soon is that one's business), not by us.
    EXPECT_TRUE(testing::wait_for([&] {
        const auto info = proc_info(pid);
        return !info || info->state == 'Z';
    }));
    EXPECT_TRUE(zombie_children_of_this_process().empty());

    Options missing;
    missing.program = "ambrel-no-such-program";
    const Status s = start_detached(missing);
    // Though the program is no child of the caller, a failure to execute it must still come back
    // as the result.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No such file or directory");
}

TEST(ProcessDetached, OpenWithDesktopStartsXdgOpenWithTheFile) {
    testing::TempDir bin, dir;
    const fs::path seen = dir / "seen";
    testing::write_file(
        bin / "xdg-open",
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$XDG_OPEN_SEEN.tmp\"\nmv \"$XDG_OPEN_SEEN.tmp\" \"$XDG_OPEN_SEEN\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    testing::ScopedEnv out("XDG_OPEN_SEEN", seen.string());
    const fs::path file = dir / "客户端日志 2024.zip";
    ASSERT_TRUE(open_with_desktop(file).ok());
    ASSERT_TRUE(testing::wait_for([&] { return fs::exists(seen); }));
    // The script prints one line for each argument, so a path split at its blank would give two
    // lines.
    EXPECT_EQ(testing::read_file(seen), file.string() + "\n");
}

TEST(ProcessNpm, DevelopmentWorkerFormReachesTheScriptAsOneArgument) {
    // A development project whose worker script echoes its arguments: npm hands the task
    // path on as it came, whatever it holds.
    testing::TempDir project;
    fs::copy_file(kData / "echo-args.mjs", project / "echo-args.mjs");
    testing::write_file(
        project / "package.json",
        R"({"name": "dev-project", "private": true, "scripts": {"worker": "node echo-args.mjs worker"}})");
    // No such file is created; only the text of the path matters, as the script merely echoes it.
    const std::string task_path = (project / "tasks dir" / "t-1 \"x\" & echo $(no); 'y'.json").string();
    auto o = npm_worker_options(task_path);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->program, "npm");
    // The -s keeps npm's own lines out of the output, which is parsed as JSON below. What follows
    // the bare -- goes to the script and is not read as npm's options, so it arrives after the
    // "worker" that package.json already passes.
    EXPECT_EQ(o->args, (std::vector<std::string>{"run", "-s", "worker", "--", "--task", task_path}));
    o->cwd = project.path();
    o->env = {{"npm_config_update_notifier", "false"}};
    const Completed c = run(*o);
    ASSERT_EQ(c.exit_code, 0) << c.err;
    EXPECT_EQ(json::parse(c.out)["argv"], json({"worker", "--task", task_path}));
}

}  // namespace
}  // namespace ambrel::process
