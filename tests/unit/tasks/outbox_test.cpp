/*
 * Tests the outbox that keeps worker reports on disk until the platform accepts them.
 * store_report_in_outbox writes a report together with its task id as one JSON file, and
 * flush_report_outbox posts the stored files and deletes those that were accepted. A fake platform
 * answers the posts and records them, so the tests compare what was sent with what is left on
 * disk. The last test starts a second process that stores reports without end, kills it at varying
 * moments and then checks that a flush delivers all complete files.
 */
#include "tasks/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_platform.h"
#include "keldo_api/exchange_log.h"
#include "platform/env.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::FakePlatform;
using testing::Reply;

// The placeholder takes the task id, not the report id. The same pattern registers a reply and
// later looks up the recorded requests.
constexpr const char* kResult = "/api/v1/rpa/publish-tasks/{}/result";

class Outbox : public ::testing::Test {
protected:
    // The log directories are a process-wide setting. Members are built before this body runs and
    // destroyed after the destructor's, so logs_ exists for as long as the override points to it.
    Outbox() { override_exchange_log_dirs(std::vector<fs::path>{logs_.path()}); }
    ~Outbox() override { override_exchange_log_dirs(std::nullopt); }

    fs::path outbox() const { return outbox_dir(root_.path()); }

    // The address is that of the given fake platform, which must therefore stay alive while a
    // flush uses this configuration.
    KeldoConfig config_for(const FakePlatform& p) const {
        KeldoConfig k;
        k.apiBase = p.base_url();
        k.deviceId = "dev_pc1";
        k.deviceToken = "kdt_token";
        return k;
    }

    // Both outcomes are successful replies. Only the accepted member in the body tells them apart,
    // so a flush has to read the body and not just the status.
    static void accept(FakePlatform& p, const std::string& task_id, bool accepted) {
        p.on("POST", fmt::format(kResult, task_id),
             Reply::ok(fmt::format(R"({{"taskId":"{}","status":"RECEIVED","accepted":{}}})", task_id, accepted)));
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code ec;
        // With an error code the iterator does not throw: a missing outbox gives an empty list.
        // Directory order is unspecified, hence the sort.
        for (const auto& e : fs::directory_iterator(outbox(), ec))
            out.push_back(host_path::display(e.path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempDir root_, logs_;
};

// A string reportId names the file, otherwise the task id does. An empty string still counts as an
// id and gives ".json". In "a/../b" both slashes and dots are escaped, so the name cannot lead out
// of the outbox.
TEST_F(Outbox, StoredFileNamesAndForm) {
    const struct {
        const char* task_id;
        const char* report;
        const char* file;
    } cases[] = {
        {"t1", R"({"reportId":"t1-2-final","ok":true})", "t1-2-final.json"},
        {"t1", R"({"ok":true})", "t1.json"},
        {"t1", R"({"reportId":7})", "t1.json"},
        {"t1", R"({"reportId":"a/../b"})", "a%2F%2E%2E%2Fb.json"},
        {"t1", R"({"reportId":""})", ".json"},
        {"t1", "null", "t1.json"},
        {"t1", R"({"reportId":"店铺-1-final"})", "店铺-1-final.json"},  // a worker's task id may be any text
    };
    for (const auto& c : cases) {
        const auto p = store_report_in_outbox(root_.path(), c.task_id, *json::parse_value(c.report));
        ASSERT_TRUE(p.ok()) << p.error();
        EXPECT_EQ(p->parent_path(), outbox());
        EXPECT_EQ(host_path::display(p->filename()), c.file) << c.report;
        EXPECT_TRUE(fs::is_regular_file(*p));
    }
    EXPECT_TRUE(std::ranges::count(names(), std::string("店铺-1-final.json")) == 1);
    // Stores under a name already used in the table above, so this also shows that a second report
    // with the same id replaces the first.
    const auto p = store_report_in_outbox(root_.path(), "t1", *json::parse_value(R"({"reportId":"t1-2-final","b":{"z":1,"a":"安"}})"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(testing::read_file(*p),
              "{\n  \"report\": {\n    \"b\": {\n      \"a\": \"安\",\n      \"z\": 1\n    },\n    \"reportId\": "
              "\"t1-2-final\"\n  },\n  \"taskId\": \"t1\"\n}");
}

TEST_F(Outbox, AReportIdUpToTheNameLimitIsStoredAndDelivered) {
    // 249 + 1 characters plus ".json" make exactly 255, the usual limit for a file name. The last
    // digit would be lost if the id were shortened.
    const std::string report_id = std::string(249, 'r') + "1";
    const auto p = store_report_in_outbox(root_.path(), "t1", {{"reportId", report_id}, {"ok", true}});
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(names(), (std::vector<std::string>{report_id + ".json"}));

    FakePlatform platform;
    accept(platform, "t1", true);
    const auto n = flush_report_outbox(root_.path(), config_for(platform));
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, 1u);
    const auto posted = platform.requests("POST", fmt::format(kResult, "t1"));
    ASSERT_EQ(posted.size(), 1u);
    // The id sits at the top level of the body: what is posted is the report itself, without the
    // wrapper that holds the task id on disk.
    EXPECT_EQ(json::parse_value(posted[0].body)->value("reportId", ""), report_id);
    EXPECT_TRUE(names().empty());
}

// A plain file where the outbox directory belongs makes the store fail. The message carries no
// prefix, unlike the errors of the task inbox.
TEST_F(Outbox, StoreFailsWithTheBareSystemText) {
    testing::write_file(root_ / "data" / "keldo-outbox", "a file in the way");
    const auto r = store_report_in_outbox(root_.path(), "t1", Value::object());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(testing::is_system_error(r.error(), "", "Not a directory"));
}

// A file leaves the outbox only after a reply with accepted true. A refusal (tc) and a server
// error (td) keep theirs and do not end the flush. Files without a usable task id are passed over
// without a request.
TEST_F(Outbox, FlushPostsEveryJsonFileAndRemovesOnlyAcceptedOnes) {
    FakePlatform platform;
    accept(platform, "ta", true);
    accept(platform, "tc", false);
    platform.on("POST", fmt::format(kResult, "td"), Reply::json(503, "busy"));
    platform.on("POST", fmt::format(kResult, "tnull"), Reply::ok(R"({"taskId":"tnull","status":"R","accepted":true})"));
    testing::write_file(outbox() / "a.json", R"({"taskId":"ta","report":{"reportId":"a"}})");
    testing::write_file(outbox() / "b.txt", R"({"taskId":"ta","report":{}})");
    testing::write_file(outbox() / "c.json", R"({"taskId":"tc","report":{"reportId":"c"}})");
    testing::write_file(outbox() / "d.json", R"({"taskId":"td","report":{}})");
    testing::write_file(outbox() / "e.JSON", R"({"taskId":"ta","report":{}})");
    testing::write_file(outbox() / "f.json", R"({"report":{"reportId":"f"}})");
    testing::write_file(outbox() / "g.json", R"({"taskId":"","report":{}})");
    testing::write_file(outbox() / ".json", R"({"taskId":"ta","report":{}})");
    testing::write_file(outbox() / "n.json", R"({"taskId":"tnull"})");

    const auto n = flush_report_outbox(root_.path(), config_for(platform));
    ASSERT_TRUE(n.ok()) << n.error();
    // Counts accepted reports, not attempts: a.json and n.json, out of four posts.
    EXPECT_EQ(*n, 2u);
    // The extension must be exactly ".json" in lower case, which leaves out e.JSON. A file called
    // just ".json" has no extension by the rules of std::filesystem, so it is not picked up
    // either.
    EXPECT_EQ(names(), (std::vector<std::string>{".json", "b.txt", "c.json", "d.json", "e.JSON", "f.json", "g.json"}));
    // Four files name this task, but only a.json qualifies for posting.
    EXPECT_EQ(platform.requests("POST", fmt::format(kResult, "ta")).size(), 1u);
    EXPECT_EQ(platform.requests("POST", fmt::format(kResult, "tc")).size(), 1u);
    // A 503 is not tried again within the same flush.
    EXPECT_EQ(platform.requests("POST", fmt::format(kResult, "td")).size(), 1u);
    const auto nulls = platform.requests("POST", fmt::format(kResult, "tnull"));
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_EQ(nulls[0].body, "null");  // a missing report is posted as null
    EXPECT_EQ(platform.requests().size(), 4u);
}

// Content that cannot be read or parsed ends the flush with an error, whereas a missing task id or
// a refused post does not.
TEST_F(Outbox, FlushStopsAtAFileItCannotParse) {
    FakePlatform platform;
    testing::write_file(outbox() / "empty.json", "");
    const auto r = flush_report_outbox(root_.path(), config_for(platform));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "EOF while parsing a value at line 1 column 0");
    // Must go before the next check, or its parse error could be reported instead of the
    // directory's.
    fs::remove(outbox() / "empty.json");
    fs::create_directory(outbox() / "dir.json");
    EXPECT_TRUE(testing::is_system_error(flush_report_outbox(root_.path(), config_for(platform)).error(), "", "Is a directory"));
    EXPECT_TRUE(platform.requests().empty());
}

// Having nothing to deliver is a success with count 0, even when a plain file stands in place of
// the outbox. Storing into such a place is an error.
TEST_F(Outbox, FlushOfNoOutboxIsZero) {
    FakePlatform platform;
    EXPECT_EQ(*flush_report_outbox(root_.path(), config_for(platform)), 0u);
    testing::write_file(outbox(), "not a directory");
    EXPECT_EQ(*flush_report_outbox(root_.path(), config_for(platform)), 0u);
}

constexpr const char* kStorerRoot = "AMBREL_TEST_STORER_ROOT";
constexpr const char* kStorerRound = "AMBREL_TEST_STORER_ROUND";

// The client of the case below, in a process of its own: stores reports until it is
// killed. Run only when that case starts it.
TEST(OutboxStorer, DISABLED_StoresUntilKilled) {
    const auto root = env::get(kStorerRoot);
    const auto round = env::get(kStorerRound);
    // Without both variables there is no root to write to, and the loop below has no end of its
    // own.
    if (!root || !round) GTEST_SKIP() << "started by Outbox.KilledWhileStoringEveryStoredReportIsDelivered";
    for (int i = 0;; ++i) {
        // Names repeat after 50 reports, so a kill can strike while a file is being created or
        // while one is being replaced. The padding makes each write longer and an interruption in
        // the middle more likely.
        Value report = {{"reportId", fmt::format("r{}-{}-1-final", *round, i % 50)},
                        {"padding", std::string(20000, 'x')}};
        (void)store_report_in_outbox(host_path::from_utf8(*root), fmt::format("r{}", *round), report);
    }
}

// A client killed while it stores reports loses none of those already stored and
// leaves nothing the flush chokes on.
TEST_F(Outbox, KilledWhileStoringEveryStoredReportIsDelivered) {
    // Names carry the round number, so all rounds fill one outbox without overwriting each other,
    // with at most 8 * 50 = 400 reports.
    for (int round = 0; round < 8; ++round) {
        auto child = testing::start_disabled_case(
            "OutboxStorer.DISABLED_StoresUntilKilled",
            {{kStorerRoot, host_path::display(root_.path())}, {kStorerRound, std::to_string(round)}});
        ASSERT_TRUE(child.ok()) << child.error();
        // Killed only once it is storing (a loaded or sanitized machine starts it slowly),
        // then at a different moment of its loop each round.
        const std::string first = fmt::format("r{}-0-1-final.json", round);
        ASSERT_TRUE(testing::wait_for([&] { return fs::exists(outbox() / first); }, std::chrono::seconds(20)));
        // The delay grows from 2 ms in round 0 to 23 ms in round 7.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + round * 3000));
        ASSERT_TRUE(child->kill_tree().ok());
    }
    std::size_t stored = 0;
    for (const auto& e : fs::directory_iterator(outbox())) {
        // An interrupted write may leave a file behind, but not under the .json extension, where
        // the flush would try to parse it.
        if (e.path().extension() != ".json") continue;
        ++stored;
        const auto v = json::parse_value(testing::read_file(e.path()));
        ASSERT_TRUE(v.ok()) << host_path::display(e.path()) << ": " << v.error();
    }
    // Without this the comparison below could pass with nothing stored at all.
    ASSERT_GT(stored, 0u);
    FakePlatform platform;
    for (int round = 0; round < 8; ++round) accept(platform, fmt::format("r{}", round), true);
    const auto n = flush_report_outbox(root_.path(), config_for(platform));
    ASSERT_TRUE(n.ok()) << n.error();
    // Equal counts mean that each complete file was posted and accepted, whichever round it came
    // from.
    EXPECT_EQ(*n, stored);
    for (const auto& name : names()) EXPECT_NE(fs::path(name).extension(), ".json") << name;
}

}  // namespace
}  // namespace ambrel
