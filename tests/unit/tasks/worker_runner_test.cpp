// The worker runner with real processes: a small worker steered by the task document
// (tests/support: fake-worker.mjs under Node.js, on Windows a native stand-in started as
// the code root's node.exe), the fake platform over loopback.
#include "tasks/worker_runner.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#include "platform/windows_command_line.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/code_root.h"
#include "core/text.h"
#include "fake_platform.h"
#include "fake_worker.h"
#include "keldo_api/exchange_log.h"
#include "logging/client_log.h"
#include "platform/credential_store.h"
#include "platform/host_path.h"
#include "platform/memory_credential_store.h"
#include "tasks/outbox.h"
#include "test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using testing::FakePlatform;
using testing::Reply;

constexpr const char* kApi = "/api/v1/rpa/publish-tasks/";
// The fake platform matches whole paths, so answers and request counts belong to one task and one
// endpoint: route("t1", "result") is not touched by a post for unknown.
std::string route(std::string_view task_id, std::string_view what) {
    return fmt::format("{}{}/{}", kApi, task_id, what);
}

// dump() without an indent writes no line breaks and escapes those inside texts, so the result
// stays on the one line that the runner searches for.
std::string result_line(const Value& w) { return "KELDO_WORKER_RESULT " + w.dump() + "\n"; }

// A complete result from which the final report can be built. Tests start from it and change or
// erase a single field to reach the case they want.
Value worker_result(std::string status = "SUCCESS", bool ok = true) {
    return Value{{"taskId", "t1"},    {"sellerNick", "店"},
                 {"productId", "p1"}, {"ok", ok},
                 {"status", status},  {"result", {{"itemId", "123"}, {"step", "PUBLISHED"}, {"message", "done"}}}};
}

// Lets a test hand the worker bytes that are not valid UTF-8, which the JSON task document could
// not carry. Through unsigned char a byte such as 0xB5 becomes "b5" and not a negative number.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

#ifdef _WIN32
// A process that no longer exists (or has ended and is only held by a handle).
bool gone(long pid) {
    // SYNCHRONIZE is the one right the wait below needs. A process that cannot be opened counts as
    // gone.
    const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;
    // A process handle is signalled once its process has ended. With a timeout of 0 the wait only
    // asks and returns at once.
    const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}
void end_process(long pid) {
    if (const HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(h, 1);
        ::CloseHandle(h);
    }
}
#else
// A process that no longer exists (or is only a zombie waiting for its reaper).
bool gone(long pid) {
    // Signal 0 delivers nothing and only checks that the process can be signalled; an error counts
    // as gone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    // The name in brackets may itself contain blanks and brackets, so the last ')' is the fixed
    // point and the state letter stands two places on. In "812 (node) Z 1" the bracket is at 9 and
    // the Z at 11.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
void end_process(long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }
#endif

std::string text_of(const fs::path& p) { return host_path::display(p); }

// A file that does not exist yet gives an empty list, so this can be polled while the worker is
// still starting its processes.
std::vector<long> pids_in(const fs::path& file) {
    std::vector<long> pids;
    std::ifstream in(file);
    for (long p; in >> p;) pids.push_back(p);
    return pids;
}

// Each test gets fresh data, code and log directories, a code root holding the fake worker, and a
// platform that accepts what it is sent. A test writes a task document, runs it and then looks at
// the result, the posts, the client log and the outbox.
class Runner : public ::testing::Test {
protected:
    Runner() {
        // An empty store in memory takes the place of the system's, so credentials kept on the
        // machine running the tests play no part and the device comes from the variables below.
        set_credential_store(store_);
        previous_log_ = override_exchange_log_dirs(std::vector<fs::path>{logs_.path()});
        testing::install_fake_worker(code_.path());
        // Default answers under which a run succeeds. A test that needs a failure sets the same
        // route again with another reply.
        platform_.on("POST", route("t1", "result"),
                     Reply::ok(R"({"taskId":"t1","status":"RECEIVED","accepted":true})"));
        platform_.on("POST", route("t1", "artifacts"), Reply::ok(R"({"taskId":"t1","accepted":true,"stored":["a"]})"));
        platform_.on("POST", route("t1", "heartbeat"), Reply::ok("{}"));
    }
    ~Runner() override {
        // The body runs before the members are destroyed, so the log directories and the store are
        // switched back while the temporary ones still exist. The remembered stops are emptied
        // because one left for t1 would refuse a run in the next test.
        set_run_timings_for_testing(timings_);
        override_exchange_log_dirs(previous_log_);
        set_credential_store(nullptr);
        std::lock_guard lock(PRE_CANCELLED_TASKS.mutex);
        PRE_CANCELLED_TASKS.value.clear();
    }

    // Writes the task document into the inbox; its relative path.
    std::string task(const Value& fake, Value doc = Value::object(), std::string_view id = "t1") {
        // Missing fields are filled in and given ones kept. An empty id with no taskId in the
        // document leaves the field out, while a taskId of the wrong type, such as 7, stays as the
        // test wrote it.
        if (!doc.contains("taskId") && !id.empty()) doc["taskId"] = id;
        if (!doc.contains("sellerNick")) doc["sellerNick"] = "店";
        if (!doc.contains("productId")) doc["productId"] = "p1";
        // The instructions for the fake worker travel inside the task document: what it prints,
        // how it exits, how long it sleeps, what it leaves behind.
        doc["fake"] = fake;
        const std::string relative = fmt::format("tasks/inbox/{}.json", id.empty() ? "noid" : id);
        testing::write_file(root_ / relative, doc.dump());
        return relative;
    }

    Result<WorkerRunResult> run(const std::string& task_path) { return run_task_worker(root_.path(), task_path); }

    std::string client_log() const {
        std::string all;
        // With the error code a missing directory gives an empty loop instead of an exception, so
        // a run that logged nothing reads as "".
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(client_log_dir(root_.path()), ec))
            all += testing::read_file(e.path());
        return all;
    }
    bool logged(std::string_view line) const {
        // The text must begin right after the "] " of the line's prefix and be followed by a line
        // feed, so a longer message does not match. A text that itself ends in a line feed
        // therefore needs two in the file.
        return client_log().find(fmt::format("] {}\n", line)) != std::string::npos;
    }

    // A missing outbox gives an empty list. The names come in the directory's own order, which
    // does not matter as long as tests expect at most one.
    std::vector<std::string> outbox_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(outbox_dir(root_.path()), ec))
            names.push_back(text_of(e.path().filename()));
        return names;
    }
    std::size_t posts(std::string_view task_id, std::string_view what) const {
        return platform_.requests("POST", route(task_id, what)).size();
    }

    static bool registered(std::string_view id) {
        // The mutex is held for both the presence check and the comparison, because the runner may
        // clear the entry from another thread between the two.
        std::lock_guard lock(RUNNING_TASK.mutex);
        return RUNNING_TASK.value && RUNNING_TASK.value->taskId == id;
    }

    // The order of the members matters: the variables below are built from code_ and platform_, so
    // these must be declared first. In the reverse order at the end the variables are restored
    // before the directories and the platform go.
    testing::TempDir root_, code_, logs_;
    std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
    std::optional<std::vector<fs::path>> previous_log_;
    // Sets the default timings and keeps the previous ones for the destructor. Tests that need
    // quick heartbeats shorten them afterwards.
    RunTimings timings_ = set_run_timings_for_testing(kDefaultRunTimings);
    FakePlatform platform_;
    testing::ScopedEnv code_env_{"AMBREL_CODE_ROOT", text_of(code_.path())};
    testing::ScopedEnv base_{"KELDO_API_BASE", platform_.base_url()};
    testing::ScopedEnv id_{"KELDO_DEVICE_ID", "dev_pc"};
    testing::ScopedEnv token_{"KELDO_DEVICE_TOKEN", "kdt_token"};
    testing::ScopedEnv shop_{"KELDO_SHOP_ID", "shop9"};
    // Without a value for these two the runner reports and uploads, as the successful run shows. A
    // test that switches one off puts its own ScopedEnv on top, which lasts until that test ends.
    testing::ScopedEnv report_{"KELDO_REPORT_ENABLED", std::nullopt};
    testing::ScopedEnv upload_{"KELDO_UPLOAD_ARTIFACTS", std::nullopt};
};

TEST_F(Runner, ASuccessfulRunReportsPostsItsArtifactsAndEmptiesTheOutbox) {
    const fs::path shots = root_ / "artifacts" / "shots";
    // Of these three files two are posted: the extension is matched without regard to case, so
    // b.PNG counts, and c.gif is left out. They are written out of order to show that the posted
    // paths are sorted.
    testing::write_file(shots / "b.PNG", "");
    testing::write_file(shots / "a.jpg", "");
    testing::write_file(shots / "c.gif", "");
    Value w = worker_result();
    w["attemptNo"] = 99;  // the runner's attemptNo replaces it
    w["artifacts"] = {{"events", "/x/events.jsonl"},
                      {"trace", "/x/trace.zip"},
                      {"screenshotsDir", text_of(shots)},
                      {"runId", "run-1"}};
    const fs::path note = root_ / "note.json";
    const std::string path =
        task({{"note", text_of(note)}, {"stdout", "step 1\n" + result_line(w) + "bye\n"}, {"stderr", "warn\n"}},
             Value{{"attemptNo", 2}});

    const auto r = run(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->statusCode, 0);
    // The texts of the answer are the paths as the caller knows them: the root in its display form
    // and the task path as it was passed in, not joined with the root.
    EXPECT_EQ(r->projectRoot, text_of(root_.path()));
    EXPECT_EQ(r->taskPath, path);
    EXPECT_EQ(r->stdoutText, "step 1\n" + result_line(w) + "bye\n");
    EXPECT_EQ(r->stderrText, "warn\n");
    ASSERT_TRUE(r->workerResult);
    EXPECT_EQ((*r->workerResult)["attemptNo"], 2);
    ASSERT_TRUE(r->keldoReport);
    // The report's id is made of the task id, the attempt and "final", here with the task
    // document's 2. The outbox file takes its name from it, as the failing posts below show.
    EXPECT_EQ((*r->keldoReport)["reportId"], "t1-2-final");
    // An absent optional is unequal to a value, so this checks both that there is a response and
    // what it holds.
    EXPECT_EQ(r->keldoReportResponse, Value({{"accepted", true}, {"status", "RECEIVED"}, {"taskId", "t1"}}));
    EXPECT_EQ(r->keldoArtifactsResponse, Value({{"accepted", true}, {"stored", {"a"}}, {"taskId", "t1"}}));
    EXPECT_FALSE(r->keldoError);
    EXPECT_TRUE(outbox_files().empty());  // stored, then removed once accepted
    EXPECT_FALSE(TASK_RUNNING.load());

    const auto reports = platform_.requests("POST", route("t1", "result"));
    ASSERT_EQ(reports.size(), 1u);
    // The posted body is the report handed back to the caller, so what the caller sees is what the
    // platform received.
    EXPECT_EQ(*json::parse_value(reports[0].body), *r->keldoReport);
    const auto artifacts = platform_.requests("POST", route("t1", "artifacts"));
    ASSERT_EQ(artifacts.size(), 1u);
    // The worker's events, trace and runId are renamed and passed on as texts; the files
    // themselves are not looked at, for /x does not have to exist. The screenshots directory is
    // replaced by the list of images in it.
    EXPECT_EQ(*json::parse_value(artifacts[0].body),
              Value({{"deviceId", "dev_pc"},
                     {"eventsPath", "/x/events.jsonl"},
                     {"runId", "run-1"},
                     {"screenshotPaths", {text_of(shots / "a.jpg"), text_of(shots / "b.PNG")}},
                     {"tracePath", "/x/trace.zip"}}));

    // The worker's command line, working directory and environment (paths in Windows
    // form on Windows).
    const Value seen = *json::parse_value(testing::read_file(note));
    // The fake worker writes what it was started with into the note. The script comes first, then
    // the fixed words, then the task file as an absolute path, though the caller gave a relative
    // one.
    EXPECT_EQ(seen["argv"], Value({worker_path_text(code_ / "worker.mjs"), "worker", "--task",
                                   worker_path_text(root_ / host_path::from_utf8(path))}));
    EXPECT_EQ(seen["cwd"], worker_path_text(code_.path()));
    EXPECT_EQ(seen["env"], Value({{"AMBREL_CODE_ROOT", worker_path_text(code_.path())},
                                  {"AMBREL_DATA_ROOT", worker_path_text(root_.path())}}));

    EXPECT_TRUE(logged("开始执行任务 t1"));
    EXPECT_TRUE(logged("任务 t1：SUCCESS"));
    // Standard error is logged with its own line feed kept, and the log adds another, hence the
    // "\n" in the expected text.
    EXPECT_TRUE(logged("任务 t1 错误输出：warn\n"));
    EXPECT_EQ(client_log().find("回传异常"), std::string::npos);
}

// Data and code roots under folders named outside ASCII (a user's own folder on a
// Chinese system): the worker gets its command line, working directory and environment
// whole, and its output in such names comes back as it was written.
TEST_F(Runner, NamesOutsideAsciiReachTheWorkerWhole) {
    // Both roots move one level below the fixture's temporary directories, with a blank in one of
    // the names as well. run() would use the fixture's root, so the runner is called directly.
    const fs::path data = root_ / host_path::from_utf8("数据 店铺");
    const fs::path code = code_ / host_path::from_utf8("代码");
    fs::create_directories(code);
    testing::install_fake_worker(code);
    // Covers the fixture's variable for this test; the fixture's value is back before the outer
    // one is restored.
    testing::ScopedEnv code_env{"AMBREL_CODE_ROOT", text_of(code)};
    const fs::path note = data / host_path::from_utf8("记录.json");
    const std::string path = "tasks/inbox/任务 1.json";
    const std::string out = "第一步\n" + result_line(worker_result());
    testing::write_file(data / host_path::from_utf8(path),
                        Value{{"taskId", "t1"},
                              {"sellerNick", "店"},
                              {"productId", "p1"},
                              {"fake", {{"note", text_of(note)}, {"stdout", out}, {"stderr", "警告"}}}}
                            .dump());

    const auto r = run_task_worker(data, path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->projectRoot, text_of(data));
    EXPECT_EQ(r->taskPath, path);
    EXPECT_EQ(r->stdoutText, out);
    EXPECT_EQ(r->stderrText, "警告");
    ASSERT_TRUE(r->workerResult);
    EXPECT_EQ((*r->workerResult)["sellerNick"], "店");

    // The note shows what arrived on the worker's side. A name converted wrongly on the way out
    // and wrongly back would still look right in the returned texts, but not here.
    const Value seen = *json::parse_value(testing::read_file(note));
    EXPECT_EQ(seen["argv"], Value({worker_path_text(code / "worker.mjs"), "worker", "--task",
                                   worker_path_text(data / host_path::from_utf8(path))}));
    EXPECT_EQ(seen["cwd"], worker_path_text(code));
    EXPECT_EQ(seen["env"],
              Value({{"AMBREL_CODE_ROOT", worker_path_text(code)}, {"AMBREL_DATA_ROOT", worker_path_text(data)}}));
}

TEST_F(Runner, AFailedReportPostLeavesTheReportInTheOutbox) {
    platform_.on("POST", route("t1", "result"), Reply::json(503, "busy"));
    const auto r = run(task({{"stdout", result_line(worker_result())}}));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->keldoReport);
    ASSERT_TRUE(r->keldoError);
    // Only the start of the message is fixed; the rest depends on the body of the answer.
    EXPECT_TRUE(r->keldoError->starts_with("Keldo report HTTP 503")) << *r->keldoError;
    EXPECT_FALSE(r->keldoReportResponse);
    EXPECT_FALSE(r->keldoArtifactsResponse);
    // The report keeps its file after the failed post, named after the reportId. The attempt is 1
    // because the task document has no attemptNo.
    EXPECT_EQ(outbox_files(), std::vector<std::string>{"t1-1-final.json"});
    // Artifacts wait for the report: when its post fails, no description is sent for this run.
    EXPECT_EQ(posts("t1", "artifacts"), 0u);
    EXPECT_TRUE(logged(fmt::format("任务 t1 回传异常：{}", *r->keldoError)));

    // Delivered later by a flush, with the same report.
    platform_.on("POST", route("t1", "result"), Reply::ok(R"({"taskId":"t1","status":"RECEIVED","accepted":true})"));
    KeldoConfig k = keldo_config_from_env();
    // The return value counts the reports delivered. The flush reads the stored file, so no worker
    // and no new run are involved.
    EXPECT_EQ(flush_report_outbox(root_.path(), k).value(), 1u);
    EXPECT_TRUE(outbox_files().empty());
}

TEST_F(Runner, AReportNotAcceptedStaysInTheOutboxAndArtifactsStillGo) {
    // The post itself succeeds, but its answer says accepted: false. That is enough to keep the
    // file, since it is removed on acceptance and not on a good HTTP status.
    platform_.on("POST", route("t1", "result"), Reply::ok(R"({"taskId":"t1","status":"DUPLICATE","accepted":false})"));
    const auto r = run(task({{"stdout", result_line(worker_result())}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->keldoReportResponse, Value({{"accepted", false}, {"status", "DUPLICATE"}, {"taskId", "t1"}}));
    EXPECT_EQ(outbox_files(), std::vector<std::string>{"t1-1-final.json"});
    // No artifacts object: the description is posted all the same, empty.
    const auto artifacts = platform_.requests("POST", route("t1", "artifacts"));
    ASSERT_EQ(artifacts.size(), 1u);
    EXPECT_EQ(artifacts[0].body,
              R"({"deviceId":"dev_pc","eventsPath":null,"runId":null,"screenshotPaths":[],"tracePath":null})");
}

TEST_F(Runner, ArtifactFailuresAndSwitches) {
    platform_.on("POST", route("t1", "artifacts"), Reply::api_error(4001, "too big"));
    auto r = run(task({{"stdout", result_line(worker_result())}}));
    ASSERT_TRUE(r.ok()) << r.error();
    // The prefix tells the caller which of the two posts failed. The report's response is still
    // there, as it was accepted before the artifacts were sent.
    EXPECT_EQ(r->keldoError, "artifacts: Keldo API 4001: too big");
    EXPECT_TRUE(r->keldoReportResponse);
    EXPECT_TRUE(logged("任务 t1 回传异常：artifacts: Keldo API 4001: too big"));

    testing::ScopedEnv off{"KELDO_UPLOAD_ARTIFACTS", "no"};
    // Runs the same task a second time, now with the switch off. The platform still answers
    // artifacts with an error, so the missing keldoError also shows that nothing was posted.
    r = run(task({{"stdout", result_line(worker_result())}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->keldoError);
    EXPECT_FALSE(r->keldoArtifactsResponse);
    EXPECT_EQ(posts("t1", "artifacts"), 1u);  // only the first run's
}

TEST_F(Runner, ReportingOffSendsAndStoresNothing) {
    testing::ScopedEnv off{"KELDO_REPORT_ENABLED", "0"};
    // Makes a mistaken post visible: it would come back as keldoError and leave a file in the
    // outbox.
    platform_.on("POST", route("t1", "result"), Reply::json(503, "busy"));
    const auto r = run(task({{"stdout", result_line(worker_result())}, {"exit", 0}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success);
    EXPECT_TRUE(r->workerResult);
    EXPECT_FALSE(r->keldoReport);
    EXPECT_FALSE(r->keldoReportResponse);
    EXPECT_FALSE(r->keldoArtifactsResponse);
    EXPECT_FALSE(r->keldoError);
    // With reporting off not even the directory is created, so there is nothing for a later flush
    // to send.
    EXPECT_FALSE(fs::exists(outbox_dir(root_.path())));
    EXPECT_EQ(posts("t1", "result") + posts("t1", "artifacts"), 0u);
    EXPECT_EQ(client_log().find("回传异常"), std::string::npos);
}

TEST_F(Runner, NoResultLineGivesACrashReport) {
    // The marker is present but followed by an array, which does not count as a result. The run is
    // then handled as if the worker had said nothing.
    const auto r = run(task({{"stdout", "KELDO_WORKER_RESULT [1]\n"}, {"stderr", "  boom\n"}, {"exit", 3}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->statusCode, 3);
    EXPECT_FALSE(r->workerResult);
    ASSERT_TRUE(r->keldoReport);
    EXPECT_EQ((*r->keldoReport)["errorCode"], "WORKER_CRASH");
    // Standard error goes into the report untrimmed, with its leading blanks and its line feed.
    EXPECT_EQ((*r->keldoReport)["errorMessage"], "  boom\n");
    EXPECT_EQ(posts("t1", "result"), 1u);
    EXPECT_EQ(posts("t1", "artifacts"), 0u);
    EXPECT_TRUE(logged("任务 t1：WORKER_CRASH"));
}

TEST_F(Runner, AResultTheReportCannotBeBuiltFromIsReportedAsACrash) {
    Value w = worker_result();
    // The line still holds a valid result, but the report needs productId. So the result is
    // returned to the caller while the platform gets a crash report instead.
    w.erase("productId");
    const auto r = run(task({{"stdout", result_line(w)}, {"stderr", "half done"}}));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->workerResult);
    // The reason stays in keldoError although the crash report was posted and accepted;
    // keldoReportResponse and keldoError are both set in this case.
    EXPECT_EQ(r->keldoError, "Missing string field `productId`");
    ASSERT_TRUE(r->keldoReport);
    EXPECT_EQ((*r->keldoReport)["errorCode"], "WORKER_CRASH");
    EXPECT_EQ((*r->keldoReport)["errorMessage"], "half done");
    EXPECT_TRUE(r->keldoReportResponse);
    EXPECT_FALSE(r->keldoArtifactsResponse);  // no artifacts for a report that is not the result's
    EXPECT_EQ(posts("t1", "result"), 1u);
    EXPECT_EQ(posts("t1", "artifacts"), 0u);
    EXPECT_TRUE(outbox_files().empty());
    EXPECT_TRUE(logged("任务 t1 回传异常：Missing string field `productId`"));
}

TEST_F(Runner, ExitCodesAreReadAsSigned32BitAndDecideSuccessOnly) {
    // The two common cases fit the 8 bits of an exit status on POSIX systems. On Windows
    // 0xC0000409 is 3221226505, and minus 4294967296 that gives -1073740791.
    const struct {
        int exit;
        std::int32_t code;
    } cases[] = {
        {2, 2},
        {255, 255},
#ifdef _WIN32
        // Windows keeps all 32 bits: codes with the highest bit set (a crash's status
        // code, 0xFFFFFFFF) come out negative.
        {static_cast<int>(0xC0000409u), -1073740791},
        {-1, -1},
#endif
    };
    for (const auto& c : cases) {
        const auto r = run(task({{"stdout", result_line(worker_result())}, {"exit", c.exit}}));
        ASSERT_TRUE(r.ok()) << r.error();
        // The exit code alone decides success: the worker's own line says ok and SUCCESS, and the
        // report below still carries that status.
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->statusCode, c.code) << c.exit;
        ASSERT_TRUE(r->keldoReport);  // the final report, built from the result line
        EXPECT_EQ((*r->keldoReport)["status"], "SUCCESS");
    }
}

TEST_F(Runner, AStrayByteDoesNotHideTheResultLine) {
    // A tool writing the local code page (GBK 店铺) before the result line.
    const std::string out = "\xB5\xEA\xC6\xCC\n" + result_line(worker_result());
    // "ff41" is a byte that cannot occur in UTF-8 followed by an A. The first is replaced by
    // U+FFFD, the second must survive.
    const auto r = run(task({{"stdoutHex", hex(out)}, {"stderrHex", "ff41"}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->stdoutText.starts_with("\xEF\xBF\xBD")) << r->stdoutText;
    // The literal is split because \x takes as many hexadecimal digits as follow: in "\xBDA" the A
    // would become part of the escape.
    EXPECT_EQ(r->stderrText,
              "\xEF\xBF\xBD"
              "A");
    ASSERT_TRUE(r->workerResult);
    EXPECT_EQ((*r->workerResult)["status"], "SUCCESS");
    // After the replacement the texts are valid UTF-8, so the complete answer can be written as
    // JSON for the caller.
    EXPECT_TRUE(json::dump_compact(serialize_worker_run_result(*r)).ok());
}

TEST_F(Runner, StandardErrorInTheLogIsCutAt4000Characters) {
    auto r = run(task({{"stderr", "错"}, {"stderrRepeat", 5000}}));
    ASSERT_TRUE(r.ok()) << r.error();
    // The caller gets standard error whole; only the log line is shortened.
    EXPECT_EQ(text::count_code_points(r->stderrText), 5000u);
    std::string cut;
    // The limit counts characters, not bytes: 错 takes three bytes, so the cut text has 4000
    // characters in 12000 bytes. A cut by bytes would keep fewer and could split one.
    for (int i = 0; i < 4000; ++i) cut += "错";
    EXPECT_TRUE(logged("任务 t1 错误输出：" + cut));

    // Text of white space alone, U+3000 included, adds no line to the log.
    r = run(task({{"stderr", " \n\t\u3000\n"}}));
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string log = client_log();
    // The first and the last occurrence are at the same place, so the log of both runs together
    // has one such line.
    EXPECT_EQ(log.find("错误输出"), log.rfind("错误输出"));  // only the first run's line
}

TEST_F(Runner, AnUnreadableSummaryRunsAsUnknownWithTheShopOfTheConfiguration) {
    platform_.on("POST", route("unknown", "result"),
                 Reply::ok(R"({"taskId":"unknown","status":"RECEIVED","accepted":true})"));
    // The number 7 makes the taskId unreadable as text, and then the whole summary is given up:
    // productId is reported as unknown although the document holds "p1".
    const auto r = run(task({{"stderr", "x"}}, Value{{"taskId", 7}}, ""));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(logged("开始执行任务 unknown"));
    EXPECT_TRUE(logged("任务 unknown：WORKER_CRASH"));
    const auto reports = platform_.requests("POST", route("unknown", "result"));
    ASSERT_EQ(reports.size(), 1u);
    const Value report = *json::parse_value(reports[0].body);
    // The shop comes from KELDO_SHOP_ID in the fixture. An unreadable task still ends in a report
    // and does not vanish.
    EXPECT_EQ(report["shopId"], "shop9");
    EXPECT_EQ(report["productId"], "unknown");
}

TEST_F(Runner, UnreadableTaskFilesFailBeforeAnythingStarts) {
    auto r = run("tasks/inbox/missing.json");
    ASSERT_FALSE(r.ok());
    // The wording of a system error differs between platforms; the helper compares it with the
    // expected meaning.
    EXPECT_TRUE(testing::is_system_error(r.error(), "", "No such file or directory"));
    testing::write_file(root_ / "tasks" / "bad.json", "{\"taskId\":");
    r = run("tasks/bad.json");
    ASSERT_FALSE(r.ok());
    // The text {"taskId": has ten characters, so the parser reaches the end of the input at column
    // 10.
    EXPECT_EQ(r.error(), "EOF while parsing a value at line 1 column 10");
    // The document is read before the run is announced: the running flag is down, nothing is in
    // the client log and the platform has heard nothing.
    EXPECT_FALSE(TASK_RUNNING.load());
    EXPECT_EQ(client_log(), "");
    EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(Runner, ATaskStoppedBeforeItsRunIsRefusedOncePerStop) {
    // A heartbeat every 50 ms, so that one still alive after the refusal would show itself within
    // the wait below.
    set_run_timings_for_testing({100ms, 50ms});
    const fs::path note = root_ / "note.json";
    const std::string path = task({{"note", text_of(note)}});
    // No run is registered, so the stop is remembered and returns at once.
    ASSERT_TRUE(request_task_stop("t1").ok());
    const auto refused = run(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "任务启动前已取消");
    // The start is logged before the remembered stop is looked up, so a refused run leaves this
    // line behind as well.
    EXPECT_TRUE(logged("开始执行任务 t1"));
    EXPECT_FALSE(fs::exists(note));  // no worker was started
    EXPECT_FALSE(TASK_RUNNING.load());
    EXPECT_FALSE(registered("t1"));
    // Six heartbeat intervals. A thread that had outlived the refused run would have posted by
    // then.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(posts("t1", "heartbeat"), 0u);  // its heartbeat thread ended without posting

    const auto second = run(path);  // the entry was used up
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(fs::exists(note));
}

TEST_F(Runner, StoppingTheRunningTaskEndsItsWholeTree) {
    const fs::path tree = root_ / "tree.txt";
    const std::string path = task({{"tree", text_of(tree)}, {"sleepMs", 60000}}, Value{{"attemptNo", 4}});
    // Starts empty and is filled by the thread, which lets the test tell a run that has not
    // answered from one that answered with an error.
    std::optional<Result<WorkerRunResult>> r;
    std::thread runner([&] { r.emplace(run(path)); });
    // Both conditions are needed: the stop must meet a registered run, and the three processes,
    // the worker with its child and grandchild, must have written their ids so that their end can
    // be checked. Starting them may take seconds, hence the 30 s.
    ASSERT_TRUE(testing::wait_for([&] { return registered("t1") && pids_in(tree).size() == 3; }, 30s));
    const auto pids = pids_in(tree);

    // Another run meanwhile is refused and leaves this one alone.
    const auto other = run_task_worker(root_.path(), path);
    // A refused run must not clear the entry or the flag of the one that holds them, or the stop
    // below would find nothing to end.
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "已有任务正在执行");
    EXPECT_TRUE(registered("t1"));
    EXPECT_TRUE(TASK_RUNNING.load());

    // Blocks until the runner has removed its entry, and the runner does so after ending the
    // worker's processes.
    ASSERT_TRUE(request_task_stop("t1").ok());
    // The stop returns once the tree is ended; the grandchildren may still wait for init.
    for (long pid : pids) EXPECT_TRUE(testing::wait_for([&] { return gone(pid); }, 10s)) << pid;
    runner.join();
    ASSERT_TRUE(r && r->ok()) << (r ? r->error() : "no answer");
    const WorkerRunResult& w = r->value();
    EXPECT_FALSE(w.success);
    // A code is present, but its value is left open because a killed process ends differently on
    // each platform.
    EXPECT_TRUE(w.statusCode);
    // The worker was still asleep and had printed nothing, so the runner writes this result
    // itself, with the attempt number from the task document.
    EXPECT_EQ(w.workerResult, cancellation_result(TaskSummary{"t1", "店", "p1"}, 4));
    ASSERT_TRUE(w.keldoReport);
    EXPECT_EQ((*w.keldoReport)["status"], "CANCELLED");
    EXPECT_EQ(posts("t1", "result"), 1u);
    EXPECT_EQ(posts("t1", "artifacts"), 0u);
    EXPECT_TRUE(logged("任务 t1：CANCELLED"));
    EXPECT_FALSE(TASK_RUNNING.load());
}

TEST_F(Runner, AProcessLeftHoldingTheOutputDoesNotHoldTheRun) {
    // The worker prints its result and exits 0, leaving a child and a grandchild (in a
    // session of its own) that hold its standard output and error: the pipes never end.
    const fs::path tree = root_ / "tree.txt";
    const std::string path = task({{"tree", text_of(tree)}, {"stdout", result_line(worker_result())}});
    std::vector<long> left;
    // Ends the leftover processes on the early return of a failed ASSERT as well. It refers to
    // `left`, which is declared before it and so still exists when this destructor runs.
    struct KillAtEnd {
        std::vector<long>& pids;
        ~KillAtEnd() {
            for (long pid : pids) end_process(pid);
        }
    } kill_at_end{left};

    const auto started = std::chrono::steady_clock::now();
    const auto r = run(path);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto pids = pids_in(tree);
    ASSERT_EQ(pids.size(), 3u);
    // The first id is the worker's own and it has already exited; the other two are still running
    // and have to be cleaned up.
    left.assign(pids.begin() + 1, pids.end());

    ASSERT_TRUE(r.ok()) << r.error();
    // The readers cannot see the end of the pipes, so after the worker's exit they wait out the
    // grace time. A shorter run would mean that the output was not waited for.
    EXPECT_GE(took, kWorkerOutputGrace);
    EXPECT_LT(took, kWorkerOutputGrace + 30s);  // answered, not stuck
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->statusCode, 0);
    // What was read before the readers gave up is kept, and the result line is found in it as
    // usual.
    EXPECT_EQ(r->stdoutText, result_line(worker_result()));
    ASSERT_TRUE(r->workerResult);
    EXPECT_EQ((*r->workerResult)["status"], "SUCCESS");
    EXPECT_EQ(posts("t1", "result"), 1u);
    EXPECT_FALSE(TASK_RUNNING.load());
    EXPECT_FALSE(registered("t1"));
    EXPECT_TRUE(testing::wait_for([&] { return gone(pids[0]); }, 10s));
    // What the worker left after a normal exit is not the runner's to end.
    for (long pid : left) EXPECT_FALSE(gone(pid)) << pid;

    // The next run is not held up either.
    const auto next = run(task({{"stdout", result_line(worker_result())}}));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(next->success);
}

TEST_F(Runner, AHeartbeatAskingForCancelStopsTheRun) {
    set_run_timings_for_testing({100ms, 50ms});
    // The lower-case word in the first reply must be ignored, so the run ends on the second
    // heartbeat at the earliest.
    platform_.on_sequence("POST", route("t1", "heartbeat"),
                          {Reply::ok(R"({"nextAction":"cancel"})"), Reply::ok(R"({"nextAction":"CANCEL"})")});
    // The worker would sleep for 60 s; an answer before that comes from the cancelled heartbeat,
    // with no stop requested by the test.
    const auto r = run(task({{"sleepMs", 60000}}, Value{{"attemptNo", 3}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->success);
    ASSERT_TRUE(r->workerResult);
    EXPECT_EQ((*r->workerResult)["status"], "CANCELLED");
    const auto beats = platform_.requests("POST", route("t1", "heartbeat"));
    ASSERT_GE(beats.size(), 2u);
    EXPECT_EQ((*json::parse_value(beats[0].body))["attemptNo"], 3);
}

TEST_F(Runner, AWorkerThatCannotStartIsReportedAsACrash) {
    // Puts an unusable file where the runner looks for the Node program in the code root, so that
    // the start itself fails and no exit code exists.
    const fs::path node = code_ / "n4d3x1" / worker_names::kNodeExe;
    testing::write_file(node, "not a program");
#ifdef _WIN32
    const std::string refusal = "启动执行器失败：" + win32::error_text(ERROR_BAD_EXE_FORMAT);
#else
    ::chmod(node.c_str(), 0644);
    const std::string refusal = "启动执行器失败：Permission denied";
#endif
    const auto r = run(task(Value::object()));
    // The caller gets an error and not a run result, unlike a worker that started and crashed. The
    // platform is told with the same text below.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refusal);
    EXPECT_FALSE(TASK_RUNNING.load());
    EXPECT_FALSE(registered("t1"));
    // The claimed task is not left without a report.
    const auto reports = platform_.requests("POST", route("t1", "result"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ((*json::parse_value(reports[0].body))["errorMessage"], refusal);
}

// Two ways to start a worker: with a script, Node runs it from the code root; without one, npm
// runs the package's worker command from the development directory. The task file's name has a
// blank to show that it stays a single argument.
TEST(WorkerCommand, ScriptAndDevelopmentForms) {
#ifdef _WIN32
    // Paths as the system may give them, "/" and "\\" mixed; the worker gets them in
    // Windows form.
    const fs::path root = host_path::from_utf8("C:/Users/u/AppData/Roaming/com.qm.ambrel");
    const fs::path code = host_path::from_utf8("C:/Program Files/Ambrel/resources");
    const fs::path node = code / "n4d3x1" / "node.exe";
    const fs::path dev_dir = host_path::from_utf8("D:/src/ambrel");
    const std::string root_text = "C:\\Users\\u\\AppData\\Roaming\\com.qm.ambrel";
    const std::string code_text = "C:\\Program Files\\Ambrel\\resources";
    const std::string node_text = code_text + "\\n4d3x1\\node.exe";
    const std::string script_text = code_text + "\\r0.mjs";
    const std::string task_text = root_text + "\\tasks\\inbox\\t 1.json";
#else
    const fs::path root = "/data/com.qm.ambrel";
    const fs::path code = "/opt/ambrel/resources";
    const fs::path node = "/opt/node/bin/node";
    const fs::path dev_dir = "/src/ambrel";
    const std::string root_text = "/data/com.qm.ambrel";
    const std::string code_text = "/opt/ambrel/resources";
    const std::string node_text = "/opt/node/bin/node";
    const std::string script_text = "/opt/ambrel/resources/r0.mjs";
    const std::string task_text = "/data/com.qm.ambrel/tasks/inbox/t 1.json";
#endif
    const fs::path file = root / "tasks" / "inbox" / "t 1.json";
    // The script path decides the form; the development directory is passed too but plays no part
    // here.
    const auto script = worker_command(root, code, code / "r0.mjs", node, dev_dir, file);
    ASSERT_TRUE(script.ok()) << script.error();
    EXPECT_EQ(text_of(script->program), node_text);
    EXPECT_EQ(script->args, (std::vector<std::string>{script_text, "worker", "--task", task_text}));
    EXPECT_EQ(text_of(script->cwd), code_text);
    // A vector of pairs, so the order is compared too: data root first, then code root. Both forms
    // set the same two variables.
    const std::vector<std::pair<std::string, std::string>> env{{"AMBREL_DATA_ROOT", root_text},
                                                               {"AMBREL_CODE_ROOT", code_text}};
    EXPECT_EQ(script->env, env);
    EXPECT_EQ(script->input, process::Input::Inherit);

    const auto dev = worker_command(root, code, std::nullopt, worker_names::kNodeExe, dev_dir, file);
    ASSERT_TRUE(dev.ok()) << dev.error();
#ifdef _WIN32
    // The command interpreter reads the line itself (its quoting has tests of its own).
    EXPECT_EQ(dev->program, fs::path(L"cmd"));
    // The command line is handed over whole in windows_command_line, so there must be no separate
    // arguments to be quoted a second time.
    EXPECT_TRUE(dev->args.empty());
    EXPECT_EQ(dev->windows_command_line, windows_command_line::npm_worker_command_line(task_text).value());
#else
    EXPECT_EQ(dev->program, fs::path("npm"));
    // The bare "--" ends npm's own options, so --task and the path reach the script. -s keeps
    // npm's own messages quiet.
    EXPECT_EQ(dev->args, (std::vector<std::string>{"run", "-s", "worker", "--", "--task", task_text}));
#endif
    EXPECT_EQ(dev->cwd, dev_dir);  // as it is
    EXPECT_EQ(dev->env, env);
    EXPECT_EQ(dev->input, process::Input::Inherit);
}

}  // namespace
}  // namespace ambrel

namespace ambrel {
namespace {

// A pipe whose write end the test holds, as a process the worker left behind would.
class HeldPipe {
public:
    // If the system refuses the pipe, both ends keep their initial values and ok() is false, which
    // the test asserts before it uses the pipe.
    HeldPipe() {
#ifdef _WIN32
        HANDLE r = nullptr, w = nullptr;
        if (::CreatePipe(&r, &w, nullptr, 0)) {
            read_end_ = reinterpret_cast<std::intptr_t>(r);
            write_end_ = w;
        }
#else
        int fds[2];
        // O_CLOEXEC keeps both ends out of processes started by this program. A copy held there
        // would keep the pipe open and spoil the checks for a closed end.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end_ = fds[0];
            write_end_ = fds[1];
        }
#endif
    }
    // Closes the write end alone; the read end belongs to the ReadPipe that read_end() gave away.
    ~HeldPipe() {
#ifdef _WIN32
        if (write_end_) ::CloseHandle(write_end_);
#else
        if (write_end_ >= 0) ::close(write_end_);
#endif
    }
    // A copy would close the same write end twice.
    HeldPipe(const HeldPipe&) = delete;
    HeldPipe& operator=(const HeldPipe&) = delete;

    bool ok() const { return read_end_ != -1; }
    // Hands over ownership: the exchange leaves -1 behind, so ok() is false from then on and has
    // to be asked before.
    process::ReadPipe read_end() { return process::ReadPipe(std::exchange(read_end_, -1)); }

    /// Whether all of `bytes` went in.
    bool write(std::string_view bytes) {
#ifdef _WIN32
        DWORD n = 0;
        return ::WriteFile(write_end_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
               n == bytes.size();
#else
        // A partial write counts as a failure, as does a pipe whose reader has gone.
        return ::write(write_end_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
#endif
    }

    /// Whether a write fails because nobody holds the read end any more.
    bool read_end_closed() {
#ifdef _WIN32
        DWORD n = 0;
        if (::WriteFile(write_end_, "y", 1, &n, nullptr)) return false;
        const DWORD e = ::GetLastError();
        return e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE;
#else
        // Cleared first so that an older EPIPE is not taken for this write's. The answer needs
        // SIGPIPE to be ignored, or the write would end the test program instead of returning.
        errno = 0;
        return ::write(write_end_, "y", 1) < 0 && errno == EPIPE;
#endif
    }

private:
    // Wide enough for a Windows handle and for a file descriptor, the one form in which ReadPipe
    // takes both; -1 means none.
    std::intptr_t read_end_ = -1;
#ifdef _WIN32
    HANDLE write_end_ = nullptr;
#else
    int write_end_ = -1;
#endif
};

// The reader bodies on a pipe whose write end this test holds open, as a process left
// behind by the worker would: quiet, or writing on and on. Either way the reader ends at
// its deadline with what it read and closes its read end.
TEST(ReadChildOutput, EndsAtTheDeadlineWhileTheWriteEndStaysOpen) {
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);  // the writes after the reader has gone fail with EPIPE
#endif
    // The quiet round shows that a reader waiting for data wakes at the deadline, the chatty one
    // that a steady flow of data does not carry it past the deadline.
    for (const bool chatty : {false, true}) {
        HeldPipe pipe;
        ASSERT_TRUE(pipe.ok());
        ASSERT_TRUE(pipe.write("first\n"));

        process::DrainDeadline deadline;
        std::atomic<bool> done{false};
        std::string text;
        // The read end is moved into the thread, so the reader holds the sole copy and its closing
        // can be seen from the write end. mutable allows it to be moved on.
        std::thread reader([&, read_end = pipe.read_end()]() mutable {
            text = read_child_output(std::move(read_end), deadline);
            // Set after the text is stored. The test still joins the thread before it reads the
            // text.
            done = true;
        });
        std::atomic<bool> stop_writing{false};
        std::thread writer;
        if (chatty)
            writer = std::thread([&] {
                while (!stop_writing && pipe.write("x")) std::this_thread::sleep_for(1ms);
            });

        std::this_thread::sleep_for(300ms);
        // Without a deadline the reader must wait as long as the pipe is open, even though it has
        // already received a line.
        EXPECT_FALSE(done) << "no deadline yet, and the pipe is open";
        deadline.set(process::DrainDeadline::Clock::now() + 200ms);
        // If a later call could replace the first deadline, the reader would stay for an hour and
        // the 20 s wait below would fail.
        deadline.set(process::DrainDeadline::Clock::now() + 1h);  // the first one counts
        EXPECT_TRUE(testing::wait_for([&] { return done.load(); }, 20s)) << chatty;
        reader.join();
        EXPECT_TRUE(text.starts_with("first\n")) << text;
        // "first\n" has 6 characters, so from position 6 on only the writer's x may follow. In the
        // quiet round the text ends there and the search finds nothing.
        EXPECT_EQ(text.find_first_not_of('x', 6), std::string::npos) << chatty;
        if (chatty) {
            // Bytes written after the first line were read too, so the reader had not stopped at
            // its first piece of data.
            EXPECT_GT(text.size(), 6u);
        }

        // The read end is closed.
        EXPECT_TRUE(testing::wait_for([&] { return pipe.read_end_closed(); }, 5s));
        // The writer normally stops by itself once its write fails on the closed pipe; the flag
        // ends it in case the check above failed.
        stop_writing = true;
        // In the quiet round the thread was never started, and joining it would throw.
        if (writer.joinable()) writer.join();
    }
}

TEST(UploadRunArtifacts, TextsAtTheirPointersOnlyAndAlwaysAPost) {
    testing::FakePlatform platform;
    platform.on("POST", "/api/v1/rpa/publish-tasks/t1/artifacts",
                testing::Reply::ok(R"({"taskId":"t1","accepted":true,"stored":[]})"));
    testing::TempDir logs;
    const auto previous = override_exchange_log_dirs(std::vector<std::filesystem::path>{logs.path()});
    KeldoConfig k;
    k.apiBase = platform.base_url();
    k.deviceId = "dev_pc";
    // The description with nothing in it: every key stays, with null or an empty list. It is
    // compared as exact text, which also fixes the order of the keys.
    const std::string empty =
        R"({"deviceId":"dev_pc","eventsPath":null,"runId":null,"screenshotPaths":[],"tracePath":null})";
    // A value of the wrong type or in the wrong place is treated as absent and does not make the
    // upload fail. That goes for a screenshots directory that does not exist, too: it gives an
    // empty list.
    const struct {
        const char* worker_result;
        std::string body;
    } cases[] = {
        {R"({})", empty},
        {R"({"artifacts":"events"})", empty},
        {R"({"artifacts":{"events":7,"trace":null,"runId":["r"],"screenshotsDir":1}})", empty},
        {R"({"artifacts":{"screenshotsDir":"/no/such/dir"}})", empty},
        {R"({"events":"/top/level/is/not/read","artifacts":{"runId":"r1","trace":"t.zip"}})",
         R"({"deviceId":"dev_pc","eventsPath":null,"runId":"r1","screenshotPaths":[],"tracePath":"t.zip"})"},
        {"null", empty},
    };
    for (const auto& c : cases) {
        const auto r = upload_run_artifacts(k, "t1", *json::parse_value(c.worker_result));
        ASSERT_TRUE(r.ok()) << r.error();
        const auto reqs = platform.requests();
        ASSERT_FALSE(reqs.empty());
        // Requests pile up over the loop, so the last one belongs to this case.
        EXPECT_EQ(reqs.back().body, c.body) << c.worker_result;
    }
    // One request for each case: a result without artifacts is posted too, and none is sent twice.
    EXPECT_EQ(platform.requests().size(), std::size(cases));
    // Done before `logs` is destroyed at the end of the test, so that later exchanges are not
    // logged into a removed directory.
    override_exchange_log_dirs(previous);
}

}  // namespace
}  // namespace ambrel
