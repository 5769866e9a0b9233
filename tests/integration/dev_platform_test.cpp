// The development platform as a person runs it: a real process on loopback, driven by
// the client's own platform calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "keldo_api/device_calls.h"
#include "keldo_api/exchange_log.h"
#include "keldo_api/http_client.h"
#include "keldo_api/report_calls.h"
#include "keldo_api/task_calls.h"
#include "test_support.h"

// Starts the dev-platform program as a child process and talks to it over HTTP with the client's
// own calls. DevPlatformProcess owns the child and takes the base URL from the first line it
// prints. The tests put that address into a KeldoConfig, bind a device, and copy the returned id
// and token into the same config for the calls that follow. Routes under /dev, reached with
// dev_post and dev_get, steer the platform or show what it received. Tasks and records live in the
// child, one per test, so the steps within a test build on the ones before.
extern char** environ;

namespace ambrel::testing {
namespace {

// dev-platform started for one test and ended with it.
class DevPlatformProcess {
public:
    // Returns once the platform has printed its address, so base_url can be used at once. Throws
    // when the start fails or no line comes within ten seconds. args is taken by value because
    // argv needs writable strings of its own.
    explicit DevPlatformProcess(std::vector<std::string> args = {}) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        // Makes the write end of the pipe the child's standard output. The actions run in the
        // order they are added, so the dup2 has to come before the closes that remove the original
        // descriptors.
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string program = AMBREL_DEV_PLATFORM;
        // The pointers lead into program and args, so neither may be changed between here and the
        // spawn. The null pointer added last marks the end of the list.
        std::vector<char*> argv{program.data()};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns its error number instead of setting errno. It is kept and looked at
        // after the clean-up, which is due whether or not the child started.
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Once the parent's copy of the write end is closed, a child that exits without printing
        // gives end of file, and read_line fails at once instead of waiting out its ten seconds.
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("cannot start dev-platform");
        base_url_ = read_line(std::chrono::seconds(10));
    }
    ~DevPlatformProcess() {
        if (pid_ > 0) {
            // SIGKILL cannot be caught or ignored, so the wait that follows comes to an end. The
            // wait is needed to collect the child, which would otherwise stay as a zombie. After
            // stop, pid_ is -1 and both are skipped.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // A copy would signal the same process and close the same descriptor a second time.
    DevPlatformProcess(const DevPlatformProcess&) = delete;
    DevPlatformProcess& operator=(const DevPlatformProcess&) = delete;

    const std::string& base_url() const { return base_url_; }

    /// Sends SIGTERM and gives the exit status (-1 when it did not end normally).
    int stop() {
        // Call this at most once for an object, since it uses pid_ and then gives it up. A child
        // that is ended by the signal, rather than handling it and exiting, counts as not normal
        // and gives -1.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // The child has been collected and the system may reuse its number, so the destructor must
        // not signal it any more.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Gives the text up to the first newline, without the newline. Running out of time and end of
    // file before a newline both end in the exception below.
    std::string read_line(std::chrono::milliseconds timeout) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits at most 100 ms at a time so that the deadline is looked at again. Zero, for
            // nothing yet, and -1, as after an interrupting signal, both just go round once more.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            // Reading one byte at a time takes nothing beyond the newline. A result of 0 means the
            // child has closed its output, so no line can follow.
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        throw std::runtime_error("dev-platform printed no base URL");
    }

    pid_t pid_ = -1;
    // Stays open after the first line although nothing more is read from it: with no reader left,
    // further output would raise SIGPIPE in the child.
    int out_ = -1;
    std::string base_url_;
};

// Plain requests to the development routes, which the client never calls.
int dev_post(const std::string& url, const std::string& body = "{}") {
    auto client = build_http_client();
    auto sent = client->send({"POST", url, {{"Content-Type", "application/json"}}, body});
    // -1 stands for no HTTP response at all. It cannot equal a status code, so the comparison in
    // the test fails.
    return std::holds_alternative<http::Response>(sent) ? std::get<http::Response>(sent).status : -1;
}

// The data of a development GET route's envelope.
json::Value dev_get(const std::string& url) {
    auto client = build_http_client();
    auto sent = client->send({"GET", url, {}, std::nullopt});
    if (!std::holds_alternative<http::Response>(sent)) throw std::runtime_error("GET " + url + " failed");
    const auto& r = std::get<http::Response>(sent);
    if (r.status != 200) throw std::runtime_error("GET " + url + " answered " + std::to_string(r.status));
    // at throws when the envelope has no data. Like the exceptions above, this reaches gtest and
    // is reported as a failure of the test.
    return json::Value::parse(r.body).at("data");
}

// Sends the client's exchange log to a temporary directory while a test runs. TearDown runs before
// the members are destroyed, so the override is gone before log_dir_ is. platform_ is declared
// last and is therefore ended first.
class DevPlatform : public ::testing::Test {
protected:
    // The override call hands back the setting that was in force, which may be none, and TearDown
    // passes the same value in again.
    void SetUp() override { previous_log_ = override_exchange_log_dirs(std::vector<fs::path>{log_dir_.path()}); }
    void TearDown() override { override_exchange_log_dirs(previous_log_); }

    TempDir log_dir_;
    std::optional<std::vector<fs::path>> previous_log_;
    DevPlatformProcess platform_;
};

TEST_F(DevPlatform, BindClaimRunReportAndUnbind) {
    // The port after the colon is left open, so the address has to be taken from the process and
    // cannot be written into a test.
    ASSERT_EQ(platform_.base_url().rfind("http://127.0.0.1:", 0), 0u) << platform_.base_url();
    KeldoConfig k;
    k.apiBase = platform_.base_url();

    const auto preview = post_binding_preview(k, "DEMO-TAOBAO");
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ((*preview)["appId"], "taobao");
    EXPECT_FALSE(post_binding_preview(k, "NO-SUCH-CODE").ok());

    const auto bound = post_device_bind(k, "DEMO-TAOBAO", "测试电脑");
    ASSERT_TRUE(bound.ok()) << bound.error();
    // The id and token go into k, so the calls below are made as the bound device. They have to be
    // set before anything that the platform checks against a token.
    k.deviceId = (*bound)["deviceId"].get<std::string>();
    k.deviceToken = (*bound)["deviceToken"].get<std::string>();
    EXPECT_EQ(k.deviceId.rfind("dev_", 0), 0u) << k.deviceId;
    EXPECT_EQ(k.deviceToken.rfind("kdt_", 0), 0u);

    // A wrong token is refused the way the client recognises.
    KeldoConfig wrong = k;
    // Keeps the kdt_ form and changes just the value, so the refusal is the platform's own 401
    // answer.
    wrong.deviceToken = "kdt_wrong";
    const auto refused = get_device_bindings(wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), R"(Keldo HTTP 401 Unauthorized: {"code":40101,"message":"DEVICE_TOKEN_INVALID"})");

    // Binds a second shop to the same device, which is why two items are expected below and one
    // remains after the removal.
    ASSERT_TRUE(post_device_binding(k, "DEMO-PDD").ok());
    const auto bindings = get_device_bindings(k);
    ASSERT_TRUE(bindings.ok()) << bindings.error();
    ASSERT_EQ((*bindings)["items"].size(), 2u);
    EXPECT_EQ((*bindings)["items"][0]["status"], "ACTIVE");

    const auto claimed = post_task_claim(k);
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    // There are two layers: the result says whether the call worked, and the optional inside it
    // whether there was a task. Hence the double star to reach the task itself.
    ASSERT_TRUE(claimed->has_value());
    const std::string task_id = (**claimed)["taskId"].get<std::string>();
    EXPECT_EQ((**claimed)["attemptNo"], 1);

    const auto listed = get_device_tasks(k, 1, 20, "", "", "");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ((*listed)["activeTasks"].size(), 1u);
    EXPECT_EQ((*listed)["activeTasks"][0]["taskId"], task_id);

    // A cancel request reaches the worker in the answer to a heartbeat: the same call gives
    // CONTINUE before the request and CANCEL after it.
    auto beat = post_task_heartbeat(k, task_id, 1, "RUNNING");
    ASSERT_TRUE(beat.ok()) << beat.error();
    EXPECT_EQ((*beat)["nextAction"], "CONTINUE");
    EXPECT_EQ(dev_post(platform_.base_url() + "/dev/tasks/" + task_id + "/request-cancel"), 200);
    beat = post_task_heartbeat(k, task_id, 1, "RUNNING");
    ASSERT_TRUE(beat.ok()) << beat.error();
    EXPECT_EQ((*beat)["nextAction"], "CANCEL");

    const auto report = post_task_report(k, task_id, {{"taskId", task_id}, {"status", "CANCELLED"}});
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_TRUE(report->accepted);
    // No step of the test creates this file; it is the path that has to come back in the list of
    // stored artifacts.
    const auto artifacts = post_task_artifacts(k, task_id, fs::path("/a/events.jsonl"), std::nullopt, {}, "run-1");
    ASSERT_TRUE(artifacts.ok()) << artifacts.error();
    EXPECT_EQ(artifacts->stored, std::vector<std::string>{"/a/events.jsonl"});

    // Claim until the queue is empty: then the platform answers 204.
    for (int i = 0; i < 10; ++i) {
        auto next = post_task_claim(k);
        ASSERT_TRUE(next.ok()) << next.error();
        if (!next->has_value()) break;
        // Reached when this claim brought a task. i runs from 0 to 9, so nine claims may bring
        // one, but the tenth has to find the queue empty.
        ASSERT_LT(i, 9) << "the queue never ran empty";
    }

    // The id comes from the list fetched earlier, before the removal. The count below is from a
    // new fetch and must show one of the two bindings left.
    const auto removed = delete_device_binding(k, (*bindings)["items"][0]["bindingId"].get<std::uint64_t>());
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ((*get_device_bindings(k))["items"].size(), 1u);

    // The desktop update endpoint says there is no update.
    auto client = build_http_client();
    // Goes out with neither headers nor body. The fixture starts dev-platform without
    // --offer-update, so 204 is the expected answer.
    auto update = client->send({"GET", platform_.base_url() + "/api/v1/rpa/desktop/updates?channel=stable&current_version=0.0.2", {}, {}});
    ASSERT_TRUE(std::holds_alternative<http::Response>(update));
    EXPECT_EQ(std::get<http::Response>(update).status, 204);

    // Has to come last, as the calls above need the process. 0 shows that SIGTERM led to a normal
    // exit.
    EXPECT_EQ(platform_.stop(), 0);
}

TEST_F(DevPlatform, SampleTasksSteerTheWorkerAndWhatArrivesIsKept) {
    KeldoConfig k;
    k.apiBase = platform_.base_url();
    const auto bound = post_device_bind(k, "DEMO-TAOBAO", "测试电脑");
    ASSERT_TRUE(bound.ok()) << bound.error();
    k.deviceId = (*bound)["deviceId"].get<std::string>();
    k.deviceToken = (*bound)["deviceToken"].get<std::string>();

    // The shop's tasks come in a fixed round of kinds, named by a word in the product title.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"task_1", ""}, {"task_2", "slow"}, {"task_3", "fail"}, {"task_4", "crash"}};
    std::vector<json::Value> claimed;
    // The order of the list matters: a claim is expected to hand out the tasks by number, task_1
    // first.
    for (const auto& [id, word] : expected) {
        auto next = post_task_claim(k);
        ASSERT_TRUE(next.ok()) << next.error();
        ASSERT_TRUE(next->has_value()) << id;
        const json::Value& task = **next;
        EXPECT_EQ(task["taskId"], id);
        const std::string title = task["product"]["title"].get<std::string>();
        // Tests the title for all three words, not just the expected one. For task_2, slow must be
        // present, and fail and crash absent. For task_1 the empty word equals none of them, so
        // all three must be absent.
        for (const char* w : {"slow", "fail", "crash"})
            EXPECT_EQ(title.find(w) != std::string::npos, word == w) << title;
        claimed.push_back(task);
    }
    // Binding one shop brought four tasks, so the fifth claim finds none. That is a successful
    // call with an empty optional, not an error.
    auto none = post_task_claim(k);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());

    // One more of a chosen kind; an unknown kind is refused.
    const std::string more = platform_.base_url() + "/dev/devices/" + k.deviceId + "/tasks";
    EXPECT_EQ(dev_post(more, R"({"kind":"slow"})"), 200);
    EXPECT_EQ(dev_post(more, R"({"kind":"sideways"})"), 400);
    EXPECT_EQ(dev_post(more, ""), 200);  // no body: the round goes on
    // The chosen slow task was added before the one from the post without a body, so it is claimed
    // first.
    auto extra = post_task_claim(k);
    ASSERT_TRUE(extra.ok() && extra->has_value());
    EXPECT_NE((**extra)["product"]["title"].get<std::string>().find("slow"), std::string::npos);
    extra = post_task_claim(k);
    ASSERT_TRUE(extra.ok() && extra->has_value());
    // The first four tasks completed a round, so the next kind in turn is the plain one, whose
    // title has none of the three words. Had the chosen task used up a turn, this title would
    // contain one. The 6 counts the first four, the chosen one and this one, so the refused post
    // took no number.
    EXPECT_EQ((**extra)["product"]["title"], "演示商品 6") << "a chosen kind leaves the round where it was";

    // Reports, artifacts, cancels and heartbeats are kept, and reports and cancels set the
    // task's status in the list.
    ASSERT_TRUE(post_task_heartbeat(k, "task_1", 1, "RUNNING").ok());
    auto report = post_task_report(k, "task_1", {{"taskId", "task_1"}, {"status", "SUCCESS"}, {"ok", true}});
    ASSERT_TRUE(report.ok()) << report.error();
    // The events path has non-ASCII characters on purpose; it is looked for again in the received
    // body and in the received header.
    const auto art = post_task_artifacts(k, "task_1", fs::path("/a/事件.jsonl"), fs::path("/a/trace.json"),
                                         {fs::path("/a/s/1.png")}, "run-1");
    ASSERT_TRUE(art.ok()) << art.error();
    // Here the device itself cancels, and the status changes directly. The request-cancel route in
    // the test above asks the worker through its heartbeat instead.
    ASSERT_TRUE(post_task_cancel(k, "task_2").ok());

    // A report post refused once: the client sees the failure, the next post is taken.
    EXPECT_EQ(dev_post(platform_.base_url() + "/dev/reports/fail-next", R"({"count":1})"), 200);
    // One value for both posts, so the second is an exact repeat of the refused one.
    const json::Value failed_report = {{"taskId", "task_3"}, {"status", "FAILED"}};
    report = post_task_report(k, "task_3", failed_report);
    ASSERT_FALSE(report.ok());
    // Just the start is compared, up to the point where the text of the platform's answer follows.
    EXPECT_EQ(report.error().rfind("Keldo report HTTP 503 Service Unavailable: ", 0), 0u) << report.error();
    report = post_task_report(k, "task_3", failed_report);
    ASSERT_TRUE(report.ok()) << report.error();

    // The lambda is called on the spot, so that the finished map can be const. It holds the status
    // by task id, and at below throws if a task is missing from the list.
    const auto statuses = [&] {
        std::map<std::string, std::string> out;
        const auto listed = get_device_tasks(k, 1, 50, "", "", "");
        for (const auto& t : (*listed)["items"]) out[t["taskId"].get<std::string>()] = t["status"].get<std::string>();
        return out;
    }();
    EXPECT_EQ(statuses.at("task_1"), "SUCCESS");
    EXPECT_EQ(statuses.at("task_2"), "CANCELLED");
    EXPECT_EQ(statuses.at("task_3"), "FAILED");
    // Claimed, but neither reported nor cancelled, so it is still running.
    EXPECT_EQ(statuses.at("task_4"), "RUNNING");

    const json::Value all = dev_get(platform_.base_url() + "/dev/received");
    // Three posts for two tasks: one for task_1 and two for task_3. The refused one is kept too,
    // with the 503 it was answered with, and the entries are in order of arrival.
    ASSERT_EQ(all["reports"].size(), 3u);
    EXPECT_EQ(all["reports"][0]["httpStatus"], 200);
    EXPECT_EQ(all["reports"][0]["report"]["status"], "SUCCESS");
    EXPECT_EQ(all["reports"][1]["httpStatus"], 503);
    EXPECT_EQ(all["reports"][2]["httpStatus"], 200);
    ASSERT_EQ(all["cancels"].size(), 1u);
    EXPECT_EQ(all["cancels"][0]["taskId"], "task_2");
    ASSERT_EQ(all["heartbeats"].size(), 1u);
    EXPECT_EQ(all["heartbeats"][0]["heartbeat"]["attemptNo"], 1);
    EXPECT_EQ(all["heartbeats"][0]["nextAction"], "CONTINUE");

    // The query narrows the lists to one task, so the two reports of task_3 and the cancel of
    // task_2 drop out.
    const json::Value one = dev_get(platform_.base_url() + "/dev/received?taskId=task_1");
    ASSERT_EQ(one["reports"].size(), 1u);
    EXPECT_TRUE(one["cancels"].empty());
    ASSERT_EQ(one["artifacts"].size(), 1u);
    const json::Value& a = one["artifacts"][0];
    EXPECT_EQ(a["artifacts"]["eventsPath"], "/a/事件.jsonl");
    EXPECT_EQ(a["artifacts"]["screenshotPaths"], json::Value::array({"/a/s/1.png"}));
    EXPECT_EQ(a["artifacts"]["runId"], "run-1");
    // The path travels in a header as well as in the body, and its non-ASCII characters must
    // arrive unchanged both ways.
    EXPECT_EQ(a["headers"]["X-Keldo-Events-Path"], "/a/事件.jsonl");
    EXPECT_EQ(a["headers"]["X-Keldo-Trace-Path"], "/a/trace.json");
    EXPECT_FALSE(a["receivedAt"].get<std::string>().empty());
}

// With an update on offer (what scripts/make-update writes), the endpoint answers the
// release with each package's address on this platform, and serves only those packages.
TEST(DevPlatformUpdates, OffersTheReleaseOfItsFolderAndServesOnlyItsPackages) {
    TempDir dir;
    // The length is given because a plain C string would end at the NUL: 7 bytes for package, 1
    // for the NUL and 5 for bytes make 13. The download below then shows that binary content
    // arrives whole.
    write_file(dir / "ambrel-9.0.0-linux-x86_64.tar.gz", std::string("package\0bytes", 13));
    // The release names its package by file name. In the platform's answer this has to become a
    // url, while version, notes and signature are passed on as they are.
    write_file(dir / "release.json",
               R"({"version":"9.0.0","notes":"新版本","pub_date":"2026-12-01T00:00:00Z","mandatory":true,)"
               R"("platforms":{"linux-x86_64":{"file":"ambrel-9.0.0-linux-x86_64.tar.gz","signature":"c2ln"}}})");
    // Started here and not by the fixture, which gives dev-platform no arguments.
    DevPlatformProcess platform({"--offer-update", dir.path().string()});
    auto client = build_http_client();
    // Throws when there is no response, so callers can use the result directly. Judging the status
    // is left to them, since 204 and 404 are expected answers here.
    const auto get = [&](const std::string& path) {
        auto sent = client->send({"GET", platform.base_url() + path, {}, {}});
        if (!std::holds_alternative<http::Response>(sent)) throw std::runtime_error("GET " + path + " failed");
        return std::get<http::Response>(sent);
    };

    const auto offer = get("/api/v1/rpa/desktop/updates?channel=stable&current_version=0.0.2");
    ASSERT_EQ(offer.status, 200);
    // The mandatory flag of release.json is a JSON boolean but comes back as the text of a
    // response header.
    EXPECT_EQ(offer.header("X-Rpa-Mandatory"), std::optional<std::string_view>("true"));
    const auto release = json::Value::parse(offer.body);
    EXPECT_EQ(release["version"], "9.0.0");
    EXPECT_EQ(release["notes"], "新版本");
    // The address is built on base_url, so a client can fetch the package from the same process,
    // whatever its port.
    EXPECT_EQ(release["platforms"]["linux-x86_64"]["url"],
              platform.base_url() + "/dev/updates/ambrel-9.0.0-linux-x86_64.tar.gz");
    EXPECT_EQ(release["platforms"]["linux-x86_64"]["signature"], "c2ln");

    const auto package = get("/dev/updates/ambrel-9.0.0-linux-x86_64.tar.gz");
    EXPECT_EQ(package.status, 200);
    EXPECT_EQ(package.body, std::string("package\0bytes", 13));
    EXPECT_EQ(get("/dev/updates/release.json").status, 404);  // not a package of the release

    // A folder without a release offers nothing.
    fs::remove(dir / "release.json");
    // The process is still the one that made the offer above, so the platform has to look for
    // release.json on a request and not just when it starts.
    EXPECT_EQ(get("/api/v1/rpa/desktop/updates?channel=stable&current_version=0.0.2").status, 204);
}

}  // namespace
}  // namespace ambrel::testing
