// The advisory file lock: a second holder, even in the same process, waits until the
// first lets go; a lock file in a missing directory is an error, not a lock.
#include "platform/file_lock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace ambrel::testing {
namespace {

TEST(FileLock, SecondHolderWaitsUntilTheFirstReleases) {
    TempDir dir;
    const fs::path path = dir / "x.lock";
    std::optional<FileLock> first;
    {
        auto l = FileLock::acquire(path);
        ASSERT_TRUE(l.ok()) << l.error();
        first.emplace(std::move(*l));
    }
    std::atomic<bool> second_holds{false};
    std::thread second([&] {
        auto l = FileLock::acquire(path);
        EXPECT_TRUE(l.ok()) << l.error();
        second_holds = true;
    });
    // Not a timing assertion: the second holder must not get the lock while the first
    // holds it, however long we look.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_holds.load());
    first.reset();
    second.join();
    EXPECT_TRUE(second_holds.load());

    // A moved lock is held by its new owner alone.
    auto a = FileLock::acquire(path);
    ASSERT_TRUE(a.ok());
    FileLock moved = std::move(*a);
    std::atomic<bool> third_holds{false};
    std::thread third([&] {
        EXPECT_TRUE(FileLock::acquire(path).ok());
        third_holds = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(third_holds.load());
    { FileLock gone = std::move(moved); }
    third.join();
}

TEST(FileLock, MissingDirectoryIsTheSystemsError) {
    TempDir dir;
    const auto l = FileLock::acquire(dir / "missing" / "x.lock");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace ambrel::testing
