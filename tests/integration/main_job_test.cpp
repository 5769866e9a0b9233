// The main job as an operator runs it without the page: ambrel-invoke --lines as a real
// process, the development platform (tools/dev-platform) as a real process on loopback,
// the development worker (app-shell/resources/worker.mjs) and the real Secret Service
// (run under tests/support/with-keyring). Bind, claim and run, stop a run, a report that
// waits in the outbox, claim then run, and the shop window's double-launch guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "core/json/value.h"
#include "keldo_api/http_client.h"
#include "tasks/outbox.h"
#include "test_support.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable.
extern char** environ;

namespace ambrel::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

const fs::path kInvoke = AMBREL_INVOKE;
const fs::path kDevPlatform = AMBREL_DEV_PLATFORM;
const fs::path kCodeRoot = AMBREL_DEV_CODE_ROOT;

// This process's environment with `changes` applied (none: the variable is unset).
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string kv(*e);
        // Compares the part before the first '='. With a change for PATH, the inherited
        // "PATH=/usr/bin" is dropped here and the new entry added below, so the name does not
        // occur twice.
        if (!changes.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// A program with a pipe on standard input and one on standard output (read line by line
// on a thread of its own), standard error into a file. Killed if it is still running
// when dropped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& err_file) {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of other programs started later. If one of
        // them inherited the writing end of this input, close_input() would no longer give the
        // child an end of file. The copies that dup2 makes on 0 and 1 stay open in the child.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Appends because successive runs of one test share the same error file.
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // posix_spawn takes arrays of mutable, null-terminated strings, so the pointers refer to
        // copies that live until the call has returned.
        std::vector<std::string> args = argv, envs = env;
        std::vector<char*> argp, envp;
        for (auto& a : args) argp.push_back(a.data());
        for (auto& e : envs) envp.push_back(e.data());
        argp.push_back(nullptr);
        envp.push_back(nullptr);
        // The first argument must be a path, since PATH is not searched. A failure comes back as
        // the return value and not through errno.
        const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
        // The child's ends are closed in this process next. Were the writing end of the output
        // kept open here, the reader thread would never see the end of the file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        // A constructor that throws gets no destructor call, so the remaining ends are closed by
        // hand. The thread starts after this point because unwinding past a joinable thread would
        // terminate the test program.
        if (rc != 0) {
            ::close(in_);
            ::close(out[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        // The descriptor is captured by value, as the array is gone once the constructor returns;
        // read_lines() closes it.
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
    // The kill comes before the join: the reader finishes when the output pipe has no writer left.
    // After wait() has reaped the child, pid_ is -1 and nothing is signalled, since the system may
    // have given that number to another process.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_input();
        if (reader_.joinable()) reader_.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    void send(std::string_view text) {
        // A pipe may take just part of the text, so the rest is offered again until nothing is
        // left.
        while (!text.empty()) {
            const ssize_t n = ::write(in_, text.data(), text.size());
            if (n <= 0) throw std::runtime_error("the child's input is closed");
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_input() {
        // Setting -1 makes a second call harmless, as when the destructor follows finish().
        // Closing the old number again could hit a descriptor opened since.
        if (in_ >= 0) ::close(std::exchange(in_, -1));
    }

    /// The first line of standard output that `pred` accepts, once it has come.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // Searches from the oldest line each time and takes nothing out, so answers can be asked
        // for in any order, even long after they came. Must run with mutex_ held.
        const auto first = [&]() -> std::optional<std::string> {
            for (const auto& l : lines_)
                if (pred(l)) return l;
            return std::nullopt;
        };
        // The end of the output also wakes the wait, so a child that died does not cost the whole
        // timeout. The search is repeated afterwards because the wanted line may have come just
        // before the end.
        changed_.wait_for(lock, timeout, [&] { return ended_ || first().has_value(); });
        return first();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    /// The exit code once it has ended; -1 when it did not end in time (it is then killed).
    int wait(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs, which allows polling against a
        // deadline. Once it gives the pid the child is reaped, so pid_ has to be cleared.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        // Joining here means that lines() holds the complete output once wait() has returned an
        // exit code.
        if (reader_.joinable()) reader_.join();
        // Death by a signal also gives -1, the same value as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    void read_lines(int fd) {
        // Keeps the unfinished tail between reads. If "1 {}\n2 {" arrives and then "}\n", the
        // first read stores "1 {}" and keeps "2 {", and the second completes "2 {}".
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
            // Locked after the blocking read, not around it; otherwise wait_line() and lines()
            // would be stuck until the child printed something.
            std::lock_guard lock(mutex_);
            for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
                lines_.push_back(partial.substr(0, nl));
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        // Text without a closing newline still counts as a line.
        if (!partial.empty()) lines_.push_back(partial);
        ended_ = true;
        changed_.notify_all();
    }

    // The value -1 means that there is no child to signal: not started yet, or already reaped.
    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    // Guards lines_ and ended_, which the reader thread writes and the test's thread reads.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// One `ambrel-invoke --lines` run: calls go in one line at a time, answers come back with
// the number of their input line.
class Lines {
public:
    Lines(const fs::path& data, const fs::path& logs, const std::vector<std::string>& env)
        : child_({kInvoke.string(), "--data-dir", data.string(), "--http-log-dir", logs.string(), "--lines"}, env,
                 logs / "invoke-stderr.txt") {}

    pid_t pid() const { return child_.pid(); }

    /// Sends one input line; its line number.
    std::size_t send(const std::string& line) {
        child_.send(line + "\n");
        return ++count_;
    }
    std::size_t call(const std::string& command, const Value& args = Value::object()) {
        return send(command + " " + args.dump());
    }

    /// The answer of input line `n` ({"ok": ...} or {"err": ...}); an empty object when
    /// none came in time.
    Value answer(std::size_t n, std::chrono::milliseconds timeout = 60s) {
        const std::string prefix = std::to_string(n) + " ";
        auto line = child_.wait_line([&](const std::string& l) { return l.starts_with(prefix); }, timeout);
        if (!line) {
            // Records the failure without throwing, so the test goes on and can still end its
            // processes and show its other checks.
            ADD_FAILURE() << "no answer for line " << n;
            return Value::object();
        }
        auto parsed = json::parse_value(std::string_view(*line).substr(prefix.size()));
        EXPECT_TRUE(parsed.ok()) << *line;
        return parsed.ok() ? *parsed : Value::object();
    }
    /// The value of a successful answer; fails the test on an error answer.
    Value ok(std::size_t n, std::chrono::milliseconds timeout = 60s) {
        Value a = answer(n, timeout);
        EXPECT_TRUE(a.contains("ok")) << "line " << n << ": " << a.dump();
        return a.contains("ok") ? a["ok"] : Value();
    }

    /// Ends the input; the exit code once every call has answered.
    int finish() {
        // The runner reads until its input ends, so waiting without closing the input first would
        // run into the timeout.
        child_.close_input();
        return child_.wait(90s);
    }
    std::vector<std::string> output() const { return child_.lines(); }

private:
    Child child_;
    std::size_t count_ = 0;
};

// Signal 0 tests for existence without sending anything. A zombie passes that test though it no
// longer runs, so the state in /proc is read as well. In "42 (a) b) Z 1" the state is two places
// after the last ')'; the last one is sought because the command name may contain brackets itself.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A file that is missing gives an empty string, so callers can poll for one not written yet, or
// read of a process that has just ended. NUL bytes are kept, which the /proc files need as
// separators.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives 0 for a missing file, which lets a test poll before the first line is written.
std::size_t line_count(const fs::path& p) {
    std::ifstream in(p);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

class MainJob : public ::testing::Test {
protected:
    ~MainJob() override {
        // A test that failed half-way may leave a worker behind: only processes of this
        // test's own data directory are ended.
        for (pid_t pid : processes_of_data_dir()) ::kill(pid, SIGKILL);
    }

    // tasks_per_shop none: the platform's own default (its fixed round of kinds).
    void start_platform(std::optional<int> tasks_per_shop = std::nullopt) {
        // Port 0 asks the system for a free port. The platform's first line of output then tells
        // the address, and base_ is taken from it, so this must run before env(), lines() or
        // dev().
        std::vector<std::string> argv{kDevPlatform.string(), "--port", "0"};
        if (tasks_per_shop) argv.insert(argv.end(), {"--tasks-per-shop", std::to_string(*tasks_per_shop)});
        platform_.emplace(argv, environment_with({}), logs_ / "dev-platform.log");
        const auto first = platform_->wait_line([](const std::string&) { return true; }, 10s);
        if (!first || !first->starts_with("http://127.0.0.1:")) throw std::runtime_error("dev-platform printed no URL");
        base_ = *first;
    }

    std::vector<std::string> env() const {
        const char* path = std::getenv("PATH");
        return environment_with({{"KELDO_API_BASE", base_},
                                 {"AMBREL_CODE_ROOT", kCodeRoot.string()},
                                 {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                 {"KELDO_DEVICE_ID", std::nullopt},
                                 {"KELDO_DEVICE_TOKEN", std::nullopt},
                                 {"KELDO_SHOP_ID", std::nullopt},
                                 {"KELDO_REPORT_ENABLED", std::nullopt},
                                 {"KELDO_UPLOAD_ARTIFACTS", std::nullopt}});
    }
    // Each call starts a new process on the same data directory, so what a later run knows must
    // have been stored by an earlier one. The object is built directly in the caller's variable,
    // as Child can be neither copied nor moved.
    Lines lines() { return Lines(data_, logs_, env()); }

    // Binds the demo Taobao shop and accepts the agreement in a run of its own; the
    // device id.
    std::string bind() {
        Lines l = lines();
        const auto preview = l.call("preview_binding_code", {{"bindingCode", "DEMO-TAOBAO"}});
        const auto confirm = l.call("confirm_binding", {{"bindingCode", "DEMO-TAOBAO"}, {"deviceName", "测试电脑"}});
        const auto accept = l.send("accept_usage_agreement");
        EXPECT_EQ(l.ok(preview)["sellerNick"], "演示淘宝店");
        const Value bound = l.ok(confirm);
        EXPECT_EQ(bound["binding"]["appId"], "taobao");
        EXPECT_EQ(l.ok(accept)["agreementAccepted"], true);
        EXPECT_EQ(l.finish(), 0);
        // Device tokens begin with this text, and none may show up in the answers.
        for (const auto& line : l.output()) EXPECT_EQ(line.find("kdt_"), std::string::npos) << line;
        return bound.value("deviceId", "");
    }

    // Development routes of the platform, which the client never calls.
    Value dev(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
        auto client = build_http_client();
        std::vector<http::Header> headers;
        if (body) headers.push_back({"Content-Type", "application/json"});
        auto sent = client->send({method, base_ + path, headers, body});
        // A transport failure, like any status other than 200, throws and so ends the test,
        // instead of passing on a value that later checks would misread.
        if (!std::holds_alternative<http::Response>(sent)) throw std::runtime_error(method + " " + path + " failed");
        const auto& r = std::get<http::Response>(sent);
        if (r.status != 200) throw std::runtime_error(method + " " + path + " answered " + std::to_string(r.status));
        return Value::parse(r.body).at("data");
    }
    void queue(const std::string& device, const std::string& kind) {
        dev("POST", "/dev/devices/" + device + "/tasks", Value{{"kind", kind}}.dump());
    }
    Value received(const std::string& task_id) { return dev("GET", "/dev/received?taskId=" + task_id); }

    std::vector<std::string> outbox_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a directory that does not exist yet gives no entries and does not
        // throw, so it looks the same as an empty outbox.
        for (const auto& e : fs::directory_iterator(outbox_dir(data_), ec)) names.push_back(e.path().filename());
        return names;
    }

    // Every living process of a worker run of this data directory: its environment names
    // the directory as the worker's data root, or its command line names a task file in it.
    std::set<pid_t> processes_of_data_dir() const {
        const std::string root_var = "AMBREL_DATA_ROOT=" + data_.string();
        const std::string task_dir = (data_ / "tasks").string() + "/";
        std::set<pid_t> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename();
            // Entries of /proc whose names are all digits are processes; the others are skipped.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (pid == ::getpid() || gone(pid)) continue;
            std::string environ_text = file_text(e.path() / "environ");
            std::string cmdline = file_text(e.path() / "cmdline");
            bool ours = cmdline.find(task_dir) != std::string::npos;
            // The environment is a run of entries separated by NUL. Whole entries are compared, so
            // a data directory whose path merely begins with this one is not taken for ours. A
            // last entry without a NUL sets the position to npos, which ends the loop.
            for (std::size_t at = 0; !ours && at < environ_text.size();) {
                const std::size_t end = environ_text.find('\0', at);
                ours = environ_text.compare(at, end == std::string::npos ? end : end - at, root_var) == 0;
                at = end == std::string::npos ? end : end + 1;
            }
            if (ours) found.insert(pid);
        }
        return found;
    }

    // Declared first because the three paths below are built from it. It is also destroyed last,
    // after the platform that logs into it has been killed.
    TempDir dir_;
    const fs::path data_ = dir_ / "app-data";
    const fs::path logs_ = dir_ / "logs";
    const fs::path bin_ = dir_ / "bin";
    std::optional<Child> platform_;
    std::string base_;

    void SetUp() override {
        // Starting a child creates its error file but not the directory for it. The data directory
        // is left for the client to create.
        fs::create_directories(logs_);
        fs::create_directories(bin_);
    }
};

TEST_F(MainJob, BindThenClaimAndRunReachesThePlatformWithReportAndArtifacts) {
    start_platform();  // the first task of the round succeeds
    ASSERT_EQ(bind(), "dev_1");

    // A second process: the device token comes back from the Secret Service.
    Lines l = lines();
    const auto run = l.send("claim_and_run_keldo_task");
    const Value claimed = l.ok(run);
    EXPECT_EQ(l.finish(), 0);
    EXPECT_EQ(claimed["claimed"], true);
    EXPECT_EQ(claimed["taskPath"], "tasks/inbox/task_1.json");
    EXPECT_EQ(claimed["task"]["taskId"], "task_1");
    EXPECT_EQ(claimed["message"], "Claimed task, ran worker, and attempted Keldo report.");
    const Value& w = claimed["worker"];
    EXPECT_EQ(w["success"], true) << w.dump();
    EXPECT_EQ(w["statusCode"], 0);
    EXPECT_EQ(w["workerResult"]["status"], "SUCCESS");
    EXPECT_EQ(w["workerResult"]["attemptNo"], 1);
    // This is the client's own account; the queries to the platform further down check the same
    // run from the receiving side.
    EXPECT_EQ(w["keldoReportResponse"], Value({{"accepted", true}, {"status", "RECEIVED"}, {"taskId", "task_1"}}));
    EXPECT_EQ(w["keldoArtifactsResponse"]["accepted"], true);
    EXPECT_TRUE(w["keldoError"].is_null());
    EXPECT_TRUE(outbox_files().empty());

    const Value got = received("task_1");
    // ASSERT and not EXPECT, since the lines below index the first element.
    ASSERT_EQ(got["reports"].size(), 1u) << got.dump();
    EXPECT_EQ(got["reports"][0]["httpStatus"], 200);
    EXPECT_EQ(got["reports"][0]["report"]["status"], "SUCCESS");
    // Made of the task id, the attempt number (1 here) and "final"; the outbox names its file
    // after the same id.
    EXPECT_EQ(got["reports"][0]["report"]["reportId"], "task_1-1-final");
    EXPECT_EQ(got["reports"][0]["report"]["deviceId"], "dev_1");
    ASSERT_EQ(got["artifacts"].size(), 1u) << got.dump();
    const Value& a = got["artifacts"][0]["artifacts"];
    EXPECT_EQ(a["runId"], w["workerResult"]["artifacts"]["runId"]);
    EXPECT_NE(file_text(a["eventsPath"].get<std::string>()).find("\"published\""), std::string::npos);
    ASSERT_EQ(a["screenshotPaths"].size(), 1u);
    // A PNG file starts with the byte 0x89 and these three letters. The hex escape ends before the
    // P, which is no hex digit.
    EXPECT_TRUE(file_text(a["screenshotPaths"][0].get<std::string>()).starts_with("\x89PNG"));
    EXPECT_TRUE(got["cancels"].empty());
}

TEST_F(MainJob, AStoppedSlowTaskEndsCancelledWithNoProcessLeftAndThePlatformTold) {
    start_platform(0);
    const std::string device = bind();
    queue(device, "slow");

    Lines l = lines();
    // Without the & the runner would not read the stop request until the task had ended.
    const auto run = l.send("&claim_and_run_keldo_task");
    // The worker is in its slow part: its tree is there to be found.
    std::set<pid_t> tree;
    ASSERT_TRUE(wait_for(
        [&] {
            // The artifacts directory appears only once the run is under way; until then the loop
            // has nothing to visit and the wait tries again.
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(data_ / "artifacts" / "task_1", ec))
                if (e.path().filename() == "events.jsonl" && file_text(e.path()).find("slow task") != std::string::npos)
                    return !(tree = processes_of_data_dir()).empty();
            return false;
        },
        30s));
    EXPECT_GE(tree.size(), 2u);  // the worker and the guard it runs below
    const auto stop = l.call("stop_keldo_task", {{"taskId", "task_1"}});

    EXPECT_EQ(l.ok(stop), Value({{"status", "CANCELLED"}, {"taskId", "task_1"}}));
    const Value claimed = l.ok(run);
    EXPECT_EQ(l.finish(), 0);
    const Value& w = claimed["worker"];
    EXPECT_EQ(claimed["claimed"], true);
    EXPECT_EQ(w["success"], false);
    EXPECT_EQ(w["workerResult"]["status"], "CANCELLED") << w.dump();
    EXPECT_EQ(w["workerResult"]["result"],
              Value({{"message", "用户停止任务"}, {"phase", "rpa"}, {"step", "CANCELLED"}}));
    EXPECT_EQ(w["keldoReport"]["status"], "CANCELLED");
    EXPECT_TRUE(w["keldoArtifactsResponse"].is_null());

    // The pids noted earlier are waited for one by one, since processes may take a moment to go.
    // The fresh scan after it would also find any started since the snapshot.
    for (pid_t pid : tree) EXPECT_TRUE(wait_for([&] { return gone(pid); }, 10s)) << pid;
    EXPECT_TRUE(processes_of_data_dir().empty());

    const Value got = received("task_1");
    EXPECT_EQ(got["cancels"].size(), 1u) << got.dump();
    ASSERT_EQ(got["reports"].size(), 1u) << got.dump();
    EXPECT_EQ(got["reports"][0]["report"]["status"], "CANCELLED");
    EXPECT_TRUE(got["artifacts"].empty());
}

TEST_F(MainJob, AReportThePlatformRefusedWaitsInTheOutboxForTheNextFlush) {
    start_platform(0);
    const std::string device = bind();
    queue(device, "fail");
    // Makes the platform turn down the next report, so it has to be set before the task is run.
    dev("POST", "/dev/reports/fail-next", "{}");

    Lines l = lines();
    const auto run = l.send("claim_and_run_keldo_task");
    const Value w = l.ok(run)["worker"];
    EXPECT_EQ(l.finish(), 0);
    EXPECT_EQ(w["workerResult"]["status"], "FAILED");
    ASSERT_TRUE(w["keldoError"].is_string()) << w.dump();
    EXPECT_TRUE(w["keldoError"].get<std::string>().starts_with("Keldo report HTTP 503")) << w["keldoError"];
    EXPECT_TRUE(w["keldoReportResponse"].is_null());
    EXPECT_TRUE(w["keldoArtifactsResponse"].is_null());
    EXPECT_EQ(outbox_files(), std::vector<std::string>{"task_1-1-final.json"});

    // A later run of the client delivers it.
    Lines later = lines();
    const auto flush = later.send("flush_pending_reports");
    // The second flush finds nothing, which shows that a delivered report leaves the outbox and is
    // not sent twice.
    const auto again = later.send("flush_pending_reports");
    EXPECT_EQ(later.ok(flush), 1);
    EXPECT_EQ(later.ok(again), 0);
    EXPECT_EQ(later.finish(), 0);
    EXPECT_TRUE(outbox_files().empty());

    const Value got = received("task_1");
    // The platform lists the refused attempt as well as the accepted one. The later one must equal
    // the report from the first run, so it was stored and not built anew.
    ASSERT_EQ(got["reports"].size(), 2u) << got.dump();
    EXPECT_EQ(got["reports"][0]["httpStatus"], 503);
    EXPECT_EQ(got["reports"][1]["httpStatus"], 200);
    EXPECT_EQ(got["reports"][1]["report"], w["keldoReport"]);
    EXPECT_EQ(got["reports"][1]["report"]["status"], "FAILED");
}

TEST_F(MainJob, AClaimedTaskRunsFromItsInboxFile) {
    start_platform(0);
    const std::string device = bind();
    queue(device, "success");

    Lines claim = lines();
    const auto first = claim.send("claim_keldo_task");
    // One task was queued, so the second claim comes back with nulls, which is a success and not
    // an error.
    const auto second = claim.send("claim_keldo_task");
    const Value claimed = claim.ok(first);
    EXPECT_EQ(claim.ok(second), Value({{"task", nullptr}, {"taskPath", nullptr}}));
    EXPECT_EQ(claim.finish(), 0);
    EXPECT_EQ(claimed["task"]["taskId"], "task_1");
    ASSERT_EQ(claimed["taskPath"], "tasks/inbox/task_1.json");
    const Value inbox = Value::parse(file_text(data_ / "tasks" / "inbox" / "task_1.json"));
    EXPECT_TRUE(inbox["runtime"].is_object()) << inbox.dump();
    EXPECT_TRUE(received("task_1")["reports"].empty());  // claimed, not run

    Lines run = lines();
    // The path goes back just as the claim gave it, relative to the data directory, and to a new
    // process, so the task must come from the file.
    const auto ran = run.call("run_rpa_worker", {{"taskPath", claimed["taskPath"]}});
    const Value w = run.ok(ran);
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(w["success"], true) << w.dump();
    EXPECT_EQ(w["taskPath"], "tasks/inbox/task_1.json");
    EXPECT_EQ(w["workerResult"]["status"], "SUCCESS");

    const Value got = received("task_1");
    ASSERT_EQ(got["reports"].size(), 1u) << got.dump();
    EXPECT_EQ(got["reports"][0]["report"]["status"], "SUCCESS");
    EXPECT_EQ(got["artifacts"].size(), 1u);
}

TEST_F(MainJob, AShopWindowOpenedTwiceWithinASecondStartsOneBrowser) {
    start_platform(0);
    // Stands in for the browser: notes its start and its arguments, and ends.
    const fs::path started = dir_ / "browser-starts.txt";
    // Each start adds one line with all its arguments, so counting lines counts browser starts.
    write_file(bin_ / "chromium", "#!/bin/sh\necho \"$*\" >> '" + started.string() + "'\n");
    ::chmod((bin_ / "chromium").c_str(), 0755);
    const Value shop{{"appId", "taobao"}, {"sellerNick", "演示淘宝店"}, {"platform", "taobao"}};

    Lines l = lines();
    // The & lets the second request be read while the first may still be running. Both must answer
    // ok, though just one of them starts a browser.
    const auto a = l.send("&open_shop_window " + shop.dump());
    const auto b = l.call("open_shop_window", shop);
    EXPECT_EQ(l.answer(b), Value({{"ok", nullptr}}));
    EXPECT_EQ(l.answer(a), Value({{"ok", nullptr}}));
    ASSERT_TRUE(wait_for([&] { return line_count(started) >= 1; }, 10s));
    // Two whole seconds later the same shop's window is opened again.
    l.send("sleep 2100");
    const auto c = l.call("open_shop_window", shop);
    EXPECT_EQ(l.answer(c), Value({{"ok", nullptr}}));
    EXPECT_EQ(l.finish(), 0);
    // One start for the first pair and one for the later call make two. The short pause gives a
    // surplus third start time to show before the exact count is checked.
    ASSERT_TRUE(wait_for([&] { return line_count(started) >= 2; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(line_count(started), 2u) << file_text(started);

    const std::string first = file_text(started).substr(0, file_text(started).find('\n'));
    EXPECT_TRUE(first.starts_with("--user-data-dir=" + data_.string() + "/")) << first;
    // The blank in front makes sure that the address is an argument of its own and not the tail of
    // another.
    EXPECT_TRUE(first.ends_with(std::string(" ") + build::kShopHomeTaobao)) << first;
}

}  // namespace
}  // namespace ambrel::testing
