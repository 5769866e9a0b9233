// Report and artifacts calls: bodies, path headers, and their own failure texts.
#include <gtest/gtest.h>

#include "keldo_api/report_calls.h"
#include "keldo_test_support.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the report and artifacts calls against a fake platform and checks three things each time it
// matters: the result or its exact error text, the request that arrived, and the log. A call
// passes through fixed stages: task id check, sending, reading the body, HTTP status, envelope,
// code, data. The error text names the stage that failed. The fixture gives each test its own
// platform, log and configuration, so replies and a changed apiBase do not carry over.
constexpr const char* kResultPath = "/api/v1/rpa/publish-tasks/t1/result";
constexpr const char* kArtifactsPath = "/api/v1/rpa/publish-tasks/t1/artifacts";

// Member order matters: config is built from the address of platform, so platform must be declared
// first.
class ReportCalls : public ::testing::Test {
protected:
    FakePlatform platform;
    CapturedExchangeLog log;
    KeldoConfig config = config_for(platform);
    // The keys are deliberately out of order, also inside z, so that the expected body can show
    // them sorted at both levels. z also shows that nested members of the report are passed on.
    const json::Value report = {{"taskId", "t1"}, {"status", "SUCCEEDED"}, {"attemptNo", 2}, {"z", {{"b", 1}, {"a", 2}}}};
};

TEST_F(ReportCalls, ReportIsSentUnchangedAndAcceptedFalseIsASuccess) {
    // The extra member more is ignored, and accepted is handed to the caller as data, not turned
    // into an error.
    platform.on("POST", kResultPath, Reply::ok(R"({"taskId":"t1","status":"RECEIVED","accepted":false,"more":1})"));
    const auto r = post_task_report(config, "t1", report);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->taskId, "t1");
    EXPECT_EQ(r->status, "RECEIVED");
    EXPECT_FALSE(r->accepted);

    const auto reqs = platform.requests("POST", kResultPath);
    // Exactly one request: a false accepted must not lead to a second post.
    ASSERT_EQ(reqs.size(), 1u);
    const std::string body = R"({"attemptNo":2,"status":"SUCCEEDED","taskId":"t1","z":{"a":2,"b":1}})";
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer kdt_secret-token");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(contains(log.text(), "  request=" + body + "\n  status=200\n"));
}

TEST_F(ReportCalls, ReportFailures) {
    const std::string no_accepted = R"({"code":0,"message":"ok","data":{"taskId":"t1","status":"S"}})";
    const std::string bad_data_with_code = R"({"code":3,"message":"no","data":{}})";
    const std::string data_null = R"({"code":0,"message":"ok","data":null})";
    struct Case {
        Reply reply;
        std::string text;
    };
    // The cases follow the order of the checks. A bad status wins before the body is parsed, so
    // oops is quoted although it is not JSON. Malformed data wins over code 3, which is reported
    // only when the data can be read. A null data is an error only once the code is 0.
    const std::vector<Case> cases = {
        {Reply::json(500, "oops"), "Keldo report HTTP 500 Internal Server Error: oops"},
        {Reply::json(409, "dup"), "Keldo report HTTP 409 Conflict: dup"},
        {Reply::json(200, no_accepted),
         "Keldo JSON parse failed: missing field `accepted` at line 1 column 60; body=" + no_accepted},
        {Reply::json(200, bad_data_with_code),
         "Keldo JSON parse failed: missing field `taskId` at line 1 column 34; body=" + bad_data_with_code},
        {Reply::api_error(3, "REPORT_REJECTED"), "Keldo API 3: REPORT_REJECTED"},
        {Reply::json(200, data_null), "Keldo API missing data: " + data_null},
    };
    for (const auto& c : cases) {
        // The loop relies on the newest reply set for a path being the one that answers the next
        // call.
        platform.on("POST", kResultPath, c.reply);
        const auto r = post_task_report(config, "t1", report);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST_F(ReportCalls, ANotModifiedWithALocationIsFinalAndNothingIsPostedAgain) {
    // Following it would hand the report and the bearer token to wherever it points.
    FakePlatform elsewhere;
    platform.on("POST", kResultPath, Reply::json(304, "").header("Location", "/elsewhere"));
    platform.on("POST", "/elsewhere", Reply::ok(R"({"taskId":"t1","status":"RECEIVED","accepted":true})"));
    const auto r = post_task_report(config, "t1", report);
    ASSERT_FALSE(r.ok());
    // The reply has no body, so the text ends right after the colon and space.
    EXPECT_EQ(r.error(), "Keldo report HTTP 304 Not Modified: ");
    // The target exists on the same platform and would answer with a success, so a followed
    // redirect would show both in the result and in this count.
    ASSERT_EQ(platform.requests().size(), 1u);
    EXPECT_EQ(platform.requests()[0].path, kResultPath);

    // This time the target is another server, given as an absolute address.
    platform.on("POST", kResultPath, Reply::json(300, "choose").header("Location", elsewhere.base_url() + "/x"));
    EXPECT_EQ(post_task_report(config, "t1", report).error(), "Keldo report HTTP 300 Multiple Choices: choose");
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(contains(log.text(), "  status=304\n  response=\n"));
}

TEST_F(ReportCalls, TransportFailuresCarryTheirLabels) {
    {
        // Only the wait for headers is short. The text still says 30 seconds after 300 ms, because
        // that number is fixed wording and not the limit in force.
        const ScopedTimeouts short_wait_for_headers(300ms, 30s);
        platform.on("POST", kResultPath, Reply::json(200, "{}").delayed(kNeverInTime));
        platform.on("POST", kArtifactsPath, Reply::json(200, "{}").delayed(kNeverInTime));
        EXPECT_EQ(post_task_report(config, "t1", report).error(), "Keldo report request 网络超时: 超过30秒没有响应");
        EXPECT_EQ(post_task_artifacts(config, "t1", {}, {}, {}, {}).error(),
                  "Keldo artifacts request 网络超时: 超过30秒没有响应");
    }
    {
        // The limits are swapped: the headers arrive at once and the body stalls, which changes
        // the label from request to read body.
        const ScopedTimeouts short_wait_for_body(30s, 300ms);
        const Reply stalled = Reply::json(200, R"({"code":0,"message":"ok"})").stalled(kNeverInTime);
        platform.on("POST", kResultPath, stalled);
        platform.on("POST", kArtifactsPath, stalled);
        EXPECT_EQ(post_task_report(config, "t1", report).error(), "Keldo report read body 网络超时: 超过30秒没有响应");
        EXPECT_EQ(post_task_artifacts(config, "t1", {}, {}, {}, {}).error(),
                  "Keldo artifacts read body 网络超时: 超过30秒没有响应");
    }

    // The connection ends after the headers. Only the start of the text is compared, since the
    // rest depends on the transport; rfind with position 0 tests for a prefix.
    platform.on("POST", kResultPath, Reply::json(200, "{}").cut_at(Reply::Cut::AfterHeaders));
    platform.on("POST", kArtifactsPath, Reply::json(200, "{}").cut_at(Reply::Cut::AfterHeaders));
    EXPECT_EQ(post_task_report(config, "t1", report).error().rfind("Keldo report read body failed: ", 0), 0u);
    EXPECT_EQ(post_task_artifacts(config, "t1", {}, {}, {}, {}).error().rfind("Keldo artifacts read body failed: ", 0),
              0u);

    // Nothing listens on this port, so the call fails before any header is received and carries
    // the request label.
    config.apiBase = "http://127.0.0.1:" + std::to_string(unused_port());
    EXPECT_EQ(post_task_report(config, "t1", report).error().rfind("Keldo report request failed: ", 0), 0u);
    EXPECT_EQ(post_task_artifacts(config, "t1", {}, {}, {}, {}).error().rfind("Keldo artifacts request failed: ", 0), 0u);
    // An exchange is logged only after its reply was read whole. None of the eight calls above got
    // that far, even those that had received a status.
    EXPECT_EQ(log.text(), "");
}

TEST_F(ReportCalls, LargeRepliesFailAsBodyReadsAndQuotedBodiesAreCut) {
    // This body never ends, so the call can return only because the reader stops at its size
    // limit.
    platform.on("POST", kResultPath, Reply::json(200, "{").without_end());
    EXPECT_EQ(post_task_report(config, "t1", report).error(), "Keldo report read body failed: reply body exceeds 16 MiB");
    // 20000000 bytes is above 16 MiB, which is 16777216, so a body that would end by itself is
    // refused as well.
    platform.on("POST", kArtifactsPath, Reply::json(200, "x").streamed(20'000'000));
    EXPECT_EQ(post_task_artifacts(config, "t1", {}, {}, {}, {}).error(),
              "Keldo artifacts read body failed: reply body exceeds 16 MiB");
    // This must be checked before the calls below, whose replies are read whole and therefore
    // logged.
    EXPECT_EQ(log.text(), "");

    // One million bytes is under the read limit, so the body is accepted and shortened only where
    // the error quotes it.
    const std::string cut = std::string(8000, 'x') + "…(truncated,1000000 chars)";
    platform.on("POST", kResultPath, Reply::json(409, std::string(1'000'000, 'x')));
    EXPECT_EQ(post_task_report(config, "t1", report).error(), "Keldo report HTTP 409 Conflict: " + cut);
    platform.on("POST", kArtifactsPath, Reply::json(200, std::string(1'000'000, 'x')));
    const std::string parse_error = post_task_artifacts(config, "t1", {}, {}, {}, {}).error();
    // The parser's own wording in the middle is left open; only the label and the quoted body are
    // fixed. The messages print 100 characters to keep a failure readable.
    EXPECT_TRUE(parse_error.starts_with("Keldo JSON parse failed: ")) << parse_error.substr(0, 100);
    EXPECT_TRUE(parse_error.ends_with("; body=" + cut)) << parse_error.substr(0, 100);
}

TEST_F(ReportCalls, ArtifactsWithoutPaths) {
    platform.on("POST", kArtifactsPath, Reply::ok(R"({"taskId":"t1","accepted":true,"stored":[]})"));
    const auto r = post_task_artifacts(config, "t1", std::nullopt, std::nullopt, {}, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->accepted);
    const auto req = platform.requests("POST", kArtifactsPath).at(0);
    // Absent values are written as null and an empty list as [], so the body always has the same
    // five keys, while the matching headers are left out.
    EXPECT_EQ(req.body, R"({"deviceId":"dev_pc1","eventsPath":null,"runId":null,"screenshotPaths":[],"tracePath":null})");
    EXPECT_FALSE(req.header("X-Keldo-Events-Path").has_value());
    EXPECT_FALSE(req.header("X-Keldo-Trace-Path").has_value());
    EXPECT_EQ(req.header("Authorization"), "Bearer kdt_secret-token");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(ReportCalls, ArtifactsPathsGoIntoBodyAndHeadersAsUtf8) {
    platform.on("POST", kArtifactsPath, Reply::ok(R"({"taskId":"t1","accepted":true,"stored":["events","trace"]})"));
    const fs::path events = "/data/任务/events.jsonl", trace = "/data/trace.zip";
    // The screenshots are given as 2 before 1 to show that their order is kept.
    const auto r = post_task_artifacts(config, "t1", events, trace, {"/s/2.png", "/s/1.png"}, "run-7");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stored, (std::vector<std::string>{"events", "trace"}));
    const auto req = platform.requests("POST", kArtifactsPath).at(0);
    EXPECT_EQ(req.body,
              R"({"deviceId":"dev_pc1","eventsPath":"/data/任务/events.jsonl","runId":"run-7",)"
              R"("screenshotPaths":["/s/2.png","/s/1.png"],"tracePath":"/data/trace.zip"})");
    // The header carries the raw UTF-8 bytes of the path, with no percent encoding.
    EXPECT_EQ(req.header("X-Keldo-Events-Path"), "/data/任务/events.jsonl");
    EXPECT_EQ(req.header("X-Keldo-Trace-Path"), "/data/trace.zip");
}

TEST_F(ReportCalls, ArtifactsPathWithALineFeedIsRefusedBeforeSending) {
    // A line feed would end the header line and begin another one, so the call fails with the
    // request label before anything is sent.
    const auto r = post_task_artifacts(config, "t1", fs::path("/data/a\nX-Evil: 1"), std::nullopt, {}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Keldo artifacts request failed: ", 0), 0u) << r.error();
    EXPECT_TRUE(platform.requests().empty());
    EXPECT_EQ(log.text(), "");
}

TEST_F(ReportCalls, BadTaskIdsSendNothing) {
    // The id becomes a segment of the URL path, so dots with a slash, an empty id and a space are
    // refused by both calls.
    for (const char* id : {"../a", "", "a b"}) {
        EXPECT_EQ(post_task_report(config, id, report).error(), "无效的任务编号");
        EXPECT_EQ(post_task_artifacts(config, id, {}, {}, {}, {}).error(), "无效的任务编号");
    }
    EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace ambrel::testing
