#include "platform/fs.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#endif

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/host_path.h"
#include "test_support.h"

namespace ambrel::fsx {
namespace {

namespace fs = std::filesystem;

fs::path from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string repeated(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The system's refusal of a name longer than its limit. wine words the host file
// system's refusal as a missing file.
::testing::AssertionResult is_name_too_long(const std::string& error) {
#ifdef _WIN32
    if (testing::running_under_wine() && error == win32::error_text(ERROR_FILE_NOT_FOUND))
        return ::testing::AssertionSuccess();
#endif
    return testing::is_system_error(error, "", "File name too long");
}

// A name of the system's longest length is written, and one unit longer is refused.
// The temporary file must fit wherever the final name fits.
void expect_written_at_the_limit(const fs::path& dir, const std::string& name, const std::string& too_long) {
    SCOPED_TRACE(name);
    const auto p = dir / from_utf8(name);
    const auto written = write_file_atomic(p, "whole");
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*read_file(p), "whole");
    EXPECT_TRUE(is_name_too_long(write_file_atomic(dir / from_utf8(too_long), "x").error()));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    fs::remove(p);
}

// The writers of the cases below run in processes of their own: this program started
// again with one of the disabled cases at the end of this file, told by these variables
// which file to write, where to meet the others and which writer it is.
constexpr const char* kWriterFile = "AMBREL_TEST_WRITER_FILE";
constexpr const char* kWriterGate = "AMBREL_TEST_WRITER_GATE";
constexpr const char* kWriterIndex = "AMBREL_TEST_WRITER_INDEX";

struct WriterTask {
    fs::path file;
    fs::path gate;
    int index = 0;
};

// The task of a writer process; none when the case runs by other means.
std::optional<WriterTask> writer_task() {
    const auto file = env::get(kWriterFile), gate = env::get(kWriterGate), index = env::get(kWriterIndex);
    if (!file || !gate || !index) return std::nullopt;
    return WriterTask{host_path::from_utf8(*file), host_path::from_utf8(*gate), std::stoi(*index)};
}

fs::path ready_mark(const fs::path& gate, int index) { return gate / ("ready-" + std::to_string(index)); }

// Tells the test that this writer is ready, then waits until all are: a process started
// late (as under wine, where a start takes long) would otherwise write alone.
void meet_at_gate(const WriterTask& task) {
    testing::write_file(ready_mark(task.gate, task.index), "");
    ASSERT_TRUE(testing::wait_for([&] { return fs::exists(task.gate / "go"); }, std::chrono::seconds(60)));
}

// Writer processes started together on one file; `test` names the disabled case each runs.
class WriterProcesses {
public:
    WriterProcesses(std::string_view test, const fs::path& file, int count) {
        for (int i = 0; i < count; ++i) {
            auto child = testing::start_disabled_case(test, {{kWriterFile, host_path::display(file)},
                                                             {kWriterGate, host_path::display(gate_.path())},
                                                             {kWriterIndex, std::to_string(i)}});
            if (!child.ok()) throw std::runtime_error(child.error());
            children_.push_back(std::move(*child));
        }
    }

    // Lets them write once every one of them is ready.
    void go() {
        ASSERT_TRUE(testing::wait_for(
            [&] {
                for (std::size_t i = 0; i < children_.size(); ++i)
                    if (!fs::exists(ready_mark(gate_.path(), static_cast<int>(i)))) return false;
                return true;
            },
            std::chrono::seconds(60)));
        testing::write_file(gate_ / "go", "");
    }

    // Every writer ended and passed its case; a failing one shows its output.
    void expect_all_passed() {
        for (auto& child : children_) {
            std::optional<std::int32_t> code;
            if (auto waited = child.wait_for(std::chrono::minutes(3)); waited.ok()) code = *waited;
            if (!code) {
                (void)child.kill_tree();
                ADD_FAILURE() << "writer " << child.pid() << " did not end";
            } else if (*code != 0) {
                ADD_FAILURE() << "writer " << child.pid() << " exited with " << *code << ":\n"
                              << process::drain(*child.take_stdout()).bytes;
            }
        }
    }

private:
    testing::TempDir gate_;
    std::vector<process::Process> children_;
};

std::size_t regular_files(const fs::path& dir) {
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    return files;
}

#ifdef _WIN32
// The directory of `dir` in the verbatim form, so that only the limit of one name counts
// (not the whole path's limit of the older Windows calls).
fs::path verbatim(const testing::TempDir& dir) { return fs::path(L"\\\\?\\" + dir.path().native()); }

// Locks every byte of a file, also those beyond its end, through a handle of its own:
// reads and writes of other handles fail there while opening it still works.
class LockedFile {
public:
    explicit LockedFile(const fs::path& p)
        : h_(::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {
        OVERLAPPED at{};
        locked_ = h_ != INVALID_HANDLE_VALUE &&
                  ::LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at);
    }
    ~LockedFile() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    bool locked() const { return locked_; }

private:
    HANDLE h_;
    bool locked_ = false;
};
#endif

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
    EXPECT_TRUE(testing::is_system_error(missing_dir.error(), "", "No such file or directory"));
}

TEST(AtomicWrite, ANameAtTheSystemLimitIsWritten) {
    testing::TempDir dir;
#ifdef _WIN32
    // Windows counts a name in UTF-16 units, 255 at most; wine keeps names on the host's
    // file system, whose limit of 255 bytes this name meets too.
    expect_written_at_the_limit(verbatim(dir), std::string(250, 'n') + ".json", std::string(251, 'n') + ".json");
#else
    // 255 bytes at most; the stem cut for the temporary name must count bytes.
    expect_written_at_the_limit(dir.path(), repeated("安", 83) + ".json", std::string(251, 'n') + ".json");
#endif
}

#ifdef _WIN32
// Where UTF-16 units and UTF-8 bytes part: a temporary name cut by bytes would not fit,
// nor one that splits a surrogate pair.
TEST(AtomicWrite, AWideNameAtTheSystemLimitIsWritten) {
    AMBREL_SKIP_UNDER_WINE("names longer than the host file system's 255 bytes");
    testing::TempDir dir;
    expect_written_at_the_limit(verbatim(dir), repeated("安", 250) + ".json", repeated("安", 251) + ".json");
    // 1 + 124 × 2 + 6 units: the temporary name's cut at 64 units falls inside a pair.
    expect_written_at_the_limit(verbatim(dir), "n" + repeated("😀", 124) + "x.json",
                                "nn" + repeated("😀", 124) + "x.json");
}
#endif

// Threads of several processes replacing one file: every write succeeds and the file
// always ends as one writer's whole content.
constexpr int kReplacingThreads = 4;

// Lengths differ, so two writers sharing a temporary file would leave a mixed tail.
std::string replacer_content(int writer) { return std::string(1000 + 997 * writer, static_cast<char>('a' + writer)); }

TEST(AtomicWrite, ConcurrentWritersOfOneFileNeverShareATemporaryFile) {
    testing::TempDir dir;
    const auto p = dir / "shared.json";
    WriterProcesses writers("ConcurrentWriter.DISABLED_ReplacesFromThreads", p, 4);
    writers.go();
    writers.expect_all_passed();
    const auto content = read_file(p);
    ASSERT_TRUE(content.ok());
    ASSERT_FALSE(content->empty());
    EXPECT_EQ(*content, replacer_content(content->front() - 'a'));
    EXPECT_EQ(regular_files(dir.path()), 1u);
}

// A writer killed at any moment of its work leaves the old or the new content, never a
// mix or an empty file.
TEST(AtomicWrite, AKilledWriterLeavesTheOldOrTheNewContent) {
    testing::TempDir dir, gate;
    const auto p = dir / "r.json";
    const std::string a(200000, 'a'), b(300000, 'b');
    ASSERT_TRUE(write_file_atomic(p, a).ok());
    for (int round = 0; round < 20; ++round) {
        auto child = testing::start_disabled_case("ConcurrentWriter.DISABLED_AlternatesUntilKilled",
                                                  {{kWriterFile, host_path::display(p)},
                                                   {kWriterGate, host_path::display(gate.path())},
                                                   {kWriterIndex, std::to_string(round)}});
        ASSERT_TRUE(child.ok()) << child.error();
        // Killed once it writes (a start may be slow), at a different moment of its loop
        // each round.
        ASSERT_TRUE(testing::wait_for([&] { return fs::exists(ready_mark(gate.path(), round)); },
                                      std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + round * 700));
        ASSERT_TRUE(child->kill_tree().ok());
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
    EXPECT_TRUE(testing::is_system_error(unwritable.error(), "", "No such file or directory"));
    EXPECT_EQ(stage, ReplaceStage::Write);

    // A target that is a non-empty directory cannot be replaced by a file.
    std::filesystem::create_directories(dir / "c.json" / "inside");
    const auto unrenamable = replace_via(dir / "c.tmp", dir / "c.json", "x", &stage);
    ASSERT_FALSE(unrenamable.ok());
    EXPECT_TRUE(testing::is_system_error(unrenamable.error(), "", "Is a directory"));
    EXPECT_EQ(stage, ReplaceStage::Rename);
    EXPECT_EQ(*read_file(dir / "c.tmp"), "x");
}

TEST(AppendFile, CreatesThenAppendsAndTellsOpenFromWrite) {
    testing::TempDir dir;
    const auto p = dir / "a.log";
    ASSERT_TRUE(append_file(p, "one\n").ok());
    ASSERT_TRUE(append_file(p, "").ok());
    ASSERT_TRUE(append_file(p, "two\n").ok());
    EXPECT_EQ(*read_file(p), "one\ntwo\n");

    AppendStage stage;
    const auto unopenable = append_file(dir / "no" / "a.log", "x", &stage);
    EXPECT_TRUE(testing::is_system_error(unopenable.error(), "", "No such file or directory"));
    EXPECT_EQ(stage, AppendStage::Open);
#ifdef _WIN32
    if (testing::running_under_wine()) {
        // wine keeps byte-range locks out of writes, but it reaches the host's devices:
        // the one that is always full opens and refuses every write.
        const auto unwritable = append_file(L"Z:\\dev\\full", "x", &stage);
        EXPECT_EQ(unwritable.error(), win32::error_text(ERROR_DISK_FULL));
    } else {
        LockedFile locked(dir / "locked.log");
        ASSERT_TRUE(locked.locked());
        const auto unwritable = append_file(dir / "locked.log", "x", &stage);
        EXPECT_EQ(unwritable.error(), win32::error_text(ERROR_LOCK_VIOLATION));
    }
#else
    const auto unwritable = append_file("/dev/full", "x", &stage);
    EXPECT_EQ(unwritable.error(), "No space left on device");
#endif
    EXPECT_EQ(stage, AppendStage::Write);
}

// Processes share a log without a common lock: each entry must land whole.
constexpr int kAppendedEntries = 100;

std::string appended_entry(int writer) { return std::string(150000 + writer, static_cast<char>('a' + writer)) + "\n"; }

TEST(AppendFile, EntriesOfConcurrentProcessesNeverInterleave) {
    // Windows appends each write of a handle opened for appending only at the end as it
    // is then; wine seeks to the end and writes there, so two processes overwrite each other.
    AMBREL_SKIP_UNDER_WINE("appends of processes that stay whole");
    testing::TempDir dir;
    const auto p = dir / "shared.log";
    constexpr int kProcesses = 6;
    WriterProcesses writers("ConcurrentWriter.DISABLED_Appends", p, kProcesses);
    writers.go();
    writers.expect_all_passed();
    const std::string text = *read_file(p);
    std::vector<int> seen(kProcesses, 0);
    std::size_t at = 0;
    while (at < text.size()) {
        const int proc = text[at] - 'a';
        ASSERT_TRUE(proc >= 0 && proc < kProcesses) << "at " << at;
        const std::string e = appended_entry(proc);
        ASSERT_EQ(text.compare(at, e.size(), e), 0) << "entry split at " << at << " of " << text.size() << " bytes";
        ++seen[static_cast<std::size_t>(proc)];
        at += e.size();
    }
    for (int proc = 0; proc < kProcesses; ++proc)
        EXPECT_EQ(seen[static_cast<std::size_t>(proc)], kAppendedEntries) << proc;
}

TEST(ReadFile, TellsOpenFromRead) {
    testing::TempDir dir;
    ReadStage stage;
    EXPECT_FALSE(read_file(dir / "none", &stage).ok());
    EXPECT_EQ(stage, ReadStage::Open);
    const auto r = read_file(dir.path(), &stage);
    EXPECT_TRUE(testing::is_system_error(r.error(), "", "Is a directory"));
#ifdef _WIN32
    // Windows refuses to open a directory as a file; the read of a locked file fails.
    EXPECT_EQ(stage, ReadStage::Open);
    if (testing::running_under_wine()) {
        // wine keeps byte-range locks out of reads, but it reaches the host's files: a
        // process's memory opens and fails at the read of its unmapped first page.
        const auto unreadable = read_file(L"Z:\\proc\\self\\mem", &stage);
        EXPECT_FALSE(unreadable.ok());
    } else {
        ASSERT_TRUE(write_file_atomic(dir / "locked.json", "{}").ok());
        LockedFile locked(dir / "locked.json");
        ASSERT_TRUE(locked.locked());
        const auto unreadable = read_file(dir / "locked.json", &stage);
        EXPECT_EQ(unreadable.error(), win32::error_text(ERROR_LOCK_VIOLATION));
    }
#endif
    EXPECT_EQ(stage, ReadStage::Read);
}

// The writer processes of the cases above, run only when one of them starts it.

TEST(ConcurrentWriter, DISABLED_ReplacesFromThreads) {
    const auto task = writer_task();
    if (!task) GTEST_SKIP() << "started by AtomicWrite.ConcurrentWritersOfOneFileNeverShareATemporaryFile";
    meet_at_gate(*task);
    std::mutex m;
    std::string first_error;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kReplacingThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string content = replacer_content(task->index * kReplacingThreads + t);
                for (int r = 0; r < 50; ++r) {
                    if (auto written = write_file_atomic(task->file, content); !written.ok()) {
                        std::lock_guard lock(m);
                        if (first_error.empty()) first_error = written.error();
                    }
                }
            });
        }
    }
    EXPECT_EQ(first_error, "");
}

TEST(ConcurrentWriter, DISABLED_AlternatesUntilKilled) {
    const auto task = writer_task();
    if (!task) GTEST_SKIP() << "started by AtomicWrite.AKilledWriterLeavesTheOldOrTheNewContent";
    const std::string a(200000, 'a'), b(300000, 'b');
    (void)write_file_atomic(task->file, b);
    testing::write_file(ready_mark(task->gate, task->index), "");
    for (;;) {
        (void)write_file_atomic(task->file, a);
        (void)write_file_atomic(task->file, b);
    }
}

TEST(ConcurrentWriter, DISABLED_Appends) {
    const auto task = writer_task();
    if (!task) GTEST_SKIP() << "started by AppendFile.EntriesOfConcurrentProcessesNeverInterleave";
    meet_at_gate(*task);
    const std::string entry = appended_entry(task->index);
    for (int i = 0; i < kAppendedEntries; ++i) {
        const auto appended = append_file(task->file, entry);
        ASSERT_TRUE(appended.ok()) << appended.error();
    }
}

}  // namespace
}  // namespace ambrel::fsx
