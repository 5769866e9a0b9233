// Child processes on Linux. Each program is started below a guard (process_guard.c): a
// small program, executed from memory, that leads a new session and is the subreaper of
// everything below it. It reaps orphans while the program runs and exits with the
// program's exit (a signal as 128 + its number), so that waiting for the guard through a
// pidfd is waiting for the program. Ending the tree tells the guard to stay until nothing
// is left below it, then kills every process of the session and every descendant of the
// guard, round after round; because orphans are reparented to the guard, a grandchild
// that moved to a process group or session of its own, or lost its parent, is found too.
//
// Between fork and exec only async-signal-safe calls are made: the client may run many
// threads, and a lock another thread held at the fork stays held in the copy.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/process_guard.h"

extern char** environ;

namespace ambrel::process {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }
Error errno_error(int e) { return err_text(errno_text(e)); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct PipePair {
    Fd read, write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
    return PipePair{Fd(fds[0]), Fd(fds[1])};
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::int32_t code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

// The program to execute: a text with a slash as it is (made absolute against the
// client's directory, not the child's), a bare name looked up on PATH as execvp does.
Result<std::string> resolve_program(const fs::path& program) {
    const std::string& name = program.native();
    if (name.empty()) return errno_error(ENOENT);
    if (name.find('/') != std::string::npos) {
        std::error_code ec;
        const fs::path abs = fs::absolute(program, ec);
        return ec ? name : abs.native();
    }
    const char* path_env = std::getenv("PATH");
    const std::string search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    int failure = ENOENT;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = search.find(':', start);
        const std::string_view dir =
            std::string_view(search).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                std::error_code ec;
                const fs::path abs = fs::absolute(candidate, ec);
                return ec ? candidate : abs.native();
            }
            failure = EACCES;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return errno_error(failure);
}

// The client's environment with the additions set on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        const std::string_view name = kv.substr(0, kv.find('='));
        const bool replaced =
            std::any_of(additions.begin(), additions.end(), [&](const auto& a) { return a.first == name; });
        if (!replaced) env.emplace_back(kv);
    }
    for (const auto& addition : additions) {
        const std::string& name = addition.first;
        const std::string& value = addition.second;
        // A name given twice: the last one counts.
        std::erase_if(env, [&](const std::string& s) {
            return s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=';
        });
        env.push_back(name + "=" + value);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (auto& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// ---- starting a program below a guard ----

// The guard program, embedded at build time (process_guard_image.c).
extern "C" const unsigned char ambrel_process_guard_image[];
extern "C" const unsigned long ambrel_process_guard_image_size;

std::atomic<bool> g_guard_image_enabled{true};

// The guard image in a sealed memory file, once per process; -1 where the host refuses
// memory files, and the forked copy then runs the guard itself.
int guard_image_fd() {
    if (!g_guard_image_enabled) return -1;
    static const int fd = [] {
#ifndef MFD_EXEC
        constexpr unsigned kExec = 0x10U;
#else
        constexpr unsigned kExec = MFD_EXEC;
#endif
        int m = ::memfd_create("ambrel-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING | kExec);
        if (m < 0 && errno == EINVAL) m = ::memfd_create("ambrel-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (m < 0) return -1;
        std::size_t done = 0;
        while (done < ambrel_process_guard_image_size) {
            const ssize_t n = ::write(m, ambrel_process_guard_image + done, ambrel_process_guard_image_size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(m);
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
        ::fcntl(m, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        return m;
    }();
    return fd;
}

struct ChildPlan {
    char** guard_argv;
    int guard_argc;
    char** envp;
    int stdin_fd;  // -1: inherit
    int stdout_fd;
    int stderr_fd;
    int report_fd;
    int image_fd;  // -1: run the guard in this copy
};

// Moves `fd` to a number of 3 or more, so that placing 0 to 4 cannot overwrite it.
int lift(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 5); }

// The forked copy of the client: async-signal-safe calls only. It places the streams at
// 0, 1, 2, the report pipe at 3 and the image at 4, drops every other descriptor of the
// client (its sockets, other children's pipes), and becomes the guard.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // The client's handlers and mask do not belong to the child (an ignored SIGPIPE,
    // for one, would survive exec).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int report = lift(plan.report_fd);
    if (report < 0) ::_exit(127);
    const auto fail = [report](int e) {
        const std::int32_t r[2] = {e, 0};
        (void)!::write(report, r, sizeof r);
        ::_exit(127);
    };
    const int in = lift(plan.stdin_fd), out = lift(plan.stdout_fd), errfd = lift(plan.stderr_fd);
    const int image = lift(plan.image_fd);
    if (out < 0 || errfd < 0 || (plan.stdin_fd >= 0 && in < 0)) fail(errno);
    if ((in >= 0 && ::dup2(in, 0) < 0) || ::dup2(out, 1) < 0 || ::dup2(errfd, 2) < 0 || ::dup2(report, 3) < 0)
        fail(errno);
    if (image >= 0 && ::dup2(image, 4) >= 0) ::fcntl(4, F_SETFD, FD_CLOEXEC);
    if (::close_range(image >= 0 ? 5 : 4, ~0U, 0) != 0)
        for (int fd = image >= 0 ? 5 : 4; fd < 65536; ++fd) ::close(fd);
    if (image >= 0) {
        ::fexecve(4, plan.guard_argv, plan.envp);
        ::close(4);
    }
    ambrel_process_guard(plan.guard_argc, plan.guard_argv, plan.envp);
}

struct Spawned {
    pid_t guard = -1;
    pid_t program = -1;
    Fd out, err;
};

Result<Spawned> spawn(const Options& options, bool detached) {
    AMBREL_TRY_ASSIGN(std::string program, resolve_program(options.program));
    std::vector<std::string> argv_texts{"ambrel-guard", detached ? "detached" : "run", options.cwd.native(), program,
                                        options.program.native()};
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_texts = child_environment(options.env);
    std::vector<char*> argv = pointers(argv_texts), envp = pointers(env_texts);

    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) return errno_error(errno);
    AMBREL_TRY_ASSIGN(PipePair report, make_pipe());
    PipePair out, errp;
    if (!detached) {
        AMBREL_TRY_ASSIGN(out, make_pipe());
        AMBREL_TRY_ASSIGN(errp, make_pipe());
    }

    const ChildPlan plan{
        .guard_argv = argv.data(),
        .guard_argc = static_cast<int>(argv_texts.size()),
        .envp = envp.data(),
        .stdin_fd = (detached || options.input == Input::Empty) ? null_fd.get() : -1,
        .stdout_fd = detached ? null_fd.get() : out.write.get(),
        .stderr_fd = detached ? null_fd.get() : errp.write.get(),
        .report_fd = report.write.get(),
        .image_fd = guard_image_fd(),
    };
    const pid_t guard = ::fork();
    if (guard < 0) return errno_error(errno);
    if (guard == 0) run_child(plan);

    report.write.reset();
    out.write.reset();
    errp.write.reset();
    null_fd.reset();

    std::int32_t r[2] = {EIO, 0};
    std::size_t have = 0;
    auto* bytes = reinterpret_cast<char*>(r);
    while (have < sizeof r) {
        const ssize_t n = ::read(report.read.get(), bytes + have, sizeof r - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have < sizeof r || r[0] != 0) {
        int ignored;
        while (::waitpid(guard, &ignored, 0) < 0 && errno == EINTR) {
        }
        return errno_error(have < sizeof r ? EIO : r[0]);
    }
    return Spawned{guard, static_cast<pid_t>(r[1]), std::move(out.read), std::move(errp.read)};
}

// ---- the tree, as /proc shows it ----

struct ProcEntry {
    pid_t pid, ppid, session;
    char state;
};

std::optional<ProcEntry> read_stat(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    // "pid (comm) state ppid pgrp session ...": comm may hold blanks and parentheses.
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(close + 2);
    ProcEntry e{pid, 0, 0, rest[0]};
    long fields[3] = {};
    rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
    for (long& f : fields) {
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), f);
        if (ec != std::errc()) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        if (!rest.empty()) rest.remove_prefix(1);
    }
    e.ppid = static_cast<pid_t>(fields[0]);
    e.session = static_cast<pid_t>(fields[2]);
    return e;
}

std::vector<ProcEntry> list_processes() {
    std::vector<ProcEntry> all;
    DIR* dir = ::opendir("/proc");
    if (!dir) return all;
    while (const dirent* d = ::readdir(dir)) {
        pid_t pid = 0;
        const std::string_view name(d->d_name);
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size()) continue;
        if (auto e = read_stat(pid)) all.push_back(*e);
    }
    ::closedir(dir);
    return all;
}

bool is_dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The living processes of the guard's session and below the guard (the guard excluded),
// and the set of every process of the tree with the guard, dead or alive.
struct Tree {
    std::vector<pid_t> living;
    std::set<pid_t> family;
};

Tree tree_of(pid_t guard, bool guard_alive) {
    const std::vector<ProcEntry> all = list_processes();
    Tree t;
    t.family.insert(guard);
    if (guard_alive) {
        std::multimap<pid_t, pid_t> children;
        for (const auto& e : all) children.emplace(e.ppid, e.pid);
        std::vector<pid_t> todo{guard};
        while (!todo.empty()) {
            const pid_t p = todo.back();
            todo.pop_back();
            const auto [b, e] = children.equal_range(p);
            for (auto it = b; it != e; ++it)
                if (t.family.insert(it->second).second) todo.push_back(it->second);
        }
    }
    for (const auto& e : all) {
        if (e.pid == guard || is_dead(e.state)) continue;
        if (e.session == guard || t.family.count(e.pid)) t.living.push_back(e.pid);
    }
    return t;
}

// SIGKILL through a pidfd, after checking that the pid still names a process of the
// tree: between the listing and the signal the process may have ended and its pid
// been given to another.
void kill_member(pid_t pid, pid_t guard, const std::set<pid_t>& family) {
    Fd pidfd(pidfd_open(pid));
    if (pidfd.get() < 0) {
        if (errno == ENOSYS) ::kill(pid, SIGKILL);
        return;
    }
    const auto e = read_stat(pid);
    if (e && (e->session == guard || family.count(e->ppid))) pidfd_send_signal(pidfd.get(), SIGKILL);
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// Waits up to `timeout` for the guard's exit (without reaping it).
void await_exit(int pidfd, pid_t guard, std::chrono::milliseconds timeout) {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
        return;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!has_exited(guard) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

}  // namespace

void detail::set_guard_image_enabled(bool enabled) { g_guard_image_enabled = enabled; }

// ---- ReadPipe ----

Result<std::size_t> ReadPipe::read_some(std::span<char> buffer) {
    if (native_ == kNone) return errno_error(EBADF);
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return errno_error(errno);
    }
}

Result<std::optional<std::size_t>> ReadPipe::read_some_for(std::span<char> buffer, std::chrono::milliseconds timeout) {
    if (native_ == kNone) return errno_error(EBADF);
    const auto until = std::chrono::steady_clock::now() + timeout;
    pollfd p{static_cast<int>(native_), POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30)));
        if (ready > 0) break;  // bytes, the end (POLLHUP) or an error: the read tells which
        if (ready == 0) return std::optional<std::size_t>{};
        if (errno != EINTR) return errno_error(errno);
    }
    AMBREL_TRY_ASSIGN(const std::size_t n, read_some(buffer));
    return std::optional<std::size_t>(n);
}

void ReadPipe::close() {
    if (native_ != kNone) ::close(static_cast<int>(std::exchange(native_, kNone)));
}

// ---- Process ----
// handle_a_ is the guard's pid, handle_b_ a pidfd on it (-1 without pidfd support).

Result<Process> Process::start(const Options& options) {
    AMBREL_TRY_ASSIGN(Spawned s, spawn(options, false));
    Process p;
    p.pid_ = s.program;
    p.handle_a_ = s.guard;
    p.handle_b_ = pidfd_open(s.guard);
    p.stdout_.emplace(s.out.release());
    p.stderr_.emplace(s.err.release());
    return p;
}

void Process::release() noexcept {
    if (handle_a_ >= 0 && !exit_code_) (void)kill_tree();
    if (handle_b_ >= 0) ::close(static_cast<int>(handle_b_));
    handle_a_ = handle_b_ = -1;
    stdout_.reset();
    stderr_.reset();
}

std::optional<ReadPipe> Process::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<ReadPipe> Process::take_stderr() { return std::exchange(stderr_, std::nullopt); }

Result<std::optional<std::int32_t>> Process::try_wait() {
    if (exit_code_) return exit_code_;
    if (handle_a_ < 0) return errno_error(ECHILD);
    int status = 0;
    pid_t got;
    do got = ::waitpid(static_cast<pid_t>(handle_a_), &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got < 0) return errno_error(errno);
    if (got == 0) return std::optional<std::int32_t>{};
    exit_code_ = code_of(status);
    return exit_code_;
}

Result<std::optional<std::int32_t>> Process::wait_for(std::chrono::milliseconds timeout) {
    if (exit_code_ || handle_a_ < 0) return try_wait();
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        AMBREL_TRY_ASSIGN(auto code, try_wait());
        if (code) return code;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return code;
        if (handle_b_ >= 0) {
            pollfd p{static_cast<int>(handle_b_), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return errno_error(errno);
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 1ms));
        }
    }
}

Result<std::int32_t> Process::wait() {
    if (exit_code_) return *exit_code_;
    if (handle_a_ < 0) return errno_error(ECHILD);
    int status = 0;
    pid_t got;
    do got = ::waitpid(static_cast<pid_t>(handle_a_), &status, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return errno_error(errno);
    exit_code_ = code_of(status);
    return *exit_code_;
}

Result<std::int32_t> Process::kill_tree() {
    if (exit_code_) return *exit_code_;
    if (handle_a_ < 0) return errno_error(ECHILD);
    const auto guard = static_cast<pid_t>(handle_a_);
    const int pidfd = static_cast<int>(handle_b_);
    // The guard keeps every orphan of the tree, and stays until none is left, from the
    // moment this signal is pending: before any process of the tree is killed.
    ::kill(guard, SIGUSR1);

    // The wait between rounds ends at once when the guard exits, which it does as soon
    // as nothing is left below it; only a tree that outlives the wait is listed again.
    auto pause = 5ms;
    int idle_rounds = 0;
    for (;;) {
        // While the guard lives its pid cannot be reused, so its session id and its
        // descendants are this tree's; the guard is reaped only after the last round.
        const bool guard_gone = has_exited(guard);
        const Tree tree = tree_of(guard, !guard_gone);
        for (const pid_t m : tree.living) kill_member(m, guard, tree.family);
        if (tree.living.empty()) {
            if (guard_gone) break;
            // Nothing below the guard: it leaves by itself at once; one that does not
            // (it lost the stop signal to an exit of its own) is killed.
            if (++idle_rounds > 10) ::kill(guard, SIGKILL);
        } else {
            idle_rounds = 0;
        }
        await_exit(pidfd, guard, pause);
        pause = std::min(pause * 2, 40ms);
    }
    return wait();
}

// ---- free functions ----

Status start_detached(const Options& options) {
    AMBREL_TRY_ASSIGN(Spawned s, spawn(options, true));
    int ignored;
    while (::waitpid(s.guard, &ignored, 0) < 0 && errno == EINTR) {
    }
    return {};
}

Status open_with_desktop(const fs::path& file) {
    Options o;
    o.program = "xdg-open";
    o.args = {file.native()};
    return start_detached(o);
}

Result<Options> npm_worker_options(std::string_view task_path) {
    Options o;
    o.program = "npm";
    o.args = {"run", "-s", "worker", "--", "--task", std::string(task_path)};
    return o;
}

}  // namespace ambrel::process
