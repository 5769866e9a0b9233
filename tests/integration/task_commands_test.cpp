// The task commands through the real dispatcher and its blocking pool, against the fake
// platform over loopback, with real worker processes (tests/support: fake-worker.mjs
// under Node.js, on Windows a native stand-in) and an in-memory credential store.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands.h"
#include "app/invoke.h"
#include "config/client_config.h"
#include "config/paths.h"
#include "fake_platform.h"
#include "fake_worker.h"
#include "keldo_api/exchange_log.h"
#include "logging/client_log.h"
#include "platform/credential_store.h"
#include "platform/host_path.h"
#include "platform/memory_credential_store.h"
#include "tasks/outbox.h"
#include "tasks/run_registry.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Commands go by name, with JSON arguments, through the same dispatcher the client uses, and are
// judged by their answers, the requests the loopback platform recorded, the files left in a
// temporary data directory and the client log. The fixture points process-wide state (data
// directory, credential store, exchange log, environment) at its own objects, so two of these
// tests must not run at once in one process. A platform route has to be registered before the
// command that calls it. The run slot and the list of remembered stops are what tie the claim, run
// and stop commands together.
const std::string kApi = "/api/v1/rpa";
const std::string kClaim = kApi + "/devices/dev_pc/tasks/claim";
const std::string kList = kApi + "/devices/dev_pc/tasks";
const std::string kDelete = kApi + "/devices/dev_pc/tasks/delete";
// For example, `t1` and `result` give `/api/v1/rpa/publish-tasks/t1/result`.
std::string task_route(std::string_view id, std::string_view what) {
    return fmt::format("{}/publish-tasks/{}/{}", kApi, id, what);
}

std::string claim_reply(const Value& task) { return Value{{"task", task}}.dump(); }

// The task path text the commands answer: relative, in the host's own form (a backslash
// between the parts on Windows).
std::string inbox_path(std::string_view file) {
    // Built with the host's own path conversion, so the same expectation holds on Windows and
    // elsewhere.
    return host_path::display(fs::path("tasks") / "inbox" / host_path::from_utf8(file));
}

class TaskCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the store, so the test starts from an empty holder whatever ran
        // earlier in the process.
        APP_DATA_DIR.reset_for_testing();
        APP_DATA_DIR.store(dir_.path());
        set_credential_store(store_);
        // The earlier directories are kept so that TearDown can put them back.
        previous_log_ = override_exchange_log_dirs(std::vector<fs::path>{dir_ / "http-log"});
        install_fake_worker(code_.path());
        // Default answers exist for task `t1` alone and for these four routes. A test that claims,
        // lists, deletes or uses another id registers its own route first.
        platform_.on("POST", task_route("t1", "result"),
                     Reply::ok(R"({"taskId":"t1","status":"RECEIVED","accepted":true})"));
        platform_.on("POST", task_route("t1", "artifacts"),
                     Reply::ok(R"({"taskId":"t1","accepted":true,"stored":[]})"));
        platform_.on("POST", task_route("t1", "heartbeat"), Reply::ok("{}"));
        platform_.on("POST", task_route("t1", "cancel"), Reply::ok(R"({"cancelled":true})"));
    }
    // These globals outlive the fixture, so what SetUp installed is taken out again. A stop of
    // `t1` left in the list would cancel the next test's run of `t1` before it started.
    void TearDown() override {
        override_exchange_log_dirs(previous_log_);
        set_credential_store(nullptr);
        APP_DATA_DIR.reset_for_testing();
        std::lock_guard lock(PRE_CANCELLED_TASKS.mutex);
        PRE_CANCELLED_TASKS.value.clear();
    }

    /// {"ok":VALUE} or {"err":"TEXT"}.
    Value run(std::string_view command, const std::string& args = "{}") {
        // The reply is JSON text and is parsed back, so tests compare values and not spelling. The
        // order of keys is lost on the way; a test that cares about it must call invoke_command
        // itself.
        auto payload = Payload::parse(args);
        EXPECT_TRUE(payload.ok()) << args;
        const auto reply = invoke_command(client_commands(), command, std::move(*payload));
        if (!reply) return Value{{"err", reply.error()}};
        return Value{{"ok", *json::parse_value(*reply)}};
    }
    static Value error(std::string text) { return Value{{"err", std::move(text)}}; }

    // A failed ASSERT returns from this helper and not from the calling test, which goes on.
    void accept_agreement() { ASSERT_TRUE(run("accept_usage_agreement").contains("ok")); }

    Value task(std::string id = "t1", Value fake = Value::object()) {
        return Value{{"taskId", id}, {"sellerNick", "店"}, {"productId", "p1"}, {"appId", "taobao"}, {"fake", fake}};
    }
    // Returns the path it was given, relative to the data directory, ready to be passed on as
    // `taskPath`.
    std::string write_task(const std::string& relative, const Value& doc) {
        write_file(dir_ / relative, doc.dump());
        return relative;
    }

    std::string client_log() const {
        std::string all;
        std::error_code ec;
        // With the error code overload a directory that does not exist yields no entries instead
        // of throwing, so the log reads as empty until something is written.
        for (const auto& e : fs::directory_iterator(client_log_dir(dir_.path()), ec)) all += read_file(e.path());
        return all;
    }
    bool logged(std::string_view line) const {
        // The text must start right after a `] ` and run to the end of the line, so a longer
        // message that merely begins the same way does not count.
        return client_log().find(fmt::format("] {}\n", line)) != std::string::npos;
    }
    static bool registered(std::string_view id) {
        // A run on another thread may be writing the entry, so the read is made under its mutex.
        // With nothing running the answer is false.
        std::lock_guard lock(RUNNING_TASK.mutex);
        return RUNNING_TASK.value && RUNNING_TASK.value->taskId == id;
    }

    // Declaration order matters: `code_env_` reads `code_` and `base_` reads `platform_` while
    // they are being built, so the directories and the platform must come first. Destruction runs
    // in reverse, so the environment entries go before the things they point at.
    TempDir dir_, code_;
    std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
    std::optional<std::vector<fs::path>> previous_log_;
    FakePlatform platform_;
    ScopedEnv code_env_{"AMBREL_CODE_ROOT", host_path::display(code_.path())};
    ScopedEnv base_{"KELDO_API_BASE", platform_.base_url()};
    ScopedEnv id_{"KELDO_DEVICE_ID", "dev_pc"};
    ScopedEnv token_{"KELDO_DEVICE_TOKEN", "kdt_token"};
    ScopedEnv report_{"KELDO_REPORT_ENABLED", std::nullopt};
    ScopedEnv upload_{"KELDO_UPLOAD_ARTIFACTS", std::nullopt};
};

TEST_F(TaskCommands, ClaimFlushesTheOutboxFirstWhateverFollows) {
    // A report left over from an earlier run. Its id also names its file, `t1-1-final.json`, which
    // is looked for below.
    ASSERT_TRUE(store_report_in_outbox(dir_.path(), "t1", Value{{"reportId", "t1-1-final"}}).ok());
    EXPECT_EQ(run("claim_keldo_task"), error("请先在设置中阅读并同意使用协议"));
    // The claim was refused for want of the agreement, yet the stored report went out and its file
    // is gone: the flush comes before the checks.
    EXPECT_EQ(platform_.requests("POST", task_route("t1", "result")).size(), 1u);
    EXPECT_TRUE(platform_.requests("POST", kClaim).empty());
    EXPECT_FALSE(fs::exists(outbox_dir(dir_.path()) / "t1-1-final.json"));

    accept_agreement();
    {
        // Holds the single run slot for this block. It is given back at the closing brace, which
        // lets the later claim through.
        auto guard = RunningTaskGuard::take();
        ASSERT_TRUE(guard.ok());
        EXPECT_EQ(run("claim_keldo_task"), error("已有任务正在执行"));
    }
    EXPECT_TRUE(platform_.requests("POST", kClaim).empty());

    platform_.on("POST", kClaim, Reply::ok(R"({"task":null})"));
    // An empty queue is a success with both fields null, and not even the inbox directory is
    // created.
    EXPECT_EQ(run("claim_keldo_task"), Value({{"ok", {{"task", nullptr}, {"taskPath", nullptr}}}}));
    EXPECT_FALSE(fs::exists(dir_ / "tasks" / "inbox"));
}

TEST_F(TaskCommands, ClaimAnswersTheTaskAsSentAndItsInboxPath) {
    accept_agreement();
    // `sellerNick` stands beside `product` and not inside it, which shows below what is added on
    // the way to disk.
    const Value sent{{"taskId", "T-9"}, {"sellerNick", "店"}, {"product", {{"title", "x"}}}};
    platform_.on("POST", kClaim, Reply::ok(claim_reply(sent)));
    const Value answer = run("claim_keldo_task");
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["task"], sent);
    EXPECT_EQ(answer["ok"]["taskPath"], inbox_path("T-9.json"));
    // The answer repeats the task as sent, but the stored file is enriched: it gains `runtime`,
    // and the top level `sellerNick` is copied into `product`. Code that compares the two must
    // expect them to differ.
    const Value stored = *json::parse_value(read_file(dir_ / "tasks" / "inbox" / "T-9.json"));
    EXPECT_TRUE(stored.contains("runtime"));
    EXPECT_EQ(stored["product"]["sellerNick"], "店");
    EXPECT_FALSE(TASK_RUNNING.load());  // claimed, not run
}

TEST_F(TaskCommands, ClaimAndRunRefusalsClaimNothing) {
    EXPECT_EQ(run("claim_and_run_keldo_task"), error("请先在设置中阅读并同意使用协议"));
    accept_agreement();
    {
        // The agreement is now in place, so the occupied run slot is the reason for this refusal.
        auto guard = RunningTaskGuard::take();
        EXPECT_EQ(run("claim_and_run_keldo_task"), error("已有任务正在执行"));
    }
    EXPECT_TRUE(platform_.requests("POST", kClaim).empty());

    // A 204 without a body means the same as `{"task":null}`: nothing queued. All five keys are
    // still present, with null for what does not exist, so a caller need not test for absent keys.
    platform_.on("POST", kClaim, Reply::json(204, ""));
    EXPECT_EQ(run("claim_and_run_keldo_task"), Value({{"ok",
                                                       {{"claimed", false},
                                                        {"message", "No queued Keldo task for this device/shop."},
                                                        {"task", nullptr},
                                                        {"taskPath", nullptr},
                                                        {"worker", nullptr}}}}));
    EXPECT_FALSE(fs::exists(dir_ / "tasks" / "inbox"));
}

TEST_F(TaskCommands, ClaimAndRunRunsTheTaskAndKeepsTheAnswersOrder) {
    accept_agreement();
    platform_.on("POST", kClaim, Reply::ok(claim_reply(task("t1", {{"stderr", "no result"}, {"exit", 1}}))));
    auto payload = Payload::parse("{}");
    // Called directly because run() would parse the reply and lose the order of keys checked next.
    const auto reply = invoke_command(client_commands(), "claim_and_run_keldo_task", std::move(*payload));
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The outer keys keep a fixed order: `claimed`, `taskPath`, `task`. Inside the task the keys
    // are sorted, so `appId` leads although task() names `taskId` first.
    EXPECT_TRUE(reply->starts_with(R"({"claimed":true,"taskPath":)" + Value(inbox_path("t1.json")).dump() +
                                   R"(,"task":{"appId":"taobao",)"))
        << *reply;
    const Value answer = *json::parse_value(*reply);
    EXPECT_EQ(answer["message"], "Claimed task, ran worker, and attempted Keldo report.");
    EXPECT_EQ(answer["worker"]["success"], false);
    EXPECT_EQ(answer["worker"]["statusCode"], 1);
    EXPECT_EQ(answer["worker"]["workerResult"], nullptr);
    EXPECT_EQ(answer["worker"]["taskPath"], inbox_path("t1.json"));
    // With no worker result to go by, the text from stderr becomes the error message of the
    // report.
    EXPECT_EQ(answer["worker"]["keldoReport"]["errorMessage"], "no result");
    EXPECT_FALSE(TASK_RUNNING.load());
}

TEST_F(TaskCommands, TwoClaimAndRunCallsAtOnceClaimOnce) {
    accept_agreement();
    // A slow claim keeps the first call inside it while the second arrives.
    platform_.on("POST", kClaim, Reply::ok(claim_reply(task("t1"))).delayed(300ms));
    auto first = std::async(std::launch::async, [&] { return run("claim_and_run_keldo_task"); });
    // The flag goes up before the claim has been answered, and that is what shuts out the second
    // call. If this wait fails, the future's destructor still waits for the first call to end.
    ASSERT_TRUE(wait_for([] { return TASK_RUNNING.load(); }));
    const Value second = run("claim_and_run_keldo_task");
    EXPECT_EQ(second, error("已有任务正在执行"));
    const Value answer = first.get();
    // The second call was turned away before it reached the platform; otherwise one more task
    // would have been claimed with nobody to run it.
    EXPECT_EQ(platform_.requests("POST", kClaim).size(), 1u);
    EXPECT_EQ(answer["ok"]["claimed"], true) << answer;
}

TEST_F(TaskCommands, ClaimAndRunOfATaskStoppedBeforehand) {
    accept_agreement();
    // Nothing runs under this id yet, so the stop is remembered and applies to a later start.
    EXPECT_EQ(run("stop_keldo_task", R"({"taskId":"t1"})"), Value({{"ok", {{"cancelled", true}}}}));
    platform_.on("POST", kClaim, Reply::ok(claim_reply(task("t1"))));
    EXPECT_EQ(run("claim_and_run_keldo_task"), error("任务启动前已取消"));
    // The remembered stop is checked after the claim, so the task file is already in the inbox
    // when the run is refused. The run slot is free again all the same.
    EXPECT_TRUE(fs::exists(dir_ / "tasks" / "inbox" / "t1.json"));
    EXPECT_FALSE(TASK_RUNNING.load());
}

TEST_F(TaskCommands, StoppingAnIdleTaskRemembersItClosesItsWindowAndTellsThePlatform) {
    EXPECT_EQ(run("stop_keldo_task", R"({"taskId":"t1"})"), Value({{"ok", {{"cancelled", true}}}}));
    // No task file of `t1` exists here, so there is no run configuration to close a browser with.
    // That failure is logged but does not stop the rest: the platform is told and the command
    // answers success.
    EXPECT_TRUE(logged("任务 t1 取消后关闭浏览器失败：本机没有该任务的执行配置，无法关闭浏览器"));
    EXPECT_TRUE(logged("任务 t1 已取消"));
    EXPECT_EQ(platform_.requests("POST", task_route("t1", "cancel")).size(), 1u);
    std::lock_guard lock(PRE_CANCELLED_TASKS.mutex);
    EXPECT_EQ(PRE_CANCELLED_TASKS.value, std::deque<std::string>{"t1"});
}

TEST_F(TaskCommands, StopRefusalsAndAFailedCancelPost) {
    // An empty id, a slash, a dot and non-ASCII letters are all refused, and before the id is
    // remembered, as the empty list below shows.
    for (const char* id : {"", "a/b", "t.1", "任务"}) {
        EXPECT_EQ(run("stop_keldo_task", Value{{"taskId", id}}.dump()), error("无效的任务编号")) << id;
    }
    {
        std::lock_guard lock(PRE_CANCELLED_TASKS.mutex);
        EXPECT_TRUE(PRE_CANCELLED_TASKS.value.empty());
    }
    platform_.on("POST", task_route("t2", "cancel"), Reply::api_error(4004, "no such task"));
    // The platform's code and message become the error text, and the line that reports a finished
    // cancel is not logged.
    EXPECT_EQ(run("stop_keldo_task", R"({"taskId":"t2"})"), error("Keldo API 4004: no such task"));
    EXPECT_FALSE(logged("任务 t2 已取消"));
    std::lock_guard lock(PRE_CANCELLED_TASKS.mutex);
    EXPECT_EQ(PRE_CANCELLED_TASKS.value, std::deque<std::string>{"t2"});  // the client side stop stays
}

TEST_F(TaskCommands, StoppingTheRunningTaskThroughTheCommand) {
    // A minute is far longer than the test needs, so the run ends through the stop and not by
    // itself.
    const std::string path = write_task("tasks/inbox/t1.json", task("t1", {{"sleepMs", 60000}}));
    auto running = std::async(std::launch::async, [&] {
        return run("run_rpa_worker", Value{{"taskPath", path}}.dump());
    });
    // Waits for the registry entry and not just for the busy flag, so that the stop meets a
    // registered run and not the idle case tested above. The long limit leaves time for a real
    // process to start.
    ASSERT_TRUE(wait_for([] { return registered("t1"); }, 30s));
    EXPECT_EQ(run("stop_keldo_task", R"({"taskId":"t1"})"), Value({{"ok", {{"cancelled", true}}}}));
    const Value answer = running.get();
    // A stopped run is not a command error: it answers ok with the status `CANCELLED`.
    EXPECT_EQ(answer["ok"]["workerResult"]["status"], "CANCELLED") << answer;
    EXPECT_TRUE(logged("任务 t1 已取消"));
}

TEST_F(TaskCommands, RunATaskFileOfTheDataDirectory) {
    write_task("tasks/inbox/t1.json", task());
    // The path is trimmed before it is checked, so blanks alone count as no path.
    EXPECT_EQ(run("run_rpa_worker", R"({"taskPath":"  \t"})"), error("taskPath is required"));
    const std::string outside = "taskPath must be inside the project root for this development shell";
    // Relative paths start at the data directory. One that climbs out with `..` and an absolute
    // one elsewhere get the same refusal.
    EXPECT_EQ(run("run_rpa_worker", R"({"taskPath":"../t1.json"})"), error(outside));
    EXPECT_EQ(run("run_rpa_worker", R"({"taskPath":"/etc/hostname"})"), error(outside));

    Value r = run("run_rpa_worker", R"({"taskPath":" tasks/inbox/t1.json "})");
    EXPECT_EQ(r["ok"]["taskPath"], inbox_path("t1.json")) << r;
    EXPECT_EQ(r["ok"]["success"], true);
    // An absolute path is accepted when it lies inside the data directory. The `./` is folded
    // away, and the answer is the same relative form as above.
    r = run("run_rpa_worker", Value{{"taskPath", host_path::display(dir_ / "tasks/./inbox/t1.json")}}.dump());
    EXPECT_EQ(r["ok"]["taskPath"], inbox_path("t1.json")) << r;
}

TEST_F(TaskCommands, ReportAResultDirectly) {
    const std::string path = write_task("tasks/inbox/t1.json", task());
    // Without a worker result: a crash report from the task file's summary.
    for (const char* args :
         {R"({"taskPath":"tasks/inbox/t1.json"})", R"({"taskPath":"tasks/inbox/t1.json","workerResult":null})"}) {
        // Leaving `workerResult` out and passing null are treated alike.
        const Value r = run("report_keldo_result", args);
        ASSERT_TRUE(r.contains("ok")) << r;
        EXPECT_EQ(r["ok"]["report"]["errorMessage"], "RPA worker exited without KELDO_WORKER_RESULT");
        // The shop id of a crash report comes from the task's `sellerNick`.
        EXPECT_EQ(r["ok"]["report"]["shopId"], "店");
        EXPECT_EQ(r["ok"]["response"], Value({{"accepted", true}, {"status", "RECEIVED"}, {"taskId", "t1"}}));
    }
    EXPECT_EQ(run("report_keldo_result",
                  R"({"taskPath":"tasks/inbox/t1.json","stderr":"boom"})")["ok"]["report"]["errorMessage"],
              "boom");
    // A worker result of another task is posted under the task file's id.
    const Value w{{"taskId", "other"}, {"productId", "p"}, {"status", "SUCCESS"}, {"ok", true}, {"result", nullptr}};
    const Value r = run("report_keldo_result", Value{{"taskPath", path}, {"workerResult", w}}.dump());
    // The body keeps the id the worker gave, while the address is built from the task file.
    EXPECT_EQ(r["ok"]["report"]["taskId"], "other") << r;
    // Two posts from the loop, one with `boom` and one for the other task's result make four.
    EXPECT_EQ(platform_.requests("POST", task_route("t1", "result")).size(), 4u);
    EXPECT_TRUE(platform_.requests("POST", task_route("other", "result")).empty());
    EXPECT_FALSE(fs::exists(outbox_dir(dir_.path())));  // not through the outbox

    EXPECT_EQ(run("report_keldo_result", R"({"taskPath":" "})"), error("taskPath is required"));
    EXPECT_EQ(run("report_keldo_result", R"({"taskPath":"/tmp/x.json"})"),
              error("taskPath must be inside the project root for this development shell"));
    // This path lies inside the data directory, so it passes the location check and fails when the
    // file is opened.
    const Value missing = run("report_keldo_result", R"({"taskPath":"tasks/none.json"})");
    ASSERT_TRUE(missing.contains("err")) << missing;
    EXPECT_TRUE(is_system_error(missing["err"].get<std::string>(), "Open task failed: ", "No such file or directory"));
    // Still four: none of the three failed calls posted anything.
    EXPECT_EQ(platform_.requests("POST", task_route("t1", "result")).size(), 4u);
    EXPECT_EQ(client_log(), "");
}

TEST_F(TaskCommands, FlushAnswersTheDeliveredCount) {
    EXPECT_EQ(run("flush_pending_reports"), Value({{"ok", 0}}));
    // Two reports of one task with different report ids are kept side by side, so the flush counts
    // 2. Delivered reports leave the outbox, so the next flush counts 0.
    ASSERT_TRUE(store_report_in_outbox(dir_.path(), "t1", Value{{"reportId", "a"}}).ok());
    ASSERT_TRUE(store_report_in_outbox(dir_.path(), "t1", Value{{"reportId", "b"}}).ok());
    EXPECT_EQ(run("flush_pending_reports"), Value({{"ok", 2}}));
    EXPECT_EQ(run("flush_pending_reports"), Value({{"ok", 0}}));
}

TEST_F(TaskCommands, ListSendsTheArgumentsAsTheyAre) {
    platform_.on("GET", kList, Reply::ok(R"({"items":[],"total":0})"));
    EXPECT_EQ(run("list_keldo_tasks", R"({"page":1,"pageSize":20,"status":"","appId":"","sellerNick":""})"),
              Value({{"ok", {{"items", Value::array()}, {"total", 0}}}}));
    const auto reqs = platform_.requests("GET", kList);
    ASSERT_EQ(reqs.size(), 1u);
    // Empty filters are sent as empty parameters and are not dropped.
    EXPECT_EQ(reqs[0].query, "page=1&pageSize=20&status=&appId=&sellerNick=");
    // The page must be a whole number that fits in 32 unsigned bits. 4294967296 is 2^32, one past
    // the largest, and `2.0` is refused for its form although its value is whole.
    for (const char* page : {"-1", "1.5", "2.0", "\"1\"", "4294967296"}) {
        const Value r = run("list_keldo_tasks",
                            fmt::format(R"({{"page":{},"pageSize":20,"status":"","appId":"","sellerNick":""}})", page));
        ASSERT_TRUE(r.contains("err")) << page;
        EXPECT_TRUE(r["err"].get<std::string>().starts_with("invalid args `page` for command `list_keldo_tasks`"));
    }
    // Bad arguments are refused before any request, so the count stays at the one good call.
    EXPECT_EQ(platform_.requests("GET", kList).size(), 1u);
}

TEST_F(TaskCommands, DeleteChecksEveryIdAndLogsTheCount) {
    // `b.2` has a dot, and one bad id refuses the whole batch, so nothing is deleted for the other
    // two.
    EXPECT_EQ(run("delete_keldo_tasks", R"({"taskIds":["ok-1","a-1","b.2"],"appId":"taobao","sellerNick":"店"})"),
              error("无效的任务编号"));
    EXPECT_TRUE(platform_.requests("POST", kDelete).empty());

    // The count is read leniently for the log: an absent `data`, a fraction and a number in quotes
    // all become 0, while a negative whole number is printed as it is.
    const struct {
        const char* reply;
        const char* count;
    } cases[] = {{R"({"code":0,"message":"ok","data":{"deleted":3}})", "3"},
                 {R"({"code":0,"message":"ok"})", "0"},
                 {R"({"code":0,"message":"ok","data":{"deleted":2.5}})", "0"},
                 {R"({"code":0,"message":"ok","data":{"deleted":"4"}})", "0"},
                 {R"({"code":0,"message":"ok","data":{"deleted":-2}})", "-2"}};
    for (const auto& c : cases) {
        platform_.on("POST", kDelete, Reply::json(200, c.reply));
        // An empty list of ids is not refused; the request is still posted.
        const Value r = run("delete_keldo_tasks", R"({"taskIds":[],"appId":"taobao","sellerNick":"店"})");
        ASSERT_TRUE(r.contains("ok")) << r;
        // The answer is `data` just as the platform sent it, or null when there is none, whatever
        // count was logged.
        EXPECT_EQ(r["ok"], json::parse_value(c.reply)->value("data", Value())) << c.reply;
        EXPECT_TRUE(logged(fmt::format("已删除 {} 条非发布中任务", c.count))) << c.reply;
    }
    EXPECT_EQ(platform_.requests("POST", kDelete)[0].body, R"({"appId":"taobao","sellerNick":"店","taskIds":[]})");
}

}  // namespace
}  // namespace ambrel::testing
