#include <windows.h>

#include "platform/file_lock.h"
#include "platform/win32_text.h"

namespace ambrel {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    // Not inherited (no security attributes), so a child never holds the lock on; shared
    // for reading, writing and deleting, so the lock keeps only cooperating code out.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return err_text(win32::last_error_text());
    // The whole file, however long it grows; a lock belongs to its handle, so two handles
    // of one process exclude each other as two processes do.
    OVERLAPPED at{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
        const DWORD e = ::GetLastError();
        ::CloseHandle(h);
        return err_text(win32::error_text(e));
    }
    return FileLock(reinterpret_cast<Handle>(h));
}

void FileLock::release() noexcept {
    if (handle_ == kNone) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED at{};
    ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
    ::CloseHandle(h);
    handle_ = kNone;
}

}  // namespace ambrel
