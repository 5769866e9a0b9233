// The exchange log: masking, cutting, the entry form, where the file goes, and appends
// from many threads.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "config/code_root.h"
#include "core/clock.h"
#include "keldo_api/exchange_log.h"
#include "keldo_test_support.h"

namespace ambrel::testing {
namespace {

// Checks the exchange log from its text helpers up to the file on disk. Request and reply texts
// have the values of deviceToken and bindingCode masked and are cut to 8000 code points; the
// finished entry then goes to standard error and, behind a time stamp, to logs/keldo-http.log in
// the first directory that can be written. The directory list is state shared by the whole
// program, so tests that change it put the earlier value back. No test here contacts a server: the
// URLs are only text to be logged.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TruncateForLog, CutsAtEightThousandCodePoints) {
    EXPECT_EQ(truncate_for_log(repeat("a", 8000)), repeat("a", 8000));
    // The note gives the full length, not the number of characters dropped.
    EXPECT_EQ(truncate_for_log(repeat("a", 8001)), repeat("a", 8000) + "…(truncated,8001 chars)");
    EXPECT_EQ(truncate_for_log(repeat("汉", 8000)), repeat("汉", 8000));
    // Each of these characters takes three bytes in UTF-8, so 8000 of them are 24000 bytes. A
    // limit counted in bytes would already cut the text of the line before, and could split a
    // character.
    EXPECT_EQ(truncate_for_log(repeat("汉", 8001)), repeat("汉", 8000) + "…(truncated,8001 chars)");
    EXPECT_EQ(truncate_for_log(""), "");
}

TEST(MaskForLog, MasksTokenAndCodeAtAnyDepth) {
    // The text is valid JSON with a string to mask, so it is parsed and written anew. The next
    // case shows the effect: spaces vanish and bindingCode moves ahead of os, because keys come
    // out in byte order.
    EXPECT_EQ(mask_for_log(R"({"code":0,"data":{"deviceId":"dev_1","deviceToken":"kdt_abc"},"message":"ok"})"),
              R"({"code":0,"data":{"deviceId":"dev_1","deviceToken":"********"},"message":"ok"})");
    EXPECT_EQ(mask_for_log(R"({"os":"windows", "bindingCode" : "ABC-123"})"), R"({"bindingCode":"********","os":"windows"})");
    EXPECT_EQ(mask_for_log(R"([{"x":[{"deviceToken":"t"}]},{"bindingCode":"c"}])"),
              R"([{"x":[{"deviceToken":"********"}]},{"bindingCode":"********"}])");
    // A member of another type keeps its value, and what lies inside it is still searched.
    EXPECT_EQ(mask_for_log(R"({"deviceToken":{"bindingCode":"c","n":1}})"),
              R"({"deviceToken":{"bindingCode":"********","n":1}})");
    // Only string values are masked, so the number 5 stays readable.
    EXPECT_EQ(mask_for_log(R"({"deviceToken":5})"), R"({"deviceToken":5})");
}

TEST(MaskForLog, LeavesOtherTextsUnchanged) {
    // With nothing to mask the text must come back byte for byte. The object with b before a would
    // lose its spaces and change its order if it were written anew, and the last case shows that
    // the name as an array element is not a member.
    for (const char* t : {"", "<html>deviceToken: kdt_x</html>", R"({ "b" : 1, "a" : 2 })", "null", R"(["deviceToken"])"})
        EXPECT_EQ(mask_for_log(t), t);
}

TEST(MaskForLog, MasksTheMembersOfTextsTheReaderRefuses) {
    // Not JSON to the strict reader, yet the secret must not reach the log: the members
    // are found in the text, and everything else is written as it came.
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"code":0,"data":{"deviceId":"dev_1","deviceToken":"kdt_abc","n":1e400},"message":"ok"})",
         R"({"code":0,"data":{"deviceId":"dev_1","deviceToken":"********","n":1e400},"message":"ok"})"},
        {R"({"data":{"deviceToken":"kdt_abc","note":"\ud800"}})", R"({"data":{"deviceToken":"********","note":"\ud800"}})"},
        {bom + R"({"deviceToken" :	"kdt_abc", "bindingCode":"C-1"})", bom + R"({"deviceToken" :	"********", "bindingCode":"********"})"},
        // Escapes in the key and in the value.
        {R"({"device\u0054oken":"kdt_\"abc\\","x":1e400})", R"({"device\u0054oken":"********","x":1e400})"},
        // At any depth, and inside a member of another type.
        {R"([{"x":[{"bindingCode":"c"}]},1e400])", R"([{"x":[{"bindingCode":"********"}]},1e400])"},
        {R"({"deviceToken":{"bindingCode":"c"},"n":1e400})", R"({"deviceToken":{"bindingCode":"********"},"n":1e400})"},
        // A value that is not a JSON text, or a text cut short.
        {R"({"deviceToken":kdt_abc,"n":1})", R"({"deviceToken":"********","n":1})"},
        {R"({"deviceToken": "kdt_abc)", R"({"deviceToken": "********")"},
        // No member: the text is left alone.
        {R"(["deviceToken","kdt_abc",1e400])", R"(["deviceToken","kdt_abc",1e400])"},
        {R"({"deviceToken":null,"n":1e400})", R"({"deviceToken":null,"n":1e400})"},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(mask_for_log(text), masked) << text;
}

TEST(ExchangeLog, NoSecretOfARefusedRequestOrReplyReachesTheLog) {
    CapturedExchangeLog log;
    const std::string bom = "\xEF\xBB\xBF";
    // Three ways for a reply to be refused: a number out of range, a lone surrogate and a leading
    // byte order mark.
    const std::vector<std::string> replies = {
        R"({"code":0,"message":"ok","data":{"deviceId":"dev_9","deviceToken":"kdt_fresh-secret","n":1e400}})",
        R"({"code":0,"message":"ok","data":{"deviceId":"dev_9","deviceToken":"kdt_fresh-secret","x":"\ud800"}})",
        bom + R"({"code":0,"message":"ok","data":{"deviceId":"dev_9","deviceToken":"kdt_fresh-secret"}})",
    };
    ::testing::internal::CaptureStderr();
    for (const auto& reply : replies) log_http_exchange("POST", "http://h/api/v1/rpa/devices/bind", "{}", 200, reply);
    // Here the request is the refused text, so both sides of an exchange are covered.
    log_http_exchange("POST", "http://h/api/v1/rpa/devices/bind",
                      R"({"bindingCode":"CODE-42","deviceName":"\udfff"})", 200, "{}");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Both outputs are searched, since a mask applied to the file alone would still show the
    // values on standard error.
    for (const std::string& written : {log.text(), err}) {
        EXPECT_FALSE(contains(written, "kdt_fresh-secret"));
        EXPECT_FALSE(contains(written, "CODE-42"));
        // These two checks prove that entries were written at all; with an empty log the two
        // searches above would pass for nothing.
        EXPECT_TRUE(contains(written, R"("deviceToken":"********")"));
        EXPECT_TRUE(contains(written, R"(  request={"bindingCode":"********","deviceName":"\udfff"})"));
    }
}

TEST(ExchangeLog, EntryGoesToStandardErrorAndToTheFile) {
    CapturedExchangeLog log;
    // The pinned second is 23:59:59 UTC on a leap day, which makes the stamp of the file entry
    // exact.
    clock::ScopedSource fixed([] { return clock::TimePoint(std::chrono::seconds(1709251199)); });
    ::testing::internal::CaptureStderr();
    log_http_exchange("POST", "http://h/api/v1/rpa/devices/bind", R"({"bindingCode":"C1","os":"windows"})", 200,
                      "line1\nline2");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The line feed inside the reply is written as it came, so this entry spans five lines.
    const std::string entry =
        "[keldo-http] POST http://h/api/v1/rpa/devices/bind\n  request={\"bindingCode\":\"********\",\"os\":\"windows\"}\n"
        "  status=200\n  response=line1\nline2";
    // Standard error gets the entry without the time stamp; the file gets the same text behind it.
    EXPECT_EQ(err, entry + "\n");
    EXPECT_EQ(log.text(), "2024-02-29T23:59:59.000Z " + entry + "\n");

    log_http_exchange("GET", "http://h/x", "", 404, repeat("é", 8001));
    // The file now holds two entries, hence a search instead of a comparison. An empty request
    // still has its line.
    EXPECT_TRUE(contains(log.text(), "  request=\n  status=404\n  response=" + repeat("é", 8000) +
                                         "…(truncated,8001 chars)\n"));
}

TEST(ExchangeLog, FallsBackToTheNextDirectoryAndFinallyToStandardErrorOnly) {
    TempDir blocked, second;
    // A plain file named logs keeps the directory from being created, which makes the first
    // candidate unusable on purpose.
    write_file(blocked / "logs", "a file where the directory should be");
    // The value returned here is the one to restore at the end. The result of the second override
    // is dropped, because it is only this test's own list.
    const auto previous = override_exchange_log_dirs(std::vector<fs::path>{blocked.path(), second.path()});
    log_http_exchange("GET", "http://h/1", "", 200, "one");
    EXPECT_TRUE(contains(read_file(second / "logs" / "keldo-http.log"), "response=one\n"));

    override_exchange_log_dirs(std::vector<fs::path>{blocked.path()});
    ::testing::internal::CaptureStderr();
    log_http_exchange("GET", "http://h/2", "", 200, "two");  // must not fail or throw
    EXPECT_TRUE(contains(::testing::internal::GetCapturedStderr(), "response=two\n"));
    override_exchange_log_dirs(previous);
}

TEST(ExchangeLog, DefaultPlacesAreTheProjectDirectoryThenTheWorkingDirectory) {
    // The support code has an override in force for the whole program, yet the defaults are
    // listed: this function does not report the override.
    const auto dirs = exchange_log_candidates();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], dev_project_root());
    EXPECT_EQ(dirs[1], fs::current_path());
}

TEST(ExchangeLog, ConcurrentEntriesNeverInterleave) {
    CapturedExchangeLog log;
    constexpr int kThreads = 8, kEach = 40;
    // Long replies make an entry far bigger than a short line, so that writes which are not kept
    // together would be likely to show.
    const std::string filler = repeat("x", 3000);
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStderr();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The id, such as 3-17, appears in the URL, the request and the reply, which lets
                // the reader below tell whether four lines belong to one entry.
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                log_http_exchange("POST", "http://h/" + id, "req-" + id, 200, "resp-" + id + filler);
            }
        });
    for (auto& th : threads) th.join();
    (void)::testing::internal::GetCapturedStderr();

    std::istringstream in(log.text());
    // The clock is not pinned here, so the pattern also requires that real times are written with
    // 000 as their milliseconds.
    const std::regex first(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z \[keldo-http\] POST http://h/(\d+-\d+))");
    std::string line;
    int entries = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, first)) << line.substr(0, 80);
        const std::string id = m[1];
        std::string req, status, resp;
        // None of these texts holds a line feed, so an entry is exactly four lines. One stray line
        // would shift all that follow and fail the next header match.
        ASSERT_TRUE(std::getline(in, req) && std::getline(in, status) && std::getline(in, resp));
        EXPECT_EQ(req, "  request=req-" + id);
        EXPECT_EQ(status, "  status=200");
        EXPECT_EQ(resp, "  response=resp-" + id + filler);
        ++entries;
    }
    // 8 threads with 40 entries each must give 320; a lost entry would leave the rest well formed
    // and show only here.
    EXPECT_EQ(entries, kThreads * kEach);
}

}  // namespace
}  // namespace ambrel::testing
