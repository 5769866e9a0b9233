/*
 * Checks the two ends of a task file's life: write_task_inbox fills a claimed task with runtime
 * settings and stores it under tasks/inbox, and read_task_summary takes the ids and the shop name
 * out of a stored file. The summary tests run on files written by hand, while the Inbox fixture
 * gives each test a fresh root directory and an in-memory credential store. Client settings come
 * from data/client-config.json below that same root, so a test that writes this file changes its
 * later calls. Results are values or error texts, and the exact texts are part of what is checked.
 */
#include "tasks/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#endif

#include "platform/host_path.h"
#include "platform/memory_credential_store.h"
#include "test_support.h"

namespace ambrel {
namespace {

// The product's values stand in only when the top-level member is unusable. A null sellerNick
// gives way to the product's "店B", but an empty one is a value and stays "". A productId of the
// wrong type, such as 5, gives way to "p3". With no usable id in either place, or a product that
// is not an object, the id becomes "unknown".
TEST(TaskSummary, ShopAndProductFallBackToTheProduct) {
    const struct {
        const char* file;
        const char* seller;
        const char* product;
    } cases[] = {
        {R"({"taskId":"t1","sellerNick":"店A","productId":"p1"})", "店A", "p1"},
        {R"({"taskId":"t1","sellerNick":null,"product":{"sellerNick":"店B","productId":"p2"}})", "店B", "p2"},
        {R"({"taskId":"t1","sellerNick":"","product":{"sellerNick":"店B"}})", "", "unknown"},
        {R"({"taskId":"t1","productId":5,"product":{"productId":"p3"}})", "", "p3"},
        {R"({"taskId":"t1","product":"x"})", "", "unknown"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        testing::write_file(dir / "t.json", c.file);
        const auto s = read_task_summary(dir / "t.json");
        // Stops here on failure, because the next lines dereference the result.
        ASSERT_TRUE(s.ok()) << c.file << ": " << s.error();
        EXPECT_EQ(s->taskId, "t1");
        EXPECT_EQ(s->sellerNick, c.seller) << c.file;
        EXPECT_EQ(s->productId, c.product) << c.file;
    }
}

// The prefix of each error names the stage that failed: opening, reading, parsing, and last the
// check of the required field, which has no prefix.
TEST(TaskSummary, Failures) {
    testing::TempDir dir;
    const auto open_failed = read_task_summary(dir / "missing.json");
    ASSERT_FALSE(open_failed.ok());
    EXPECT_TRUE(testing::is_system_error(open_failed.error(), "Open task failed: ", "No such file or directory"));
    std::filesystem::create_directory(dir / "a-dir.json");
#ifdef _WIN32
    const char* directory_fails = "Open task failed: ";  // Windows opens no directory as a file
#else
    // Opening a directory for reading succeeds here and the first read is what fails, so the
    // prefix belongs to the read stage.
    const char* directory_fails = "Read task failed: ";
#endif
    EXPECT_TRUE(
        testing::is_system_error(read_task_summary(dir / "a-dir.json").error(), directory_fails, "Is a directory"));
    // A file in a legacy code page (GBK bytes for 店铺).
    testing::write_file(dir / "gbk.json", "{\"taskId\":\"t\",\"sellerNick\":\"\xB5\xEA\xC6\xCC\"}");
    // The byte B5 cannot begin a UTF-8 sequence. The text is refused as a read failure, before the
    // JSON parser sees it.
    EXPECT_EQ(read_task_summary(dir / "gbk.json").error(), "Read task failed: stream did not contain valid UTF-8");
    testing::write_file(dir / "bad.json", "{\"taskId\":\"t\"");
    // The text is 13 bytes long: 1 for the brace, 8 for the quoted key, 1 for the colon and 3 for
    // "t". Column 13 is therefore the last byte before the input ran out.
    EXPECT_EQ(read_task_summary(dir / "bad.json").error(),
              "Parse task JSON failed: EOF while parsing an object at line 1 column 13");
    testing::write_file(dir / "noid.json", R"({"taskId":7})");
    // A number is not turned into the text "7". An id of the wrong type gives the same message as
    // no id at all.
    EXPECT_EQ(read_task_summary(dir / "noid.json").error(), "Missing string field `taskId`");
}

}  // namespace
}  // namespace ambrel

namespace ambrel {
namespace {

namespace fs = std::filesystem;

// Runs write_task_inbox against a temporary root. The credential store is state shared by the
// whole process, so each test installs its own in the constructor and takes it out again in the
// destructor.
class Inbox : public ::testing::Test {
protected:
    Inbox() { set_credential_store(std::make_shared<MemoryCredentialStore>()); }
    ~Inbox() override { set_credential_store(nullptr); }

    // Writes `task` (JSON text) and gives the file's content read back as a value.
    json::Value written(const char* task) {
        // The parse result is dereferenced unchecked, so callers must pass valid JSON text.
        const auto path = write_task_inbox(root_.path(), *json::parse_value(task));
        EXPECT_TRUE(path.ok()) << task << ": " << (path ? "" : path.error());
        // A fatal ASSERT cannot be used in a function that returns a value. The EXPECT above
        // records the failure, and this return keeps the lines below from dereferencing a failed
        // result; the caller then sees a JSON null.
        if (!path) return nullptr;
        EXPECT_EQ(path->parent_path(), root_ / "tasks" / "inbox");
        return *json::parse_value(testing::read_file(*path));
    }

    // The default setting's text keeps its "/" on every host; the parts joined onto it
    // take the host's separator.
    std::string profile(const std::string& app, const std::string& seller) const {
        // Expects the parts in their final form: the application first, then the seller with its
        // special characters already escaped by the caller. Nothing is escaped here.
        return host_path::display(root_ / host_path::from_utf8("data/browser-profiles") / host_path::from_utf8(app) /
                                  host_path::from_utf8(seller));
    }
    std::string artifacts() const { return host_path::display(root_ / "artifacts"); }

    // The test framework builds a new fixture for each test, so files and settings do not carry
    // over from one test to the next.
    testing::TempDir root_;
};

TEST_F(Inbox, EnrichesTheTaskForTheWorker) {
    const auto v = written(R"({"taskId":"t1","appId":"taobao","sellerNick":"安布瑞尔:A/B","product":{"productId":"p1"},
                               "extra":{"z":1,"a":[{"y":2,"b":3}]}})");
    // The shop name is copied into the product unchanged. Only the directory name below is
    // escaped.
    EXPECT_EQ(v["product"], json::parse_value(R"({"productId":"p1","sellerNick":"安布瑞尔:A/B"})").value());
    const json::Value& rt = v["runtime"];
    // The colon becomes %3A and the slash %2F, so a shop name stays a single directory level,
    // while the Chinese characters are kept as they are.
    EXPECT_EQ(rt["browserProfileDir"], profile("taobao", "安布瑞尔%3AA%2FB"));
    EXPECT_EQ(rt["artifactsDir"], artifacts());
    // The default wait is 10 minutes: 10 * 60 * 1000 = 600000.
    EXPECT_EQ(rt["manualReadyTimeoutMs"], 600000);
    EXPECT_EQ(rt["autoOpenWindow"], true);
    EXPECT_EQ(rt["publishUrl"], "https://item.upload.taobao.com/sell/ai/category.htm");
}

// Pins the file byte for byte: an indent of two spaces, sorted keys inside nested objects too, and
// no line break at the end. The number 18446744073709551615 is the largest unsigned 64-bit value
// and would lose digits if it passed through a double.
TEST_F(Inbox, FileFormKeysSortedAtEveryDepthUtf8AsItself) {
    const auto path = write_task_inbox(root_.path(), *json::parse_value(
        R"({"taskId":"t2","sellerNick":"店","appId":"taobao","n":1.5,"big":18446744073709551615,"z":{"b":1,"a":2}})"));
    ASSERT_TRUE(path.ok()) << path.error();
    const std::string text = testing::read_file(*path);
    // The two path texts as JSON strings (a Windows path's backslashes escaped).
    const auto quoted = [](const std::string& dir) { return json::Value(dir).dump(); };
    // Doubled braces are literal braces in a format string, and the two {} take the directory
    // texts, which differ on each run.
    EXPECT_EQ(text, fmt::format("{{\n  \"appId\": \"taobao\",\n  \"big\": 18446744073709551615,\n  \"n\": 1.5,\n"
                                "  \"runtime\": {{\n    \"artifactsDir\": {},\n    \"autoOpenWindow\": true,\n"
                                "    \"browserProfileDir\": {},\n    \"manualReadyTimeoutMs\": 600000,\n"
                                "    \"publishUrl\": \"https://item.upload.taobao.com/sell/ai/category.htm\"\n  }},\n"
                                "  \"sellerNick\": \"店\",\n  \"taskId\": \"t2\",\n  \"z\": {{\n    \"a\": 2,\n    \"b\": 1\n  }}\n}}",
                                quoted(artifacts()), quoted(profile("taobao", "店"))));
}

// The seller part of the profile comes from sellerNick, and from shopId only when sellerNick is
// absent. A sellerNick that is present but null or a number gives "default", even next to a usable
// shopId. An appId that is absent or not a string gives "app". The product receives the top-level
// name only where its own is empty or null: "B" is kept, a product that is plain text is left
// alone, and a missing product is not created.
TEST_F(Inbox, ShopKeyAndProductNameRules) {
    const struct {
        const char* task;
        const char* profile_app;
        const char* profile_seller;
        const char* product;  // the product member after writing, or "" for none
    } cases[] = {
        {R"({"taskId":"t","sellerNick":"A","product":{"sellerNick":"B"}})", "app", "A", R"({"sellerNick":"B"})"},
        {R"({"taskId":"t","sellerNick":"A","product":{"sellerNick":""}})", "app", "A", R"({"sellerNick":"A"})"},
        {R"({"taskId":"t","sellerNick":"A","product":{"sellerNick":null}})", "app", "A", R"({"sellerNick":"A"})"},
        {R"({"taskId":"t","sellerNick":"","product":{"productId":"p"},"appId":"x"})", "x", "", ""},
        {R"({"taskId":"t","sellerNick":"A","product":"p"})", "app", "A", R"("p")"},
        {R"({"taskId":"t","shopId":"s1"})", "app", "s1", ""},
        {R"({"taskId":"t","sellerNick":5,"shopId":"s1"})", "app", "default", ""},
        {R"({"taskId":"t","sellerNick":null,"shopId":"s1"})", "app", "default", ""},
        {R"({"taskId":"t","appId":7})", "app", "default", ""},
    };
    for (const auto& c : cases) {
        const auto path = write_task_inbox(root_.path(), *json::parse_value(c.task));
        // An empty profile_seller in the table marks the case that must be refused: a sellerNick
        // given as "" is an incomplete shop, not a missing one.
        if (std::string(c.profile_seller).empty()) {
            ASSERT_FALSE(path.ok()) << c.task;
            EXPECT_EQ(path.error(), "店铺信息不完整");
            continue;
        }
        ASSERT_TRUE(path.ok()) << c.task << ": " << path.error();
        const auto v = *json::parse_value(testing::read_file(*path));
        EXPECT_EQ(v["runtime"]["browserProfileDir"], profile(c.profile_app, c.profile_seller)) << c.task;
        // Tests the first character, which is the terminating zero when the table expects no
        // product member.
        if (*c.product) EXPECT_EQ(v["product"], *json::parse_value(c.product)) << c.task;
        else EXPECT_FALSE(v.contains("product")) << c.task;
    }
}

// A runtime that is not an object is replaced by a new one. In an object, the task's own
// directories, publishUrl and unknown members survive, but the timeout and the window flag are
// overwritten from the client settings: 5 becomes 600000 and false becomes true.
TEST_F(Inbox, RuntimeOfThePlatform) {
    auto v = written(R"({"taskId":"t","runtime":"fast"})");
    EXPECT_TRUE(v["runtime"].is_object());
    EXPECT_EQ(v["runtime"]["manualReadyTimeoutMs"], 600000);
    v = written(R"({"taskId":"t","runtime":{"browserProfileDir":"/own/dir","artifactsDir":"/own/art",
                   "manualReadyTimeoutMs":5,"autoOpenWindow":false,"publishUrl":"https://p","custom":{"k":1}}})");
    // Compares parsed values, so the spacing and line breaks of this text do not matter.
    EXPECT_EQ(v["runtime"], *json::parse_value(R"({"artifactsDir":"/own/art","autoOpenWindow":true,
        "browserProfileDir":"/own/dir","custom":{"k":1},"manualReadyTimeoutMs":600000,"publishUrl":"https://p"})"));
}

// An empty appId is refused even when the task brings its own browserProfileDir, so the shop check
// does not depend on whether the directory is needed. A JSON null counts as a task without an id,
// while a string or an array is refused as invalid parameters.
TEST_F(Inbox, Refusals) {
    const struct {
        const char* task;
        const char* error;
    } cases[] = {
        {R"({"taskId":"t","appId":"","runtime":{"browserProfileDir":"/own"}})", "店铺信息不完整"},
        {R"({"taskId":"a.b"})", "无效的任务编号"},
        {R"({"taskId":""})", "无效的任务编号"},
        {R"({"appId":"x"})", "Missing string field `taskId`"},
        {R"({"taskId":5})", "Missing string field `taskId`"},
        {R"("t1")", "任务运行参数无效"},
        {R"([{"taskId":"t"}])", "任务运行参数无效"},
        {"null", "Missing string field `taskId`"},
    };
    for (const auto& c : cases) {
        const auto path = write_task_inbox(root_.path(), *json::parse_value(c.task));
        ASSERT_FALSE(path.ok()) << c.task;
        EXPECT_EQ(path.error(), c.error) << c.task;
    }
    // Nothing was written, and no inbox directory was made for a refused id.
    EXPECT_FALSE(fs::exists(root_ / "tasks"));
}

// Settings are read again on each call: the test rewrites client-config.json twice, and the next
// write follows the new content.
TEST_F(Inbox, SettingsOfTheClientApply) {
#ifdef _WIN32
    // Without a drive letter a path is not absolute on Windows, so each host needs its own
    // example.
    const std::string absolute = "C:/abs/profiles";
#else
    const std::string absolute = "/abs/profiles";
#endif
    testing::write_file(root_ / "data" / "client-config.json",
                        json::Value{{"version", 1},
                              {"settings",
                               {{"timeoutMinutes", 30},
                                {"autoOpenWindow", false},
                                {"artifactsDir", "out/a b"},
                                {"browserProfileDir", absolute}}}}
                            .dump());
    auto v = written(R"({"taskId":"t","appId":"pdd","sellerNick":"S"})");
    // The setting is in minutes and the task file in milliseconds: 30 * 60 * 1000 = 1800000.
    EXPECT_EQ(v["runtime"]["manualReadyTimeoutMs"], 1800000);
    EXPECT_EQ(v["runtime"]["autoOpenWindow"], false);
    // A relative setting is resolved against the root, while the absolute profile directory below
    // is taken as it stands. The application and shop parts are appended to it all the same.
    EXPECT_EQ(v["runtime"]["artifactsDir"], host_path::display(root_ / "out/a b"));
    EXPECT_EQ(v["runtime"]["browserProfileDir"], host_path::display(host_path::from_utf8(absolute) / "pdd" / "S"));
    testing::write_file(root_ / "data" / "client-config.json", R"({"version":1,"settings":{"artifactsDir":"a/../b"}})");
    // Any ".." part is refused, even though "a/../b" would still end inside the root.
    EXPECT_EQ(write_task_inbox(root_.path(), *json::parse_value(R"({"taskId":"t"})")).error(), "目录中不能包含 ..");
    testing::write_file(root_ / "data" / "client-config.json", "{");
    // The task is wrong as well, and alone it would give "任务运行参数无效". The settings error comes back
    // instead, which fixes the order: settings are loaded before the task is examined.
    const auto broken = write_task_inbox(root_.path(), *json::parse_value(R"("not even an object")"));
    ASSERT_FALSE(broken.ok());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the parser's own text open.
    EXPECT_EQ(broken.error().rfind("解析 client-config 失败: ", 0), 0u) << broken.error();
}

TEST_F(Inbox, FileSystemFailures) {
    const auto task = *json::parse_value(R"({"taskId":"t"})");
    // A directory takes the place of the file to be written. The inbox itself exists, so the
    // failure belongs to the write step.
    fs::create_directories(root_ / "tasks" / "inbox" / "t.json");
    EXPECT_TRUE(testing::is_system_error(write_task_inbox(root_.path(), task).error(), "Write task inbox failed: ", "Is a directory"));
    fs::remove_all(root_ / "tasks");
    // Now a plain file blocks the parent directory, so creating the inbox fails first, with its
    // own prefix. The directory tree had to be removed before a file could take its name.
    testing::write_file(root_ / "tasks", "a file in the way");
    EXPECT_TRUE(testing::is_system_error(write_task_inbox(root_.path(), task).error(), "Failed to create inbox: ", "Not a directory"));
}

// The system's refusal of a file name beyond its limit.
::testing::AssertionResult is_name_too_long(const std::string& actual, const std::string& prefix) {
    // The whole message must equal one of these texts, prefix included. Which refusal arrives
    // depends on the host, so the list grows on Windows.
    std::vector<std::string> accepted{prefix + "File name too long"};
#ifdef _WIN32
    for (const DWORD code : {ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_NAME})
        accepted.push_back(prefix + win32::error_text(code));
    // wine passes on the refusal of the Linux file system as a missing file.
    if (testing::running_under_wine()) accepted.push_back(prefix + win32::error_text(ERROR_FILE_NOT_FOUND));
#endif
    if (std::find(accepted.begin(), accepted.end(), actual) != accepted.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << actual << "\" is not a refusal of a long name";
}

// The file name "{id}.json" may use the whole name limit of the host (255 bytes; on
// Windows 255 UTF-16 units, the same for the ASCII of a task id); only a name beyond it
// is the system's refusal.
TEST_F(Inbox, TaskIdsUpToTheNameLimitAreWritten) {
    // With ".json" added, 250 characters make a name of exactly 255. Writing through a temporary
    // file whose name is the final one plus a suffix would pass at 240 with a short suffix but
    // fail at 250.
    for (const std::size_t length : {240u, 250u}) {
        // The different last character makes a shortened id visible in the comparisons below.
        const std::string id = std::string(length - 1, 'a') + "z";
        const auto path = write_task_inbox(root_.path(), {{"taskId", id}, {"productId", "p1"}});
        ASSERT_TRUE(path.ok()) << length << ": " << path.error();
        EXPECT_EQ(path->filename(), id + ".json");
        const auto summary = read_task_summary(*path);
        ASSERT_TRUE(summary.ok()) << summary.error();
        EXPECT_EQ(summary->taskId, id);
        EXPECT_EQ(summary->productId, "p1");
    }
    // One character more gives 251 + 5 = 256, just over the limit.
    EXPECT_TRUE(is_name_too_long(write_task_inbox(root_.path(), {{"taskId", std::string(251, 'a')}}).error(),
                                 "Write task inbox failed: "));
    // Runs after the refused write too, so a failed attempt must not leave a partial file of
    // another kind in the inbox.
    for (const auto& e : fs::directory_iterator(root_ / "tasks" / "inbox"))
        EXPECT_EQ(e.path().extension(), ".json") << "left behind: " << e.path().filename();
}

// Writing the same id twice must succeed and leave the newer content in a single file, with no
// second copy or temporary file beside it.
TEST_F(Inbox, ASecondClaimReplacesTheFile) {
    written(R"({"taskId":"t","productId":"old"})");
    const auto v = written(R"({"taskId":"t","productId":"new"})");
    EXPECT_EQ(v["productId"], "new");
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(root_ / "tasks" / "inbox")) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace ambrel
