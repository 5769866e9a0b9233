// The transport over real loopback HTTP: URL rule, headers, failure texts and the
// generic reading of the reply envelope.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "core/json/value.h"
#include "core/text.h"
#include "keldo_api/transport.h"
#include "keldo_test_support.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

// Drives the transport against FakePlatform servers on loopback and compares exact texts: the
// result, the requests the server recorded and the captured exchange log. Most reply cases go
// through one fixture helper that scripts an answer for a single route and then posts to it, so a
// reply has to be registered before its request is sent. Later cases leave the fixture to cover
// connection failures, proxies, redirects and the bare HTTP client, whose outcome is either a
// transfer error or a response. kBody lists b before a so that sorting of the keys shows in the
// bytes sent.
const json::Value kBody = {{"b", "2"}, {"a", 1}};

TEST(KeldoUrl, JoinsBaseAndPathWithOneSlash) {
    EXPECT_EQ(keldo_url("https://h.example", "/devices/bind"), "https://h.example/api/v1/rpa/devices/bind");
    EXPECT_EQ(keldo_url("https://h.example///", "/x"), "https://h.example/api/v1/rpa/x");
    EXPECT_EQ(keldo_url("http://h:8/base/", "/x"), "http://h:8/base/api/v1/rpa/x");
    EXPECT_EQ(keldo_url("", "/x"), "/api/v1/rpa/x");
}

// The detail is trimmed before it is judged blank, and trimming includes the full-width space
// U+3000 as well as ASCII whitespace. A blank detail drops its line break too, so the text never
// ends in an empty third line.
TEST(ConnectionFailureText, ThreeLinesOrTwoWhenTheDetailIsBlank) {
    EXPECT_EQ(connection_failure_text("http://u", "  boom\n"), "当前连接克尔多服务失败\nhttp://u\nboom");
    EXPECT_EQ(connection_failure_text("http://u", " \t\u3000\n"), "当前连接克尔多服务失败\nhttp://u");
    EXPECT_EQ(connection_failure_text("http://u", ""), "当前连接克尔多服务失败\nhttp://u");
}

// 600 lies outside the usual status classes and 299 inside one, yet both get the same placeholder:
// what counts is whether a standard phrase exists, not the range.
TEST(StatusWithReason, StandardPhraseOrUnknown) {
    EXPECT_EQ(http::status_with_reason(404), "404 Not Found");
    EXPECT_EQ(http::status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(http::status_with_reason(600), "600 <unknown status code>");
    EXPECT_EQ(http::status_with_reason(299), "299 <unknown status code>");
}

// Encoding works on UTF-8 bytes, so one Chinese character becomes three escapes, in upper-case
// hex. A space turns into a plus sign, and the tilde is escaped although URL encoders commonly
// leave it alone.
TEST(FormUrlencode, KeepsTheUnreservedSetAndEncodesEveryOtherByte) {
    EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
    EXPECT_EQ(form_urlencode("a b&c=d/e~"), "a+b%26c%3Dd%2Fe%7E");
    EXPECT_EQ(form_urlencode("小"), "%E5%B0%8F");
    EXPECT_EQ(form_urlencode(""), "");
}

// The member order matters: config and url are built from platform, so platform must be declared,
// and thereby constructed, before them.
class GenericReply : public ::testing::Test {
protected:
    FakePlatform platform;
    CapturedExchangeLog log;
    KeldoConfig config = config_for(platform);
    std::string url = platform.base_url() + "/api/v1/rpa/x";

    // Every call registers its reply for the same method and path again, so the case tables depend
    // on the newest registration being the one that answers. The result is what
    // post_json_authorized makes of that reply.
    Result<json::Value> post(const Reply& reply) {
        platform.on("POST", "/api/v1/rpa/x", reply);
        return post_json_authorized(config, "/x", kBody);
    }
};

// The table follows the order in which a reply is judged. 502 and 503 read as a failed connection
// and show only the status; the other failing statuses quote the body; a 2xx body must parse as
// JSON; and the envelope must then carry the integer code 0.
TEST_F(GenericReply, FailedStatusesAndEnvelopes) {
    // The parser's own wording is fetched at run time, so these cases pin how the transport wraps
    // the text and not how the parser phrases it.
    const std::string parse_error_of_html = json::parse_value("<html>").error();
    const std::string parse_error_of_empty = json::parse_value("").error();
    struct Case {
        Reply reply;
        std::string text;
    };
    // A code that is not an integer in range is reported as -1: the string "0", the float 0.0, a
    // missing code, and 9223372036854775808, which is one above the largest signed 64-bit value. A
    // missing or non-string message becomes the word error, independently of the code, so code 7
    // with message 5 gives "Keldo API 7: error". Arrays, strings and null have neither field and
    // get both fallbacks.
    const std::vector<Case> cases = {
        {Reply::json(503, "down"), "当前连接克尔多服务失败\n" + url + "\nHTTP 503"},
        {Reply::json(502, "<html>bad gateway</html>"), "当前连接克尔多服务失败\n" + url + "\nHTTP 502"},
        {Reply::json(404, "no such page"), "Keldo HTTP 404 Not Found: no such page"},
        {Reply::json(600, "odd"), "Keldo HTTP 600 <unknown status code>: odd"},
        {Reply::json(401, R"({"code":40101,"message":"DEVICE_TOKEN_INVALID"})"),
         R"(Keldo HTTP 401 Unauthorized: {"code":40101,"message":"DEVICE_TOKEN_INVALID"})"},
        {Reply::json(200, "<html>"), "Keldo JSON parse failed: " + parse_error_of_html + "; body=<html>"},
        {Reply::json(204, ""), "Keldo JSON parse failed: " + parse_error_of_empty + "; body="},
        {Reply::json(200, R"({"code":"0","message":"m","data":1})"), "Keldo API -1: m"},
        {Reply::json(200, R"({"code":0.0,"message":"m","data":1})"), "Keldo API -1: m"},
        {Reply::json(200, R"({"code":9223372036854775808,"message":"m"})"), "Keldo API -1: m"},
        {Reply::json(200, R"({"message":"m"})"), "Keldo API -1: m"},
        {Reply::json(200, R"([0,"m"])"), "Keldo API -1: error"},
        {Reply::json(200, R"("text")"), "Keldo API -1: error"},
        {Reply::json(200, "null"), "Keldo API -1: error"},
        {Reply::json(200, R"({"code":7,"message":5})"), "Keldo API 7: error"},
        {Reply::json(200, R"({"code":-3,"message":"DEVICE_TOKEN_INVALID token expired"})"),
         "Keldo API -3: DEVICE_TOKEN_INVALID token expired"},
    };
    for (const auto& c : cases) {
        const auto r = post(c.reply);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
    // Every one of these replies had its body read, so every one was logged.
    const std::string logged = log.text();
    // The error text for 502 and 503 leaves the body out, so the log is where it can still be
    // read.
    EXPECT_TRUE(contains(logged, "  status=503\n  response=down\n"));
    EXPECT_TRUE(contains(logged, "  status=502\n  response=<html>bad gateway</html>\n"));
    EXPECT_TRUE(contains(logged, "  status=404\n  response=no such page\n"));
}

TEST_F(GenericReply, CodeZeroGivesTheDataOrNull) {
    // With code 0 the message is not looked at: it may be absent or null. Missing data and data
    // given as null both come out as a JSON null, so a caller cannot tell them apart, and unknown
    // fields are ignored.
    const std::vector<std::pair<std::string, json::Value>> cases = {
        {R"({"code":0,"message":"ok","data":{"z":1,"a":[true]}})", {{"a", {true}}, {"z", 1}}},
        {R"({"code":0,"message":"ok"})", nullptr},
        {R"({"code":0,"data":null})", nullptr},
        {R"({"code":0,"message":null,"data":"d","extra":1})", "d"},
    };
    for (const auto& [body, data] : cases) {
        const auto r = post(Reply::json(200, body));
        ASSERT_TRUE(r.ok()) << body << ": " << r.error();
        EXPECT_EQ(*r, data) << body;
    }
}

TEST_F(GenericReply, SendsCompactSortedBodyWithTheBearerToken) {
    // Reply::ok takes the text of the data alone and supplies the successful envelope around it.
    ASSERT_TRUE(post(Reply::ok("null")).ok());
    auto reqs = platform.requests("POST", "/api/v1/rpa/x");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"a":1,"b":"2"})");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer kdt_secret-token");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // URL, request body and status follow one another directly in the log entry, with no header
    // line, and so no token, between them.
    EXPECT_TRUE(contains(log.text(), "[keldo-http] POST " + url + "\n  request={\"a\":1,\"b\":\"2\"}\n  status=200\n"));

    // Without authorisation there is no Authorization header at all.
    ASSERT_TRUE(post_json_unauthorized(config.apiBase, "/x", kBody).ok());
    reqs = platform.requests("POST", "/api/v1/rpa/x");
    // The server keeps its record across calls, so the second request to this route is found at
    // index 1.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[1].header("Authorization").has_value());

    // An empty token still sends the word Bearer.
    config.deviceToken.clear();
    ASSERT_TRUE(post_json_authorized(config, "/x", kBody).ok());
    const auto auth = platform.requests().back().header("Authorization");
    ASSERT_TRUE(auth.has_value());
    // The value is built from Bearer, a space and the token, and a trailing space may or may not
    // survive the trip as a header. Trimming accepts both.
    EXPECT_EQ(text::trim(*auth), "Bearer");
}

TEST_F(GenericReply, GetAndDeleteSendNoBodyAndLogAnEmptyRequest) {
    platform.on("GET", "/api/v1/rpa/g", Reply::ok("[1]"));
    platform.on("DELETE", "/api/v1/rpa/d", Reply::ok("{}"));
    EXPECT_EQ(*send_authorized_without_body(config, "GET", "/g"), json::Value::array({1}));
    EXPECT_EQ(*send_authorized_without_body(config, "DELETE", "/d"), json::Value::object());
    // This list covers all routes in order of arrival, so index 1 is the DELETE.
    const auto reqs = platform.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "DELETE");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer kdt_secret-token");
    EXPECT_TRUE(contains(log.text(), "[keldo-http] GET " + platform.base_url() + "/api/v1/rpa/g\n  request=\n  status=200\n"));
    EXPECT_TRUE(contains(log.text(), "[keldo-http] DELETE " + platform.base_url() + "/api/v1/rpa/d\n  request=\n"));
}

TEST_F(GenericReply, FailuresWithoutAReadableReplyAreWrappedAndNotLogged) {
    // The limits come last and have defaults so that a row names one only to shorten it. The body
    // limit follows the headers limit, which is why the stalled row has to spell out 30s before
    // its own 300ms.
    struct Case {
        Reply reply;
        std::string last_line;  // empty: the client's own text, not checked word for word
        std::chrono::milliseconds headers_limit = 30s, body_limit = 30s;
    };
    // The rows fail at successive points: no headers in time, headers but a stalled body, a
    // connection cut after the headers, and one cut before them. The time-out texts speak of 30
    // seconds even though the row waits 300 ms, because the number belongs to the fixed text and
    // is not taken from the limit in force.
    const std::vector<Case> cases = {
        {Reply::json(200, "{}").delayed(kNeverInTime), "网络超时（超过30秒没有响应）", 300ms},
        {Reply::json(200, R"({"code":0,"message":"ok"})").stalled(kNeverInTime),
         "Keldo read body 网络超时: 超过30秒没有响应", 30s, 300ms},
        {Reply::json(200, R"({"code":0,"message":"ok"})").cut_at(Reply::Cut::AfterHeaders),
         "Keldo read body failed: "},
        {Reply::json(200, "{}").cut_at(Reply::Cut::BeforeHeaders), ""},
    };
    for (const auto& c : cases) {
        // The shortened limits live for one iteration, so a row that needs the full 30 seconds is
        // not cut off by its predecessor's 300 ms.
        const ScopedTimeouts limits(c.headers_limit, c.body_limit);
        const auto r = post(c.reply);
        ASSERT_FALSE(r.ok());
        const std::string head = "当前连接克尔多服务失败\n" + url + "\n";
        ASSERT_EQ(r.error().rfind(head, 0), 0u) << r.error();
        const std::string last = r.error().substr(head.size());
        EXPECT_FALSE(last.empty()) << r.error();
        // The client's own description has to fit on one line, otherwise the three-line shape of
        // the failure text is lost.
        EXPECT_EQ(last.find('\n'), std::string::npos) << r.error();
        if (!c.last_line.empty()) {
            // Only the start is compared, since the client's own detail may follow "Keldo read
            // body failed: ".
            EXPECT_EQ(last.rfind(c.last_line, 0), 0u) << r.error();
        } else {
            // A connection dropped before the headers must not be reported as a time-out.
            EXPECT_FALSE(contains(last, "网络超时")) << r.error();
        }
    }
    // One request per case: a failed exchange is not sent a second time, which matters for a POST.
    EXPECT_EQ(platform.requests().size(), cases.size());
    EXPECT_EQ(log.text(), "");
}

TEST_F(GenericReply, ABodyOverTheCapIsAFailedBodyReadAndNotLogged) {
    // 50 MB, sent piece by piece with its length announced.
    const auto r = post(Reply::json(200, R"({"code":0,"message":"ok","data":")").streamed(50'000'000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "当前连接克尔多服务失败\n" + url + "\nKeldo read body failed: reply body exceeds 16 MiB");
    EXPECT_EQ(log.text(), "");

    // Exactly at the cap is still a reply.
    const std::string at_cap = R"({"code":0,"message":"ok","data":null})" + std::string(http::kMaxReplyBodyBytes - 37, ' ');
    ASSERT_EQ(at_cap.size(), http::kMaxReplyBodyBytes);
    const auto whole = post(Reply::json(200, at_cap));
    // The error is shortened because it could quote thousands of characters of the padded body.
    ASSERT_TRUE(whole.ok()) << whole.error().substr(0, 200);
    EXPECT_EQ(*whole, nullptr);
}

TEST_F(GenericReply, AQuotedBodyIsCutAsTheLogCutsIt) {
    const std::string page(1'000'000, 'x');
    const std::string brackets(1'000'000, '[');
    // The mark gives the length of the whole body, not of the part removed: 8000 characters are
    // shown, and the count still says 1000000.
    const std::string mark = "…(truncated,1000000 chars)";
    auto r = post(Reply::json(404, page));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Keldo HTTP 404 Not Found: " + std::string(8000, 'x') + mark);

    r = post(Reply::json(200, brackets));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Keldo JSON parse failed: " + json::parse_value(brackets).error() + "; body=" +
                             std::string(8000, '[') + mark);

    // Up to 8000 code points the body is quoted whole.
    const std::string chinese = std::string("\"") + [] {
        std::string t;
        for (int i = 0; i < 7998; ++i) t += "汉";
        return t;
    }() + "\"";
    r = post(Reply::json(200, chinese));
    ASSERT_FALSE(r.ok());
    // The quoted text is a valid JSON string, so it parses and then fails as an envelope, which
    // does not quote the body. The same body is sent again with status 418 to see it quoted whole.
    EXPECT_EQ(r.error(), "Keldo API -1: error");
    r = post(Reply::json(418, chinese));
    EXPECT_EQ(r.error(), "Keldo HTTP 418 I'm a teapot: " + chinese);
}

TEST(Transport, RefusedConnectionAndBadBase) {
    CapturedExchangeLog log;
    KeldoConfig k;
    k.apiBase = "http://127.0.0.1:" + std::to_string(unused_port());
    auto r = post_json_unauthorized(k.apiBase, "/devices/bind", kBody);
    ASSERT_FALSE(r.ok());
    // A refused connection has a fixed last line of its own, so here the whole text is compared.
    EXPECT_EQ(r.error(), "当前连接克尔多服务失败\n" + k.apiBase + "/api/v1/rpa/devices/bind\n无法建立连接");

    r = send_authorized_without_body(k, "GET", "/g");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "当前连接克尔多服务失败\n" + k.apiBase + "/api/v1/rpa/g\n无法建立连接");

    // An empty base still makes a URL text; the send fails on it.
    r = post_json_unauthorized("", "/devices/bind", kBody);
    ASSERT_FALSE(r.ok());
    // What follows the URL is the client's own wording for an unusable address, so the check stops
    // at the URL.
    EXPECT_EQ(r.error().rfind("当前连接克尔多服务失败\n/api/v1/rpa/devices/bind", 0), 0u) << r.error();
    EXPECT_EQ(log.text(), "");
}

TEST(Transport, IgnoresEveryProxySetting) {
    FakePlatform platform, proxy;
    platform.on("POST", "/api/v1/rpa/x", Reply::ok("1"));
    const std::string proxy_url = proxy.base_url();
    // Both spellings are set because programs differ in which they read. The NO_PROXY pair is
    // removed so that an exemption for loopback inherited from the environment cannot make the
    // test pass while proxies are in use.
    ScopedEnv e1("http_proxy", proxy_url), e2("HTTP_PROXY", proxy_url), e3("ALL_PROXY", proxy_url),
        e4("all_proxy", proxy_url), e5("NO_PROXY", std::nullopt), e6("no_proxy", std::nullopt);
    const auto r = post_json_unauthorized(platform.base_url(), "/x", kBody);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(platform.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(Transport, RedirectsAreFollowedButTheTokenStaysWithItsHost) {
    FakePlatform first, other;
    const KeldoConfig config = config_for(first);
    // Relative Location values stay on the first server, and absolute ones lead to the second or
    // back again. The loop route points to itself, so only the redirect limit can end it.
    first.on("GET", "/api/v1/rpa/same", Reply::json(307, "").header("Location", "/api/v1/rpa/here"));
    first.on("GET", "/api/v1/rpa/here", Reply::ok("\"same host\""));
    first.on("GET", "/api/v1/rpa/away",
             Reply::json(302, "").header("Location", other.base_url() + "/api/v1/rpa/there"));
    other.on("GET", "/api/v1/rpa/there", Reply::ok("\"other host\""));
    first.on("GET", "/api/v1/rpa/loop", Reply::json(302, "").header("Location", "/api/v1/rpa/loop"));
    first.on("GET", "/api/v1/rpa/away-and-back",
             Reply::json(302, "").header("Location", other.base_url() + "/api/v1/rpa/bounce"));
    other.on("GET", "/api/v1/rpa/bounce", Reply::json(307, "").header("Location", first.base_url() + "/api/v1/rpa/back"));
    first.on("GET", "/api/v1/rpa/back", Reply::ok("\"back\""));

    EXPECT_EQ(*send_authorized_without_body(config, "GET", "/same"), "same host");
    EXPECT_EQ(first.requests("GET", "/api/v1/rpa/here").at(0).header("Authorization"), "Bearer kdt_secret-token");

    EXPECT_EQ(*send_authorized_without_body(config, "GET", "/away"), "other host");
    const auto there = other.requests("GET", "/api/v1/rpa/there");
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].header("Authorization").has_value());

    // Once the chain has left the host, the token does not come back with it.
    EXPECT_EQ(*send_authorized_without_body(config, "GET", "/away-and-back"), "back");
    EXPECT_FALSE(first.requests("GET", "/api/v1/rpa/back").at(0).header("Authorization").has_value());

    const auto r = send_authorized_without_body(config, "GET", "/loop");
    ASSERT_FALSE(r.ok());
    // The eleventh answer is again a redirect, and it is not followed because ten have been used
    // up.
    EXPECT_EQ(first.requests("GET", "/api/v1/rpa/loop").size(), 11u);  // the first and ten redirects
}

TEST(Transport, OnlyTheFiveRedirectStatusesAreFollowed) {
    FakePlatform platform;
    CapturedExchangeLog log;
    const KeldoConfig config = config_for(platform);
    // The two answers on one path differ by method, so the returned data itself tells how the
    // redirect was repeated.
    platform.on("POST", "/api/v1/rpa/moved-to", Reply::ok("\"followed by POST\""));
    platform.on("GET", "/api/v1/rpa/moved-to", Reply::ok("\"followed by GET\""));
    struct Case {
        int status;
        std::string method_after;  // empty: final, not followed
    };
    // The rows that are not followed include neighbours of the five, such as 300, 306 and 309, and
    // the end of the range, 399, so a test for "any 3xx" would fail here.
    const std::vector<Case> cases = {
        {300, ""}, {301, "GET"}, {302, "GET"}, {303, "GET"}, {304, ""},   {305, ""},
        {306, ""}, {307, "POST"}, {308, "POST"}, {309, ""},  {399, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = "/api/v1/rpa/s" + std::to_string(c.status);
        // Every reply carries a Location, even those expected to be final, so a redirect that is
        // not followed is decided by the status and not by a missing header.
        platform.on("POST", path, Reply::json(c.status, "moved").header("Location", "/api/v1/rpa/moved-to"));
        // The count runs over all routes, so a final status must add exactly one request and a
        // followed one exactly two.
        const std::size_t before = platform.requests().size();
        const auto r = post_json_authorized(config, "/s" + std::to_string(c.status), kBody);
        const auto reqs = platform.requests();
        if (c.method_after.empty()) {
            ASSERT_FALSE(r.ok());
            // 304 carries no body by its nature; the others keep theirs.
            const std::string body = c.status == 304 ? "" : "moved";
            EXPECT_EQ(r.error(), fmt::format("Keldo HTTP {}: {}", http::status_with_reason(c.status), body));
            EXPECT_EQ(reqs.size(), before + 1);
            EXPECT_TRUE(contains(log.text(), fmt::format("  status={}\n  response={}\n", c.status, body)));
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "followed by " + c.method_after);
        ASSERT_EQ(reqs.size(), before + 2);
        const auto& next = reqs.back();
        EXPECT_EQ(next.method, c.method_after);
        // 307 and 308 repeat the request whole; the others ask with GET and no body.
        EXPECT_EQ(next.body, c.method_after == "POST" ? R"({"a":1,"b":"2"})" : "");
        // Content-Type goes together with the body: a request turned into GET must not announce a
        // type for content it no longer has.
        EXPECT_EQ(next.header("Content-Type").has_value(), c.method_after == "POST");
        EXPECT_EQ(next.header("Authorization"), "Bearer kdt_secret-token");  // same host
    }
}

TEST(Transport, AFinalThreeHundredStartsTheBodyClockAtItsHeaders) {
    FakePlatform platform;
    CapturedExchangeLog log;
    // The two limits are far apart on purpose. A 305 is final despite its Location, so its body
    // must fall under the 300 ms body limit; under the headers limit the test would wait 30
    // seconds and the wording of a body read would not appear.
    const ScopedTimeouts limits(30s, 300ms);
    platform.on("POST", "/api/v1/rpa/x",
                Reply::json(305, "half of it").header("Location", "/api/v1/rpa/y").stalled(kNeverInTime));
    const auto r = post_json_authorized(config_for(platform), "/x", kBody);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().ends_with("\nKeldo read body 网络超时: 超过30秒没有响应")) << r.error();
    EXPECT_TRUE(platform.requests("POST", "/api/v1/rpa/y").empty());
}

TEST(HttpClient, RefusesHeaderValuesWithControlCharacters) {
    FakePlatform platform;
    auto client = build_http_client();
    ASSERT_TRUE(client.ok());
    // The value holds a line break followed by what would read as a second header. The client
    // turns the request down before it sends anything, which the empty record of the server
    // confirms.
    const auto sent = client->send({"GET", platform.base_url() + "/", {{"X-A", "one\r\nX-Injected: yes"}}, {}});
    ASSERT_TRUE(std::holds_alternative<http::TransferError>(sent));
    EXPECT_EQ(std::get<http::TransferError>(sent).kind, http::FailureKind::Other);
    EXPECT_TRUE(platform.requests().empty());
}

// The resident-set peak of this process in bytes, after `reset` starts it again from
// the current size (where the kernel allows; otherwise the peak so far).
std::size_t peak_resident_bytes(bool reset = false) {
    // The temporary stream is destroyed at the end of this statement, so the write has reached the
    // kernel before the status is read below.
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    std::string line;
    // The text after the six characters of the label starts with blanks, which stoull skips, and
    // ends in a unit, at which it stops. The figure is in units of 1024 bytes, hence the factor.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    // Where the file or the entry does not exist, both readings are 0 and so is the growth
    // computed from them.
    return 0;
}

TEST(HttpClient, AnEndlessBodyEndsAsAFailedBodyReadAtTheCap) {
    FakePlatform platform;
    platform.on("GET", "/endless", Reply::json(200, "[").without_end());
    auto client = build_http_client();
    ASSERT_TRUE(client.ok());
    // The peak is restarted only after the server and client exist, so their set-up is not counted
    // as growth.
    const std::size_t before = peak_resident_bytes(true);
    const auto sent = client->send({"GET", platform.base_url() + "/endless", {}, {}});
    const std::size_t grown = peak_resident_bytes() - before;
    // The status and headers did arrive, so the outcome is a Response with body_error set and not
    // a TransferError. Callers therefore have to look at body_error before they use the body.
    ASSERT_TRUE(std::holds_alternative<http::Response>(sent));
    const auto& reply = std::get<http::Response>(sent);
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.body_error.has_value());
    EXPECT_EQ(reply.body_error->kind, http::FailureKind::Other);
    EXPECT_EQ(reply.body_error->description, "reply body exceeds 16 MiB");
    EXPECT_LE(reply.body.size(), http::kMaxReplyBodyBytes);
    // The body held, its growth, what the server had in flight and, in a sanitizer build,
    // their shadow: far below the gigabytes an endless read takes before its time-out.
    EXPECT_LT(grown, std::size_t{512} << 20);
}

TEST(HttpClient, GivesStatusHeadersAndBody) {
    FakePlatform platform;
    platform.on("GET", "/u", Reply::json(200, "hello").typed("text/plain").header("X-Rpa-Mandatory", "true"));
    auto client = build_http_client();
    ASSERT_TRUE(client.ok());
    auto sent = client->send({"GET", platform.base_url() + "/u", {}, {}});
    ASSERT_TRUE(std::holds_alternative<http::Response>(sent));
    const auto& reply = std::get<http::Response>(sent);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello");
    EXPECT_FALSE(reply.body_error.has_value());
    // Header names are looked up without regard to case: the server sent X-Rpa-Mandatory.
    EXPECT_EQ(reply.header("x-rpa-mandatory"), "true");
}

}  // namespace
}  // namespace ambrel::testing
