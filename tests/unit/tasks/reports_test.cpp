/*
 * Tests how the outcome of a worker run becomes a report for the platform, and which screenshots
 * are found beside it. build_final_report turns the worker's result object into a report or names
 * the first required member that is missing, while build_crash_report makes one from plain text
 * when there is no result. A fixed clock makes finishedAt predictable, so whole reports can be
 * compared as text. The screenshot tests need no clock and work on real files in a temporary
 * directory.
 */
#include "tasks/reports.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "platform/host_path.h"
#include "test_support.h"

namespace ambrel {
namespace {

using json::Value;

// Only the device id is set, the one configuration value that shows up in the expected reports.
KeldoConfig config() {
    KeldoConfig k;
    k.deviceId = "dev_pc1";
    return k;
}

// 1709251199 seconds after the epoch is 2024-02-29T23:59:59Z, the last second of a leap day, so a
// mistake in the calendar arithmetic would show in finishedAt.
clock::TimePoint fixed_time() { return clock::TimePoint{} + std::chrono::seconds(1709251199); }

// Dereferences the result unchecked, so the text must be valid JSON.
Value parse(const char* text) { return *json::parse_value(text); }

class Reports : public ::testing::Test {
protected:
    // As a member it is in place before the test body runs and goes away with the fixture.
    clock::ScopedSource clock_{&fixed_time};
};

TEST_F(Reports, FinalReportOfASuccessfulRun) {
    // One itemId fills three members: itemId, platformProductId and taobaoItemId. The reportId is
    // built from task id and attempt, here "t1-1-final". The runId is written as null when
    // unknown, while the error members are left out of a successful report.
    const auto r = build_final_report(config(), parse(R"({"taskId":"t1","sellerNick":"安布瑞尔旗舰店","productId":"p1",
        "ok":true,"status":"SUCCESS","attemptNo":1,"rulePack":{"v":2},
        "result":{"itemId":"123","message":"done","step":"PUBLISHED","enrichStatus":"OK"}})"));
    ASSERT_TRUE(r.ok()) << r.error();
    // The whole object, keys in byte order.
    EXPECT_EQ(r->dump(),
              R"({"attemptNo":1,"deviceId":"dev_pc1","enrichStatus":"OK","finishedAt":"2024-02-29T23:59:59.000Z",)"
              R"("itemId":"123","message":"done","ok":true,"phase":"rpa","platformProductId":"123","productId":"p1",)"
              R"("reportId":"t1-1-final","rulePack":{"v":2},"runId":null,"sellerNick":"安布瑞尔旗舰店",)"
              R"("status":"SUCCESS","step":"PUBLISHED","taobaoItemId":"123","taskId":"t1"})");
}

// Only a boolean true counts as ok; otherwise the status becomes errorCode and the message moves
// to errorMessage. An attemptNo that is not a signed 64-bit integer becomes 1: 2.5, "2" and
// 9223372036854775808, one above the maximum. An itemId of the wrong type gives null and blocks
// the fallback to taobaoItemId, as a bad artifacts.runId does for the result's runId. A null phase
// is kept, but a step that is not a string falls back to CHECK_LOGIN.
TEST_F(Reports, FinalReportFields) {
    const struct {
        const char* extra;  // members of w besides taskId, productId and status
        const char* key;
        const char* expected;  // compact JSON of report[key], or "absent"
    } cases[] = {
        {R"("ok":false,"result":{"step":"CHECK_LOGIN"})", "errorMessage", R"("Worker stopped at CHECK_LOGIN with status FAILED")"},
        {R"("ok":false,"result":{})", "errorCode", R"("FAILED")"},
        {R"("ok":false,"result":{"message":"login expired"})", "errorMessage", R"("login expired")"},
        {R"("ok":false,"result":{"message":"login expired"})", "message", "absent"},
        {R"("ok":true,"result":{"message":5})", "message", "absent"},
        {R"("ok":true,"result":{})", "errorCode", "absent"},
        {R"("ok":"true","result":{})", "ok", "false"},
        {R"("result":{})", "ok", "false"},
        {R"("result":{"itemId":123,"taobaoItemId":"456"})", "itemId", "null"},
        {R"("result":{"itemId":123,"taobaoItemId":"456"})", "taobaoItemId", "null"},
        {R"("result":{"taobaoItemId":"456"})", "platformProductId", R"("456")"},
        {R"("result":null)", "step", R"("CHECK_LOGIN")"},
        {R"("result":null)", "phase", R"("rpa")"},
        {R"("result":null)", "itemId", "null"},
        {R"("result":{"phase":null})", "phase", "null"},
        {R"("result":{"step":7})", "step", R"("CHECK_LOGIN")"},
        {R"("attemptNo":2,"result":{})", "reportId", R"("t1-2-final")"},
        {R"("attemptNo":-3,"result":{})", "reportId", R"("t1--3-final")"},
        {R"("attemptNo":2.5,"result":{})", "attemptNo", "1"},
        {R"("attemptNo":"2","result":{})", "reportId", R"("t1-1-final")"},
        {R"("attemptNo":9223372036854775808,"result":{})", "attemptNo", "1"},
        {R"("artifacts":{"runId":7},"result":{"runId":"abc"})", "runId", "null"},
        {R"("artifacts":{"other":1},"result":{"runId":"abc"})", "runId", R"("abc")"},
        {R"("result":{"runId":"abc"})", "runId", R"("abc")"},
        {R"("sellerNick":5,"result":{})", "sellerNick", R"("")"},
        {R"("result":{})", "enrichStatus", "absent"},
        {R"("result":{})", "rulePack", "absent"},
        {R"("result":{"enrichStatus":null})", "enrichStatus", "null"},
    };
    for (const auto& c : cases) {
        // The status is FAILED in each case, even where ok is true, so the table also shows that
        // ok does not follow from the status.
        const std::string w = std::string(R"({"taskId":"t1","productId":"p1","status":"FAILED",)") + c.extra + "}";
        const auto r = build_final_report(config(), parse(w.c_str()));
        ASSERT_TRUE(r.ok()) << w << ": " << r.error();
        const auto it = r->find(c.key);
        // A string value would be dumped with its quotes, so the bare word absent cannot be
        // confused with one, and a member holding null stays distinct from a missing member.
        EXPECT_EQ(it == r->end() ? "absent" : it->dump(), c.expected) << w << " -> " << c.key;
    }
}

// Members are checked in the order taskId, productId, status, result: the second case lacks both
// productId and status, and productId is named. A missing result is refused, although a null one
// is accepted in the test above.
TEST_F(Reports, FinalReportRefusals) {
    const struct {
        const char* w;
        const char* error;
    } cases[] = {
        {R"({"productId":"p","status":"S","result":{}})", "Missing string field `taskId`"},
        {R"({"taskId":"t","result":{}})", "Missing string field `productId`"},
        {R"({"taskId":"t","productId":7,"status":"S","result":{}})", "Missing string field `productId`"},
        {R"({"taskId":"t","productId":"p","result":{}})", "Missing string field `status`"},
        {R"({"taskId":"t","productId":"p","status":"S"})", "workerResult.result is missing"},
        {R"([1])", "Missing string field `taskId`"},
    };
    for (const auto& c : cases) {
        const auto r = build_final_report(config(), parse(c.w));
        ASSERT_FALSE(r.ok()) << c.w;
        EXPECT_EQ(r.error(), c.error) << c.w;
    }
}

// The caller gives no attempt number, so a crash counts as attempt 1. The error text keeps its
// surrounding spaces and line break.
TEST_F(Reports, CrashReport) {
    const auto r = build_crash_report(config(), "t9", "shop", "p9", "  Error: boom\n");
    EXPECT_EQ(r.dump(),
              R"({"attemptNo":1,"deviceId":"dev_pc1","enrichStatus":"SKIPPED","errorCode":"WORKER_CRASH",)"
              R"("errorMessage":"  Error: boom\n","finishedAt":"2024-02-29T23:59:59.000Z","itemId":null,"ok":false,)"
              R"("phase":"rpa","platformProductId":null,"productId":"p9","reportId":"t9-1-final","shopId":"shop",)"
              R"("status":"FAILED","step":"CHECK_LOGIN","taobaoItemId":null,"taskId":"t9"})");
    // Text made up of white space alone counts as empty and gets the default message. U+3000, the
    // wide space of Chinese text, is included in that.
    EXPECT_EQ(build_crash_report(config(), "t", "", "", " \n\t\u3000\n")["errorMessage"],
              "RPA worker exited without KELDO_WORKER_RESULT");
    // Cut at 4000 code points, not bytes.
    std::string long_err;
    for (int i = 0; i < 5000; ++i) long_err += "错";
    const auto cut = build_crash_report(config(), "t", "", "", long_err)["errorMessage"].get<std::string>();
    // Each character takes 3 bytes in UTF-8, so 4000 of them are 12000 bytes. A cut at 4000 bytes
    // would split the 1334th character.
    EXPECT_EQ(cut, long_err.substr(0, 4000 * 3));
}

// Keeps the order of the listing, so callers also check the sorting. The parent check shows that
// paths lead directly into the given directory.
std::vector<std::string> screenshot_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& p : list_screenshots(dir)) {
        EXPECT_EQ(p.parent_path(), dir);
        names.push_back(host_path::display(p.filename()));
    }
    return names;
}

TEST(Screenshots, PicturesByExtensionSortedByPath) {
    testing::TempDir dir;
    // Names that differ in more than case: Windows keeps one file for "b.PNG" and "B.png".
    for (const char* name : {"b.PNG", "a.jpg", "c.gif", "d.jpeg", ".png", "e", "f.JpEg.txt", "Z.png"})
        testing::write_file(dir / name, "x");
    std::filesystem::create_directory(dir / "g.png");  // a directory named like a picture counts
    // The extension is matched without regard to case, yet sorting goes by character code, which
    // puts "Z" before "a". ".png" has no extension by the rules of std::filesystem, and only the
    // last one counts in "f.JpEg.txt".
    EXPECT_EQ(screenshot_names(dir.path()), (std::vector<std::string>{"Z.png", "a.jpg", "b.PNG", "d.jpeg", "g.png"}));
    // A directory that cannot be listed gives an empty list rather than an error.
    EXPECT_TRUE(list_screenshots(dir / "missing").empty());
    EXPECT_TRUE(list_screenshots(dir / "a.jpg").empty());  // a file, not a directory
}

// A name that is not valid Unicode is listed by its extension alone; one whose extension
// is not valid Unicode is passed over, and neither stops the listing.
TEST(Screenshots, NamesThatAreNotValidUnicode) {
    testing::TempDir dir;
#ifdef _WIN32
    AMBREL_SKIP_UNDER_WINE("file names holding an unpaired surrogate");
    // D800 and DC00 are halves of a surrogate pair, and neither is a character alone.
    const std::filesystem::path kept = std::wstring(L"a\xD800.png");
    const std::filesystem::path passed_over = std::wstring(L"b.pn\xDC00");
#else
    // The byte FF does not occur in valid UTF-8.
    const std::filesystem::path kept = "a\xFF.png";
    const std::filesystem::path passed_over = "b.pn\xFF";
#endif
    testing::write_file(dir / kept, "x");
    testing::write_file(dir / passed_over, "x");
    testing::write_file(dir / "c.jpg", "x");
    const auto shots = list_screenshots(dir.path());
    // The original path comes back unchanged, odd character included, so it can still be used to
    // open the file.
    EXPECT_EQ(shots, (std::vector<std::filesystem::path>{dir / kept, dir / "c.jpg"}));
}

}  // namespace
}  // namespace ambrel
