// Reading the client log back, exporting it and clearing the cache, on real files.
#include "desktop/client_logs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

#include "config/client_config.h"
#include "config/paths.h"
#include "core/clock.h"
#include "platform/memory_credential_store.h"
#include "tasks/task_state.h"
#include "test_support.h"

namespace ambrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Writes settings, logs and cache entries into a temporary data directory, sets a fake clock, and
// checks what reading, exporting and clearing return and leave on disk. The calls under test take
// no arguments and find their directory through APP_DATA_DIR, so the fixture stores it before a
// test body runs. That variable, the credential store and TASK_RUNNING outlive a test, so TearDown
// puts them back. Log files are named by day number, which is why tests set the clock in multiples
// of this number of seconds.
constexpr std::int64_t DAY = 86'400;

// Goes through u8string because the narrow string of a path on Windows is in the system's code
// page, while the expected paths are compared as UTF-8 bytes.
std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The inverse of utf8: a path built from plain char would be read in the native narrow encoding on
// Windows, so the bytes are passed as char8_t.
fs::path from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

#ifdef _WIN32
constexpr std::string_view kSep = "\\";
#else
constexpr std::string_view kSep = "/";
#endif

#ifdef _WIN32
// The layout of a junction's reparse data (the DDK's REPARSE_DATA_BUFFER, mount point form).
struct MountPointReparseBuffer {
    DWORD ReparseTag;
    // Counts the bytes after the first eight, that is after the tag, this length and the reserved
    // word.
    WORD ReparseDataLength;
    WORD Reserved;
    // Offsets and lengths are in bytes, not characters, and offsets count from PathBuffer. The
    // lengths leave out the terminators.
    WORD SubstituteNameOffset;
    WORD SubstituteNameLength;
    WORD PrintNameOffset;
    WORD PrintNameLength;
    // Declared with one element, but the two names run on past it, so the buffer has to be
    // allocated larger than the struct.
    WCHAR PathBuffer[1];
};
#endif

// A link at `link` to the directory `target`: a symbolic link here; on Windows a
// directory junction, which any user may make.
void directory_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    // A reparse point is set on a directory that already exists and is empty, so the link starts
    // out as an ordinary folder.
    fs::create_directory(link);
    // Backup semantics are required to open a directory at all, and the reparse flag opens the
    // directory itself instead of following a link.
    const HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A junction stores its target as an absolute path in the NT namespace, which this prefix
    // marks.
    const std::wstring substitute = L"\\??\\" + target.native();
    // A target of 20 characters becomes 24 with the prefix, so 48 bytes.
    const auto name_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    // The zero fill does part of the work: it leaves the substitute name at offset 0, the print
    // name empty and both terminators in place.
    std::vector<char> buffer(sizeof(MountPointReparseBuffer) + name_bytes + 2 * sizeof(wchar_t), 0);
    auto* data = reinterpret_cast<MountPointReparseBuffer*>(buffer.data());
    data->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    data->SubstituteNameLength = name_bytes;
    // The print name starts after the first name and its terminator: 48 + 2 = 50 in the example
    // above.
    data->PrintNameOffset = static_cast<WORD>(name_bytes + sizeof(wchar_t));
    std::memcpy(data->PathBuffer, substitute.c_str(), name_bytes);
    // The two names, each with its terminator, after the four offset and length words.
    data->ReparseDataLength = static_cast<WORD>(4 * sizeof(WORD) + name_bytes + 2 * sizeof(wchar_t));
    DWORD returned = 0;
    // The size passed is the eight header bytes plus the data length: for 48 name bytes the data
    // is 8 + 48 + 4 = 60, so 68 in all.
    const BOOL made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data, 8 + data->ReparseDataLength, nullptr, 0,
                                        &returned, nullptr);
    // Read before the handle is closed, since closing it may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    ASSERT_TRUE(made) << "cannot make a junction: error " << error;
#else
    fs::create_directory_symlink(target, link);
#endif
}

// A global because the clock source is a plain function pointer and cannot capture anything. The
// value carries over from one test to the next, so a test whose result depends on the time sets it
// first.
std::int64_t fake_now_seconds = 0;
clock::TimePoint fake_now() { return clock::TimePoint{} + std::chrono::seconds(fake_now_seconds); }

class ClientLogsTest : public ::testing::Test {
protected:
    // The directory of an earlier test is cleared before this one is stored, and the in-memory
    // store keeps the tests away from the system's credentials.
    void SetUp() override {
        APP_DATA_DIR.reset_for_testing();
        set_credential_store(std::make_shared<MemoryCredentialStore>());
        ASSERT_TRUE(APP_DATA_DIR.store(dir.path()));
    }
    // Also runs after a failed assertion, so a test may set TASK_RUNNING and return without
    // clearing it. The temporary directory is a member and is deleted only after this.
    void TearDown() override {
        APP_DATA_DIR.reset_for_testing();
        set_credential_store(nullptr);
        TASK_RUNNING = false;
    }

    void retention(std::uint64_t days) {
        Settings s;
        s.logRetentionDays = days;
        ASSERT_TRUE(write_client_settings(dir.path(), s).ok());
    }
    // Writing a name a second time replaces the content, which the export test uses to change the
    // log between two exports.
    void log_file(const std::string& name, const std::string& content) {
        write_file(dir / "data" / "client-logs" / name, content);
    }
    // Only names the path and creates nothing, so a test can tell a missing cache directory from
    // an empty one.
    fs::path cache() const { return dir / "data" / "client-cache"; }

    TempDir dir;
    clock::ScopedSource clock_source{&fake_now};
};

TEST_F(ClientLogsTest, RetentionKeepsWholeDayFilesUpToTheCutOff) {
    // With 7 days kept the cut-off is the start of day 19993. File 19992 covers the day that ends
    // right there and stays; file 19991 does not.
    const std::int64_t d = 20'000;
    fake_now_seconds = d * DAY;
    retention(7);
    // Day D-8 ends exactly at the cut-off and is kept; D-9 ends a day before it.
    log_file(std::to_string(d - 9) + ".log", "dropped\n");
    log_file(std::to_string(d - 8) + ".log", "boundary\n");
    log_file(std::to_string(d) + ".log", "today\n");
    // Another day than "today": on Windows the names differ in more than their case.
    log_file(std::to_string(d - 1) + ".LOG", "upper case\n");
    log_file(std::to_string(d) + ".txt", "text\n");
    // A name that is not a number counts as day 0, which ended long before the cut-off, so the
    // file is left out.
    log_file("abc.log", "day zero\n");
    log_file("+" + std::to_string(d - 1) + ".log", "plus\n");

    auto text = read_client_logs_blocking();
    ASSERT_TRUE(text.ok()) << text.error();
    // Byte order of the names: "+" sorts before the digits.
    EXPECT_EQ(*text, "plus\nboundary\ntoday\n");
}

TEST_F(ClientLogsTest, StemRules) {
    struct Case {
        const char* stem;
        std::uint64_t day;
    };
    // One leading plus and leading zeros are accepted. Anything else that is not purely digits
    // gives 0, and so does a number one above the largest u64, instead of wrapping.
    const Case cases[] = {{"19676", 19676},   {"+19676", 19676}, {"", 0},    {"+", 0},
                          {"12a", 0},         {"-5", 0},         {" 7", 0},  {"0019", 19},
                          {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
    for (const Case& c : cases) EXPECT_EQ(detail::log_day_of_stem(c.stem), c.day) << c.stem;
}

TEST_F(ClientLogsTest, ClockBefore1970KeepsEveryLogInByteOrder) {
    fake_now_seconds = -5;
    retention(7);
    log_file("10000.log", "b");
    log_file("9999.log", "c");
    log_file("abc.log", "a");
    auto text = read_client_logs_blocking();
    ASSERT_TRUE(text.ok()) << text.error();
    // With a negative clock even abc.log, which counts as day 0, is kept. "10000" precedes "9999"
    // because names are compared byte by byte and not as numbers.
    EXPECT_EQ(*text, "bca");
}

TEST_F(ClientLogsTest, HugeDayNumbersAndRetentionDoNotOverflow) {
    fake_now_seconds = 20'000 * DAY;
    retention(90);
    // The end of this day is day + 1 times 86,400, which in 64 bits would wrap to 0 and make the
    // file look ancient. It must be kept.
    log_file("18446744073709551615.log", "far future");
    auto text = read_client_logs_blocking();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "far future");
}

TEST_F(ClientLogsTest, LongTextKeepsItsEndFromAWholeCharacter) {
    fake_now_seconds = 20'000 * DAY;
    retention(30);
    // 2,000,001 bytes: the cut point (byte 1) lies inside the leading three-byte character.
    const std::string chinese = "中";
    log_file("20000.log", chinese + std::string(CLIENT_LOG_TEXT_CAP + 1 - chinese.size(), 'x'));
    auto text = read_client_logs_blocking();
    ASSERT_TRUE(text.ok()) << text.error();
    // One byte has to go, but the cut falls inside a three-byte character, so all three are
    // dropped: 2,000,001 - 3 = 1,999,998 bytes.
    EXPECT_EQ(text->size(), CLIENT_LOG_TEXT_CAP + 1 - chinese.size());
    EXPECT_EQ(text->front(), 'x');

    // A text exactly at the limit is not shortened.
    std::string exact(CLIENT_LOG_TEXT_CAP, 'y');
    detail::keep_text_end(exact, CLIENT_LOG_TEXT_CAP);
    EXPECT_EQ(exact.size(), CLIENT_LOG_TEXT_CAP);
}

TEST_F(ClientLogsTest, OneInvalidFileFailsTheWholeRead) {
    fake_now_seconds = 20'000 * DAY;
    retention(30);
    log_file("19999.log", "fine\n");
    log_file("20000.log", std::string("bad \xff byte\n"));
    auto text = read_client_logs_blocking();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), std::error_code(EILSEQ, std::generic_category()).message());

    // The export fails on the same read, before anything is created, so no empty export folder is
    // left behind.
    auto exported = export_client_logs_blocking();
    ASSERT_FALSE(exported.ok());
    EXPECT_FALSE(fs::exists(dir / "data" / "log-exports"));
}

TEST_F(ClientLogsTest, MissingDirectoryReadsEmptyAndUnsetDirectoryIsRefused) {
    auto text = read_client_logs_blocking();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "");

    // The fixture stored a directory, so it has to be taken away again to reach the state before
    // initialization.
    APP_DATA_DIR.reset_for_testing();
    EXPECT_EQ(read_client_logs_blocking().error(), "应用数据目录尚未初始化");
    EXPECT_EQ(export_client_logs_blocking().error(), "应用数据目录尚未初始化");
    EXPECT_EQ(clear_client_cache().error(), "应用数据目录尚未初始化");
}

TEST_F(ClientLogsTest, UnreadableConfigurationIsTheReadsError) {
    write_file(dir / "data" / "client-config.json", "{");
    auto text = read_client_logs_blocking();
    ASSERT_FALSE(text.ok());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the parser's own detail open.
    EXPECT_EQ(text.error().rfind("解析 client-config 失败", 0), 0u) << text.error();
}

// The export shows its file through the desktop's opener; a stand-in records what it was
// asked to open: here an xdg-open on PATH; on Windows an explorer.exe in the working
// directory, where Windows looks for a program before its own folders.
class ExportTest : public ClientLogsTest {
protected:
    void SetUp() override {
        ClientLogsTest::SetUp();
#ifdef _WIN32
        fs::copy_file(AMBREL_FAKE_VIEWER, bin / "explorer.exe");
        viewer_env.emplace("FAKE_VIEWER_RECORD", utf8(bin / "opened"));
        // When this variable is set, Windows may leave the working directory out of its program
        // search, and the fake viewer would not be found.
        search_env.emplace("NoDefaultCurrentDirectoryInExePath", std::nullopt);
        previous_cwd = fs::current_path();
        fs::current_path(bin);
#else
        // Writes one argument per line and appends, so an extra argument or a second call would
        // show up in the record.
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (bin / "opened").string() + "\"\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The folder comes first so that the fake wins over an installed xdg-open.
        path_env.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
#endif
    }
    void TearDown() override {
        // The process has to leave the folder before it is deleted, because Windows does not
        // remove a directory that is in use as the working directory. The path is empty where
        // SetUp did not change it.
        if (!previous_cwd.empty()) fs::current_path(previous_cwd);
        ClientLogsTest::TearDown();
    }
    // The viewer becomes a program that cannot be started.
    void without_viewer() {
#ifdef _WIN32
        write_file(bin / "explorer.exe", "not a program");
#else
        // The folder named here is not created, so the search finds nothing. emplace destroys the
        // earlier override before it makes the new one.
        path_env.emplace("PATH", (dir / "empty-bin").string());
#endif
    }
    // Declared before bin, which is initialized from it. Members are destroyed in reverse order,
    // so the environment overrides go before the folder does.
    TempDir bin_dir;
    fs::path bin = bin_dir.path();
    fs::path previous_cwd;
    std::optional<testing::ScopedEnv> path_env, viewer_env, search_env;
};

TEST_F(ExportTest, WritesTheTextAndShowsTheFile) {
    // 20,000 × 86,400 + 17 = 1,728,000,017, the number expected in the file name.
    fake_now_seconds = 20'000 * DAY + 17;
    retention(30);
    log_file("20000.log", "[1728000017] 开始执行任务 t-1\n");

    auto path = export_client_logs_blocking();
    ASSERT_TRUE(path.ok()) << path.error();
    // The export folder is joined as written, with its own forward slash.
    const std::string expected_text =
        utf8(dir.path()) + std::string(kSep) + "data/log-exports" + std::string(kSep) + "rpa-logs-1728000017.txt";
    EXPECT_EQ(*path, expected_text);
    const fs::path expected = from_utf8(expected_text);
    EXPECT_EQ(read_file(expected), "[1728000017] 开始执行任务 t-1\n");
    // The viewer is not waited for: its line may come a little later.
    EXPECT_TRUE(testing::wait_for(
        [&] { return fs::exists(bin / "opened") && read_file(bin / "opened") == expected_text + "\n"; }));

    // A second export in the same second replaces the first file.
    log_file("20000.log", "newer\n");
    // The clock has not moved, so the name is the same and the file is overwritten, not numbered.
    ASSERT_TRUE(export_client_logs_blocking().ok());
    EXPECT_EQ(read_file(expected), "newer\n");
}

TEST_F(ExportTest, NoViewerStillAnswersThePath) {
    without_viewer();
    auto path = export_client_logs_blocking();
    ASSERT_TRUE(path.ok()) << path.error();
    // No log was written in this test, and an empty text still produces a file.
    EXPECT_EQ(read_file(*path), "");
}

TEST_F(ExportTest, UnwritableExportDirectoryIsTheError) {
    // A regular file under the folder's name makes it impossible to create the folder, for any
    // user and on any platform.
    write_file(dir / "data" / "log-exports", "a file where the folder belongs");
    auto path = export_client_logs_blocking();
    ASSERT_FALSE(path.ok());
    EXPECT_FALSE(path.error().empty());
}

TEST_F(ClientLogsTest, ClearCacheRemovesEntriesAndKeepsTheDirectory) {
    EXPECT_EQ(clear_client_cache().value(), 0u);  // no cache directory at all

    fs::create_directories(cache());
    EXPECT_EQ(clear_client_cache().value(), 0u);

    write_file(cache() / "a.bin", "a");
    write_file(cache() / "b.bin", "b");
    write_file(cache() / "nested" / "deeper" / "c.bin", "c");

    auto removed = clear_client_cache();
    ASSERT_TRUE(removed.ok()) << removed.error();
    // Counts the entries directly in the cache: a.bin, b.bin and nested. What lies inside nested
    // goes with it and is not counted.
    EXPECT_EQ(*removed, 3u);
    EXPECT_TRUE(fs::is_directory(cache()));
    EXPECT_TRUE(fs::is_empty(cache()));
}

TEST_F(ClientLogsTest, ClearCacheRemovesLinksAndNeverWhatTheyPointAt) {
    AMBREL_SKIP_UNDER_WINE("directory junctions and symbolic links");
    TempDir outside;
    write_file(outside / "keep.txt", "keep");
    fs::create_directories(cache() / "nested");
    directory_link(outside.path(), cache() / "link");
    // Also inside a directory that goes with everything in it.
    directory_link(outside.path(), cache() / "nested" / "inner-link");

    auto removed = clear_client_cache();
    ASSERT_TRUE(removed.ok()) << removed.error();
    // The two are link and nested; inner-link is removed as part of nested.
    EXPECT_EQ(*removed, 2u);
    EXPECT_TRUE(fs::is_empty(cache()));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");  // the links' target is untouched
}

TEST_F(ClientLogsTest, ClearCacheIsRefusedWhileATaskRuns) {
    write_file(cache() / "a.bin", "a");
    // The refusal must come before any deletion, which the file still being there shows.
    TASK_RUNNING = true;
    EXPECT_EQ(clear_client_cache().error(), "任务执行中，请稍后清理缓存");
    EXPECT_TRUE(fs::exists(cache() / "a.bin"));
}

TEST_F(ClientLogsTest, ClearCacheStopsAtTheFirstEntryItCannotRemove) {
    write_file(cache() / "locked" / "x.bin", "x");
#ifdef _WIN32
    // A file that another handle holds open without delete sharing cannot be removed.
    const HANDLE held = ::CreateFileW((cache() / "locked" / "x.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto removed = clear_client_cache();
    ::CloseHandle(held);
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root removes entries of a read-only directory";
    // Without write permission the folder can be listed, but its entry cannot be unlinked.
    fs::permissions(cache() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto removed = clear_client_cache();
    // Restored before the assertions, so that a failing one cannot leave a folder that the
    // temporary directory's cleanup is unable to delete.
    fs::permissions(cache() / "locked", fs::perms::owner_all);
#endif
    ASSERT_FALSE(removed.ok());
    EXPECT_FALSE(removed.error().empty());
}

}  // namespace
}  // namespace ambrel
