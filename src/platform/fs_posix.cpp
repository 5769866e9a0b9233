#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ambrel::fsx {
namespace fs = std::filesystem;

namespace {
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};
}  // namespace

Result<std::string> read_file(const fs::path& p, ReadStage* failed_at) {
    if (failed_at) *failed_at = ReadStage::Open;
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return err_text(errno_text(errno));
    if (failed_at) *failed_at = ReadStage::Read;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_text(errno_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status write_file_synced(const fs::path& p, std::string_view content) {
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return err_text(errno_text(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_text(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return err_text(errno_text(errno));
    return {};
}

void sync_directory(const fs::path& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) (void)::fsync(d.get());
}

Status replace_via(const fs::path& tmp, const fs::path& target, std::string_view content,
                   ReplaceStage* failed_at) {
    if (failed_at) *failed_at = ReplaceStage::Write;
    AMBREL_TRY(write_file_synced(tmp, content));
    if (failed_at) *failed_at = ReplaceStage::Rename;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return err_text(errno_text(errno));
    // The rename itself must reach the disk too.
    sync_directory(target.has_parent_path() ? target.parent_path() : fs::path("."));
    return {};
}

Status write_file_atomic(const fs::path& p, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const fs::path tmp =
        dir / fmt::format(".{}.tmp-{}-{}", p.filename().string(), ::getpid(), counter.fetch_add(1));
    if (auto written = write_file_synced(tmp, content); !written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return err_text(errno_text(e));
    }
    sync_directory(dir);  // the rename itself must reach the disk too
    return {};
}

}  // namespace ambrel::fsx
