/*
 * Checks the path rules of the configuration code: task ids and directory texts go through plain
 * functions that return a status or a result, and a system error is turned into user-facing text.
 * The last two tests work on APP_DATA_DIR, a process-wide slot that app_data_dir() reads and that
 * keeps its first value. Because that slot outlives a test, those tests share a fixture that
 * resets it on both sides; the others hold no common state.
 */
#include "config/paths.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;

TEST(ValidateTaskId, AcceptsOnlyAsciiLettersDigitsHyphenAndUnderscore) {
    struct Case {
        const char* id;
        bool ok;
    } cases[] = {
        {"", false},
        {"Task_2024-abc_XYZ-09", true},
        {"a", true},
        {"-", true},
        {"task.json", false},
        {"task 1", false},
        {"a/b", false},
        {"a\\b", false},
        {"任务1", false},
        {"t\xc3\xa9", false},  // é
        {"..", false},
    };
    for (const auto& c : cases) {
        const Status s = validate_task_id(c.id);
        EXPECT_EQ(s.ok(), c.ok) << c.id;
        // One message serves each refusal, whether the id is empty, holds a separator or has a
        // byte outside ASCII.
        if (!s.ok()) {
            EXPECT_EQ(s.error(), "无效的任务编号") << c.id;
        }
    }
    EXPECT_TRUE(validate_task_id(std::string(10000, 'a')).ok());  // no length limit
}

TEST(ResolveDataSubdir, RefusesEmptyTextsAndParentComponents) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "目录不能为空"},
        {"   ", "目录不能为空"},
        {"\t\u3000 \n", "目录不能为空"},
        {"a/../b", "目录中不能包含 .."},
        {"a\\..\\b", "目录中不能包含 .."},  // "\" separates on every host
        {"../profiles", "目录中不能包含 .."},
        {"..", "目录中不能包含 .."},
        {"/srv/ambrel/..", "目录中不能包含 .."},
        {"C:\\ambrel\\..", "目录中不能包含 .."},
        // A drive prefix is a component of its own, so ".." right after it climbs.
        {"C:..\\x", "目录中不能包含 .."},
        {"C:..", "目录中不能包含 .."},
        {"d:../x", "目录中不能包含 .."},
        {"\\\\nas\\share\\..", "目录中不能包含 .."},
        {"C:..x", nullptr},
        {" .. ", nullptr},  // blanks make it an ordinary name
        {"..x", nullptr},
        {"...", nullptr},
        {"a/..b/c..", nullptr},
    };
    // A null error marks a text that must be accepted. The split decides: "C:..\x" gives "C:",
    // ".." and "x" and is refused, while "C:..x" leaves the name "..x" after the prefix and
    // passes.
    for (const auto& c : cases) {
        const auto r = resolve_data_subdir("/home/u/app", c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(ResolveDataSubdir, KeepsAbsoluteTextsAndJoinsOthersAsTyped) {
    struct Case {
        const char* root;
        const char* text;
        const char* path;
    } cases[] = {
        {"/home/u/app", "data/browser-profiles", "/home/u/app/data/browser-profiles"},
        {"/home/u/app", "artifacts", "/home/u/app/artifacts"},
        {"/home/u/app", "  out\u3000", "/home/u/app/  out\u3000"},  // the blanks stay
        {"/home/u/app", "a\\b", "/home/u/app/a\\b"},
        {"/home/u/app", "./x//y", "/home/u/app/./x//y"},
        {"/home/u/app/", "x", "/home/u/app/x"},
        {"/home/u/app", "/srv/artifacts/", "/srv/artifacts/"},
    };
    // The native text is compared because path equality goes element by element and would treat
    // "./x//y" and "./x/y" as equal, hiding a change in what was typed.
    for (const auto& c : cases) {
        const auto r = resolve_data_subdir(c.root, c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r->native(), c.path) << c.text;
    }
}

TEST(DirectoryUnusableError, WrapsTheSystemsDescription) {
    testing::TempDir tmp;
    testing::write_file(tmp / "file", "");
    std::error_code ec;
    // A directory cannot be made beneath a regular file, so this fails on demand and gives a real
    // system error to wrap.
    fs::create_directories(tmp / "file" / "sub", ec);
    ASSERT_TRUE(ec);
    EXPECT_EQ(directory_unusable_error(ec).text, "无法使用目录：" + ec.message());

    try {
        // The throwing overload repeats the same failing call, so the error code from above still
        // describes what is expected.
        fs::create_directories(tmp / "file" / "sub");
        FAIL() << "expected a filesystem_error";
    } catch (const fs::filesystem_error& e) {
        // The system's description only, not the library's decorated what().
        EXPECT_EQ(directory_unusable_error(e).text, "无法使用目录：" + ec.message());
    }
}

// Without the reset before and after, a value stored by one test would make every later store
// fail.
class AppDataDirSlot : public ::testing::Test {
protected:
    void SetUp() override { APP_DATA_DIR.reset_for_testing(); }
    void TearDown() override { APP_DATA_DIR.reset_for_testing(); }
};

TEST_F(AppDataDirSlot, FailsUntilStoredThenKeepsTheFirstValue) {
    const auto before = app_data_dir();
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error(), "应用数据目录尚未初始化");

    EXPECT_TRUE(APP_DATA_DIR.store("/first"));
    EXPECT_FALSE(APP_DATA_DIR.store("/second"));
    const auto after = app_data_dir();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, "/first");
}

// A store that loses must still leave the slot readable: each thread reads right after its own
// attempt and has to see the winner's directory, not its own and not an error.
TEST_F(AppDataDirSlot, ExactlyOneOfManyConcurrentStoresWins) {
    constexpr int kThreads = 16;
    // Each thread writes only its own element, so no lock is needed. Elements of a vector<bool>
    // would share bytes and race.
    std::vector<int> won(kThreads, 0);
    std::vector<std::string> seen(kThreads);
    {
        // The threads join when this scope closes, which orders their writes before the reads
        // below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                won[i] = APP_DATA_DIR.store("/dir" + std::to_string(i)) ? 1 : 0;
                seen[i] = app_data_dir().value().native();
            });
        }
    }
    int winners = 0;
    std::string winner;
    for (int i = 0; i < kThreads; ++i) {
        if (won[i]) {
            ++winners;
            winner = "/dir" + std::to_string(i);
        }
    }
    ASSERT_EQ(winners, 1);
    for (const auto& s : seen) EXPECT_EQ(s, winner);
}

}  // namespace
}  // namespace ambrel
