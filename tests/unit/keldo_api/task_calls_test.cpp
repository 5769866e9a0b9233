// Task calls: the claim with its own reply handling, the list's query, the bodies of
// delete and heartbeat, and the task-id check.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/json/value.h"
#include "keldo_api/task_calls.h"
#include "keldo_test_support.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

// Covers the calls that claim, list, delete, cancel and keep tasks alive, each against a fake
// platform that records what it received. The claim has its own rules: a 204 or a missing task is
// a success with an empty optional, while null data is an error. The other calls hand back the
// data as JSON, and the list has its own text for a failed connection. The path holds the device
// id that config_for sets by default, so the two must stay equal.
constexpr const char* kClaimPath = "/api/v1/rpa/devices/dev_pc1/tasks/claim";

class TaskCalls : public ::testing::Test {
protected:
    FakePlatform platform;
    CapturedExchangeLog log;
    // Built from the address of platform, which must therefore be declared before it.
    KeldoConfig config = config_for(platform);
};

TEST_F(TaskCalls, ClaimWithoutATask) {
    // Three forms of having no work: no content, a null task and a data object without the member.
    // The 204 has an empty body, which is no envelope, so it must be recognised by its status
    // before parsing.
    const std::vector<Reply> replies = {
        Reply::json(204, ""),
        Reply::ok(R"({"task":null})"),
        Reply::ok("{}"),
    };
    for (const auto& reply : replies) {
        platform.on("POST", kClaimPath, reply);
        const auto r = post_task_claim(config);
        ASSERT_TRUE(r.ok()) << r.error();
        // The outer result is a success; the optional inside it is what is empty.
        EXPECT_FALSE(r->has_value()) << reply.body;
    }
    const auto reqs = platform.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, "{}");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer kdt_secret-token");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The log writes a marker for the 204 in place of an empty reply.
    EXPECT_TRUE(contains(log.text(), "[keldo-http] POST " + platform.base_url() + kClaimPath +
                                         "\n  request={}\n  status=204\n  response=<no content>\n"));
}

TEST_F(TaskCalls, ClaimGivesTheTaskAsSent) {
    // A task may be any JSON value, here an object, a string and a number; the claim does not look
    // into it.
    for (const char* task : {R"({"taskId":"t1","x":[1,2.5]})", R"("just text")", "42"}) {
        platform.on("POST", kClaimPath, Reply::ok(std::string(R"({"task":)") + task + "}"));
        const auto r = post_task_claim(config);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(r->has_value());
        // The first star opens the result, the second the optional. Values are compared, not
        // texts.
        EXPECT_EQ(**r, *json::parse_value(task));
    }
}

TEST_F(TaskCalls, ClaimFailures) {
    const std::string data_null = R"({"code":0,"message":"ok","data":null})";
    const std::string no_message = R"({"code":0,"data":{"task":null}})";
    struct Case {
        Reply reply;
        std::string text;
    };
    // A status outside the known range, 600, gets a placeholder for its reason. Null data fails
    // here although a null task inside data does not. Column 31 is the final brace, where message
    // is known to be missing. The last text is built with the parser itself, so a change of its
    // wording does not break this case.
    const std::vector<Case> cases = {
        {Reply::json(503, "busy"), "Keldo claim HTTP 503 Service Unavailable: busy"},
        {Reply::json(404, "nope"), "Keldo claim HTTP 404 Not Found: nope"},
        {Reply::json(600, "?"), "Keldo claim HTTP 600 <unknown status code>: ?"},
        {Reply::json(200, data_null), "Keldo API missing data: " + data_null},
        {Reply::json(200, no_message),
         "Keldo JSON parse failed: missing field `message` at line 1 column 31; body=" + no_message},
        {Reply::api_error(40101, "DEVICE_TOKEN_INVALID"), "Keldo API 40101: DEVICE_TOKEN_INVALID"},
        {Reply::json(200, "oops"), "Keldo JSON parse failed: " + json::parse_value("oops").error() + "; body=oops"},
    };
    for (const auto& c : cases) {
        platform.on("POST", kClaimPath, c.reply);
        const auto r = post_task_claim(config);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
    // Failed statuses are logged too, because their replies were read whole.
    EXPECT_TRUE(contains(log.text(), "  status=503\n  response=busy\n"));
}

TEST_F(TaskCalls, ClaimTransportFailuresHaveTheirOwnTexts) {
    {
        // The fake reply is held back for two minutes, so only the 300 ms limit on headers can end
        // the call. The 30 in the text is fixed wording.
        const ScopedTimeouts short_wait_for_headers(300ms, 30s);
        platform.on("POST", kClaimPath, Reply::json(200, "{}").delayed(kNeverInTime));
        EXPECT_EQ(post_task_claim(config).error(), "Keldo claim request 网络超时: 超过30秒没有响应");
    }
    {
        // Here the headers arrive in time and only the body stalls.
        const ScopedTimeouts short_wait_for_body(30s, 300ms);
        platform.on("POST", kClaimPath, Reply::json(200, R"({"code":0,"message":"ok"})").stalled(kNeverInTime));
        EXPECT_EQ(post_task_claim(config).error(), "Keldo claim read body 网络超时: 超过30秒没有响应");
    }

    platform.on("POST", kClaimPath, Reply::json(200, R"({"code":0,"message":"ok"})").cut_at(Reply::Cut::AfterHeaders));
    EXPECT_EQ(post_task_claim(config).error().rfind("Keldo claim read body failed: ", 0), 0u);

    // The address is changed last because every call after it would miss the platform.
    config.apiBase = "http://127.0.0.1:" + std::to_string(unused_port());
    const auto refused = post_task_claim(config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Keldo claim request failed: ", 0), 0u) << refused.error();
    // The text must stay on one line, unlike that of the list call, which spreads the same failure
    // over three.
    EXPECT_EQ(refused.error().find('\n'), std::string::npos);
    // None of these replies was read to its end, so nothing was logged.
    EXPECT_EQ(log.text(), "");
}

TEST_F(TaskCalls, ClaimOfALargeReply) {
    platform.on("POST", kClaimPath, Reply::json(200, "[").without_end());
    EXPECT_EQ(post_task_claim(config).error(), "Keldo claim read body failed: reply body exceeds 16 MiB");

    const std::string long_message(20'000, 'm');
    // The body has 20035 characters: 21 before the message, 20000 in it and 14 after. It is all
    // ASCII, so cutting at 8000 code points equals substr by bytes, and the note must name 20035.
    const std::string body = R"({"code":0,"message":")" + long_message + R"(","data":null})";
    platform.on("POST", kClaimPath, Reply::json(200, body));
    EXPECT_EQ(post_task_claim(config).error(),
              "Keldo API missing data: " + body.substr(0, 8000) + "…(truncated," + std::to_string(body.size()) + " chars)");
    // The same body under a failed status shows that both error paths cut alike.
    platform.on("POST", kClaimPath, Reply::json(503, body));
    EXPECT_EQ(post_task_claim(config).error(), "Keldo claim HTTP 503 Service Unavailable: " + body.substr(0, 8000) +
                                                   "…(truncated," + std::to_string(body.size()) + " chars)");
}

TEST_F(TaskCalls, ListSendsAllFiveQueryPairsEncodedAndLogsThemPlain) {
    const std::string path = "/api/v1/rpa/devices/dev_pc1/tasks";
    platform.on("GET", path, Reply::ok(R"({"items":[],"activeTasks":[]})"));
    ASSERT_TRUE(get_device_tasks(config, 1, 20, "", "", "").ok());
    // 4294967295 is the largest 32-bit unsigned value and must not turn negative. Page 0 is passed
    // on without correction.
    ASSERT_TRUE(get_device_tasks(config, 0, 4294967295u, "RUNNING", "taobao", "小 店&x").ok());
    const auto reqs = platform.requests("GET", path);
    ASSERT_EQ(reqs.size(), 2u);
    // Empty filters are still sent as names with no value, so the query always has five pairs in a
    // fixed order.
    EXPECT_EQ(reqs[0].query, "page=1&pageSize=20&status=&appId=&sellerNick=");
    // In the query a space becomes a plus, the ampersand %26, and each Chinese character three
    // escaped bytes. Unescaped, the ampersand would start a sixth pair.
    EXPECT_EQ(reqs[1].query, "page=0&pageSize=4294967295&status=RUNNING&appId=taobao&sellerNick=%E5%B0%8F+%E5%BA%97%26x");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer kdt_secret-token");
    EXPECT_TRUE(contains(log.text(), "[keldo-http] GET " + platform.base_url() + path +
                                         "?page=0&pageSize=4294967295&status=RUNNING&appId=taobao&sellerNick=小 店&x\n"
                                         "  request=\n"));

    // A failed send names the URL without the query.
    config.apiBase = "http://127.0.0.1:" + std::to_string(unused_port());
    EXPECT_EQ(get_device_tasks(config, 1, 20, "", "", "").error(),
              "当前连接克尔多服务失败\n" + config.apiBase + path + "\n无法建立连接");
}

TEST_F(TaskCalls, DeleteAndHeartbeatBodies) {
    platform.on("POST", "/api/v1/rpa/devices/dev_pc1/tasks/delete", Reply::ok(R"({"deleted":2})"));
    // The id shows that digits, capitals, a hyphen and an underscore pass the check.
    platform.on("POST", "/api/v1/rpa/publish-tasks/t-9_Z/heartbeat", Reply::ok(R"({"nextAction":"CANCEL"})"));
    // Null data is a valid answer to a cancel and comes back as a JSON null, while the claim
    // reports it as missing.
    platform.on("POST", "/api/v1/rpa/publish-tasks/t1/cancel", Reply::ok("null"));

    EXPECT_EQ(*post_tasks_delete(config, {"t2", "t1"}, "taobao", "s"), json::Value({{"deleted", 2}}));
    // The heartbeat puts the current time into its body, so the clock is pinned before that call.
    clock::ScopedSource fixed([] { return clock::TimePoint(std::chrono::seconds(1709251199)); });
    EXPECT_EQ(*post_task_heartbeat(config, "t-9_Z", -3, "RUNNING"), json::Value({{"nextAction", "CANCEL"}}));
    EXPECT_EQ(*post_task_cancel(config, "t1"), json::Value(nullptr));

    const auto reqs = platform.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The ids keep the order of the caller, t2 before t1; only the keys are sorted.
    EXPECT_EQ(reqs[0].body, R"({"appId":"taobao","sellerNick":"s","taskIds":["t2","t1"]})");
    // The one status argument fills both currentStep and status, progress is 0 without being
    // passed in, and the negative attempt number goes out as given.
    EXPECT_EQ(reqs[1].body,
              R"({"attemptNo":-3,"clientTime":"2024-02-29T23:59:59.000Z","currentStep":"RUNNING","progress":0,"status":"RUNNING"})");
    EXPECT_EQ(reqs[2].body, "{}");
    for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer kdt_secret-token");
}

TEST_F(TaskCalls, BadTaskIdsSendNothing) {
    // A slash would add a path segment and a question mark would begin the query, so such an id
    // could reach a different address.
    for (const char* id : {"", "a/b", "../x", "t 1", "t?x"}) {
        EXPECT_EQ(post_task_cancel(config, id).error(), "无效的任务编号") << id;
        EXPECT_EQ(post_task_heartbeat(config, id, 1, "RUNNING").error(), "无效的任务编号") << id;
    }
    // The check comes before the send and the log entry, so neither shows a trace of the ten
    // calls.
    EXPECT_TRUE(platform.requests().empty());
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace ambrel::testing
