#include "tasks/inbox.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace ambrel {
namespace {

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
        ASSERT_TRUE(s.ok()) << c.file << ": " << s.error();
        EXPECT_EQ(s->taskId, "t1");
        EXPECT_EQ(s->sellerNick, c.seller) << c.file;
        EXPECT_EQ(s->productId, c.product) << c.file;
    }
}

TEST(TaskSummary, Failures) {
    testing::TempDir dir;
    const auto open_failed = read_task_summary(dir / "missing.json");
    ASSERT_FALSE(open_failed.ok());
    EXPECT_EQ(open_failed.error(), "Open task failed: No such file or directory");
    std::filesystem::create_directory(dir / "a-dir.json");
    EXPECT_EQ(read_task_summary(dir / "a-dir.json").error(), "Read task failed: Is a directory");
    // A file in a legacy code page (GBK bytes for 店铺).
    testing::write_file(dir / "gbk.json", "{\"taskId\":\"t\",\"sellerNick\":\"\xB5\xEA\xC6\xCC\"}");
    EXPECT_EQ(read_task_summary(dir / "gbk.json").error(), "Read task failed: stream did not contain valid UTF-8");
    testing::write_file(dir / "bad.json", "{\"taskId\":\"t\"");
    EXPECT_EQ(read_task_summary(dir / "bad.json").error(),
              "Parse task JSON failed: EOF while parsing an object at line 1 column 13");
    testing::write_file(dir / "noid.json", R"({"taskId":7})");
    EXPECT_EQ(read_task_summary(dir / "noid.json").error(), "Missing string field `taskId`");
}

}  // namespace
}  // namespace ambrel
