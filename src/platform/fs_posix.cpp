#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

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
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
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

namespace {
// Writes all of `content`: a write cut short (a signal, a nearly full disk) is followed by
// the rest rather than losing it.
Status write_all(const Fd& fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_text(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status write_all_synced(Fd fd, std::string_view content) {
    AMBREL_TRY(write_all(fd, content));
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return err_text(errno_text(errno));
    return {};
}

Status rename_into_place(const fs::path& tmp, const fs::path& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return err_text(errno_text(errno));
    // The rename itself must reach the disk too.
    sync_directory(target.has_parent_path() ? target.parent_path() : fs::path("."));
    return {};
}

// At most this many bytes of the final name go into a temporary name, so that the
// temporary name fits wherever the final one does (the system allows 255 bytes).
constexpr std::size_t kTmpStemBytes = 64;

// The start of `name`, cut before a UTF-8 continuation byte so no character is halved.
std::string_view name_stem(std::string_view name) {
    if (name.size() <= kTmpStemBytes) return name;
    std::size_t n = kTmpStemBytes;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}
}  // namespace

Status write_file_synced(const fs::path& p, std::string_view content) {
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return err_text(errno_text(errno));
    return write_all_synced(std::move(fd), content);
}

Status append_file(const fs::path& p, std::string_view content, AppendStage* failed_at) {
    if (failed_at) *failed_at = AppendStage::Open;
    // Shared with any other reader or writer; the umask decides the mode, as for any log.
    Fd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return err_text(errno_text(errno));
    if (failed_at) *failed_at = AppendStage::Write;
    // One call carries the whole entry; only a full disk or a signal returns short.
    AMBREL_TRY(write_all(fd, content));
    if (::close(fd.release()) != 0) return err_text(errno_text(errno));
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
    return rename_into_place(tmp, target);
}

Status write_file_atomic(const fs::path& p, std::string_view content, FileKind kind) {
    static std::atomic<unsigned long long> counter{0};
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const std::string name = p.filename().string();
    // The process id and the counter keep writers of this and other processes apart;
    // O_EXCL steps over a file a crashed writer left under the same name. The name ends
    // in the counter, never in ".json", so listings by extension never take it.
    fs::path tmp;
    int raw = -1;
    do {
        tmp = dir / fmt::format(".{}.tmp-{}-{}", name_stem(name), ::getpid(), counter.fetch_add(1));
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kind == FileKind::Executable ? 0755 : 0644);
    } while (raw < 0 && errno == EEXIST);
    if (raw < 0) return err_text(errno_text(errno));
    if (auto written = write_all_synced(Fd(raw), content); !written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (auto renamed = rename_into_place(tmp, p); !renamed) {
        ::unlink(tmp.c_str());
        return renamed;
    }
    return {};
}

Status remove_tree(const fs::path& p) {
    // std::filesystem removes a symbolic link here as the link itself.
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return err_text(describe(ec));
    return {};
}

}  // namespace ambrel::fsx
