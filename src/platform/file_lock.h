#pragma once
// An exclusive advisory lock on a lock file, for serialising work on shared files across
// processes. The lock belongs to one open handle: another process, or another handle in
// this process, waits until it is released. Only cooperating code is held back; the
// files themselves stay open to everyone. One sibling per host: flock on POSIX,
// LockFileEx on the whole file on Windows.

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace ambrel {

class FileLock {
public:
    /// Opens `path` (creating it empty when missing; its directory must exist) and waits
    /// until the lock is held. The error is the system's description.
    static Result<FileLock> acquire(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    /// Releases the lock and closes the handle.
    ~FileLock();

private:
    // A file descriptor, or a HANDLE on Windows; kNone when the object was moved from.
    using Handle = std::intptr_t;
    static constexpr Handle kNone = -1;
    explicit FileLock(Handle h) : handle_(h) {}
    void release() noexcept;

    Handle handle_ = kNone;
};

}  // namespace ambrel
