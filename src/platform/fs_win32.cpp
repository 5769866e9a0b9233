#include "platform/fs.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace ambrel::fsx {
namespace fs = std::filesystem;

namespace {

// The system's description of an error in UTF-8, without the line break Windows ends it with.
std::string error_text(DWORD e) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0,
        reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) ::LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    if (w.empty()) return "error " + std::to_string(e);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), size, nullptr, nullptr);
    return out;
}

Error last_error() { return err_text(error_text(::GetLastError())); }

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (valid()) ::CloseHandle(h_);
    }
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (valid()) ::CloseHandle(h_);
            h_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

private:
    HANDLE h_;
};

// Readers share everything, so a file being read never blocks a rename over it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Handles from CreateFileW without security attributes are not inherited, so a worker
// started meanwhile never holds one of these files open.
Handle open_file(const fs::path& p, DWORD access, DWORD share, DWORD disposition) {
    return Handle(::CreateFileW(p.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

Status write_all(HANDLE h, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, std::size_t{1} << 30));
        DWORD written = 0;
        if (!::WriteFile(h, content.data() + done, chunk, &written, nullptr)) return last_error();
        done += written;
    }
    return {};
}

Status write_all_synced(Handle h, std::string_view content) {
    AMBREL_TRY(write_all(h.get(), content));
    if (!::FlushFileBuffers(h.get()) || !::CloseHandle(h.release())) return last_error();
    return {};
}

// A file Windows may replace once nobody holds it open: not a directory, not read-only.
bool replaceable_file(const fs::path& p) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// Write-through makes the rename itself reach the disk before the call returns; Windows
// has no separate flush of a directory's entries.
//
// Windows refuses to replace a file while any handle is open on it: a reader's, or that
// of another writer whose rename has just put its file there. Such a refusal lasts a
// moment, so the rename is tried again for up to about two seconds; a target that can
// never be replaced is refused at once.
Status rename_into_place(const fs::path& tmp, const fs::path& target) {
    constexpr int kAttempts = 50;
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD e = ::GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == kAttempts ||
            !replaceable_file(target))
            return err_text(error_text(e));
        ::Sleep(std::min<DWORD>(DWORD{1} << std::min(attempt, 6), 50));
    }
}

// At most this many UTF-16 units of the final name go into a temporary name, so that the
// temporary name fits wherever the final one does (the system allows 255).
constexpr std::size_t kTmpStemUnits = 64;

// The start of `name`, never cut between the two halves of a surrogate pair.
std::wstring name_stem(const std::wstring& name) {
    if (name.size() <= kTmpStemUnits) return name;
    std::size_t n = kTmpStemUnits;
    if (name[n] >= 0xDC00 && name[n] <= 0xDFFF) --n;
    return name.substr(0, n);
}

}  // namespace

Result<std::string> read_file(const fs::path& p, ReadStage* failed_at) {
    if (failed_at) *failed_at = ReadStage::Open;
    Handle h = open_file(p, GENERIC_READ, kShareAll, OPEN_EXISTING);
    if (!h.valid()) return last_error();
    if (failed_at) *failed_at = ReadStage::Read;
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return last_error();
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

Status write_file_synced(const fs::path& p, std::string_view content) {
    Handle h = open_file(p, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS);
    if (!h.valid()) return last_error();
    return write_all_synced(std::move(h), content);
}

Status append_file(const fs::path& p, std::string_view content, AppendStage* failed_at) {
    if (failed_at) *failed_at = AppendStage::Open;
    // Append access alone: every write goes to the end of the file as it is then, also
    // when other processes append to it.
    Handle h = open_file(p, FILE_APPEND_DATA, kShareAll, OPEN_ALWAYS);
    if (!h.valid()) return last_error();
    if (failed_at) *failed_at = AppendStage::Write;
    AMBREL_TRY(write_all(h.get(), content));
    if (!::CloseHandle(h.release())) return last_error();
    return {};
}

void sync_directory(const fs::path&) {
    // Nothing to do: renames here are written through (see rename_into_place).
}

Status replace_via(const fs::path& tmp, const fs::path& target, std::string_view content,
                   ReplaceStage* failed_at) {
    if (failed_at) *failed_at = ReplaceStage::Write;
    AMBREL_TRY(write_file_synced(tmp, content));
    if (failed_at) *failed_at = ReplaceStage::Rename;
    return rename_into_place(tmp, target);
}

Status write_file_atomic(const fs::path& p, std::string_view content, FileKind) {
    static std::atomic<unsigned long long> counter{0};
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(L".");
    const std::wstring stem = name_stem(p.filename().native());
    // As on other hosts: the process id and the counter keep writers apart, CREATE_NEW
    // steps over a file a crashed writer left, and the name never ends in ".json".
    fs::path tmp;
    Handle h(INVALID_HANDLE_VALUE);
    for (;;) {
        tmp = dir / (L"." + stem + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(counter.fetch_add(1)));
        h = open_file(tmp, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW);
        if (h.valid()) break;
        const DWORD e = ::GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return err_text(error_text(e));
    }
    if (auto written = write_all_synced(std::move(h), content); !written) {
        ::DeleteFileW(tmp.c_str());
        return written;
    }
    if (auto renamed = rename_into_place(tmp, p); !renamed) {
        ::DeleteFileW(tmp.c_str());
        return renamed;
    }
    return {};
}

Status remove_tree(const fs::path& p) {
    // std::filesystem cannot be used here: its Windows build reads a junction or a
    // directory link as the directory it points at and would empty that directory.
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
        return err_text(error_text(e));
    }
    const bool directory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // The names are taken first, so removing entries never disturbs the listing.
        std::vector<fs::path> children;
        WIN32_FIND_DATAW found;
        const HANDLE find =
            ::FindFirstFileExW((p / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (find == INVALID_HANDLE_VALUE) return last_error();
        do {
            const std::wstring_view name = found.cFileName;
            if (name != L"." && name != L"..") children.push_back(p / found.cFileName);
        } while (::FindNextFileW(find, &found));
        const DWORD e = ::GetLastError();
        ::FindClose(find);
        if (e != ERROR_NO_MORE_FILES) return err_text(error_text(e));
        for (const fs::path& child : children) AMBREL_TRY(remove_tree(child));
    }
    // A directory link or junction goes with RemoveDirectoryW, which removes the link only.
    if (!(directory ? ::RemoveDirectoryW(p.c_str()) : ::DeleteFileW(p.c_str()))) return last_error();
    return {};
}

}  // namespace ambrel::fsx
