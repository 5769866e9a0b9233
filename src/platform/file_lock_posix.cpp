#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.h"
#include "platform/fs.h"

namespace ambrel {

namespace {
Error system_error_text(int e) { return err_text(fsx::describe(std::error_code(e, std::generic_category()))); }
}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    // Close-on-exec: a child that inherited the descriptor would hold the lock on.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return system_error_text(errno);
    // flock, not fcntl: its lock belongs to the open file, so two threads of one process
    // exclude each other too, as LockFileEx handles do.
    int rc = -1;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        return system_error_text(e);
    }
    return FileLock(fd);
}

void FileLock::release() noexcept {
    if (handle_ == kNone) return;
    // Closing the last descriptor of the open file releases its lock.
    ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

}  // namespace ambrel
