#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "test_support.h"

namespace ambrel::fsx {
namespace {

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    const auto p = dir / "t1-1-final.json";
    ASSERT_TRUE(write_file_atomic(p, "old").ok());
    ASSERT_TRUE(write_file_atomic(p, "new content").ok());
    EXPECT_EQ(*read_file(p), "new content");
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    const auto missing_dir = write_file_atomic(dir / "no" / "x.json", "x");
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_EQ(missing_dir.error(), "No such file or directory");
}

TEST(AtomicWrite, AKilledWriterLeavesTheOldOrTheNewContent) {
    testing::TempDir dir;
    const auto p = dir / "r.json";
    const std::string a(200000, 'a'), b(300000, 'b');
    ASSERT_TRUE(write_file_atomic(p, a).ok());
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) {
                (void)write_file_atomic(p, b);
                (void)write_file_atomic(p, a);
            }
        }
        usleep(static_cast<useconds_t>(1000 + round * 700));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const auto content = read_file(p);
        ASSERT_TRUE(content.ok());
        EXPECT_TRUE(*content == a || *content == b) << "size " << content->size();
    }
}

TEST(ReplaceVia, TruncatesTheTemporaryFileAndRenamesItOverTheTarget) {
    testing::TempDir dir;
    const auto tmp = dir / "c.tmp", target = dir / "c.json";
    ASSERT_TRUE(write_file_synced(tmp, "a much longer leftover from an earlier save").ok());
    ASSERT_TRUE(write_file_synced(target, "old").ok());
    ReplaceStage stage;
    ASSERT_TRUE(replace_via(tmp, target, "{}", &stage).ok());
    EXPECT_EQ(*read_file(target), "{}");
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(ReplaceVia, TellsAFailedWriteFromAFailedRename) {
    testing::TempDir dir;
    ReplaceStage stage;
    const auto unwritable = replace_via(dir / "no" / "c.tmp", dir / "c.json", "x", &stage);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), "No such file or directory");
    EXPECT_EQ(stage, ReplaceStage::Write);

    // A target that is a non-empty directory cannot be replaced by a file.
    std::filesystem::create_directories(dir / "c.json" / "inside");
    const auto unrenamable = replace_via(dir / "c.tmp", dir / "c.json", "x", &stage);
    ASSERT_FALSE(unrenamable.ok());
    EXPECT_EQ(unrenamable.error(), "Is a directory");
    EXPECT_EQ(stage, ReplaceStage::Rename);
    EXPECT_EQ(*read_file(dir / "c.tmp"), "x");
}

TEST(ReadFile, TellsOpenFromRead) {
    testing::TempDir dir;
    ReadStage stage;
    EXPECT_FALSE(read_file(dir / "none", &stage).ok());
    EXPECT_EQ(stage, ReadStage::Open);
    const auto r = read_file(dir.path(), &stage);
    EXPECT_EQ(r.error(), "Is a directory");
    EXPECT_EQ(stage, ReadStage::Read);
}

}  // namespace
}  // namespace ambrel::fsx
