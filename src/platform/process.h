#pragma once
// Child processes of the client: the worker, the shop-window scripts and the file
// opener. One interface with one sibling implementation per host (process_posix.cpp;
// a process_win32.cpp with CreateProcessW, CREATE_NO_WINDOW and a job object holding
// the tree). No shell is ever involved: a program gets its argument vector as it is.
//
// On POSIX every started program runs in a new session of its own (no terminal), below
// a small guard process that the client forks for it. The guard is the session leader
// and the children's subreaper, so a grandchild that left its process group or its
// session, or whose parent died, still hangs below the guard and is found when the tree
// is ended. The guard passes the program's exit on as its own and is otherwise invisible.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ambrel::process {

/// What the child reads as standard input.
enum class Input {
    Inherit,  // the client's own standard input (the worker)
    Empty     // nothing: end of input at once (the window scripts)
};

/// A program and how to start it.
struct Options {
    /// A path, or a bare name that is looked up on the program search path.
    std::filesystem::path program;
    /// The arguments after the program, each handed over unchanged (UTF-8).
    std::vector<std::string> args;
    /// Windows only: when not empty, the command line handed to the system as it is,
    /// for a program that reads its command line itself (cmd.exe); see
    /// windows_command_line.h. Ignored on POSIX, where `args` always counts.
    std::string windows_command_line;
    /// The working directory; empty: the client's own.
    std::filesystem::path cwd;
    /// Set on top of the client's own environment (a name given again replaces it).
    std::vector<std::pair<std::string, std::string>> env;
    Input input = Input::Empty;
};

/// The read end of a child's output pipe, owned (closed on destruction). Move-only.
class ReadPipe {
public:
    ReadPipe() = default;
    explicit ReadPipe(std::intptr_t native) : native_(native) {}
    ReadPipe(ReadPipe&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
    ReadPipe& operator=(ReadPipe&& other) noexcept;
    ReadPipe(const ReadPipe&) = delete;
    ReadPipe& operator=(const ReadPipe&) = delete;
    ~ReadPipe() { close(); }

    bool is_open() const { return native_ != kNone; }
    /// Reads what is there (blocking until something is); 0 at the end of the pipe.
    /// The error is the system's description.
    Result<std::size_t> read_some(std::span<char> buffer);
    /// As read_some, but waits at most `timeout` for something to read: none when
    /// nothing came in time. (POSIX: poll(2) before the read; Windows: PeekNamedPipe on
    /// the anonymous pipe until bytes or its end are there, then ReadFile.)
    Result<std::optional<std::size_t>> read_some_for(std::span<char> buffer, std::chrono::milliseconds timeout);
    void close();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t native_ = kNone;  // a file descriptor, or a HANDLE on Windows
};

/// Everything a pipe gave until its end, or until a read failed (`error` then holds the
/// system's description and `bytes` what was read before), or until a deadline (`cut`).
struct Drained {
    std::string bytes;
    std::optional<std::string> error;
    bool cut = false;  // stopped by the deadline while the pipe was still open
};

/// Reads the pipe to its end and closes it.
Drained drain(ReadPipe pipe);

/// The moment after which a drain stops waiting for the end of its pipe. Unset at first
/// (no limit); the first `set` counts, and it may come from another thread while a drain
/// reads. Host-neutral: the drain looks at it between reads.
class DrainDeadline {
public:
    using Clock = std::chrono::steady_clock;
    void set(Clock::time_point at) noexcept {
        Clock::rep unset = kUnset;
        at_.compare_exchange_strong(unset, at.time_since_epoch().count());
    }
    std::optional<Clock::time_point> get() const noexcept {
        const Clock::rep at = at_.load();
        if (at == kUnset) return std::nullopt;
        return Clock::time_point(Clock::duration(at));
    }

private:
    static constexpr Clock::rep kUnset = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> at_{kUnset};
};

/// How often a drain with a deadline looks at it while nothing arrives.
inline constexpr std::chrono::milliseconds kDrainDeadlineCheck{50};

/// As drain, but stops once `deadline` has passed, also while the pipe is still open: a
/// process that inherited the write end (a tool a program left running) may hold it long
/// after the program itself ended. What was read is kept, and the pipe is closed.
Drained drain_until(ReadPipe pipe, const DrainDeadline& deadline);

/// A started child. Not safe for use from two threads at once; the output pipes, once
/// taken, may be read on threads of their own.
///
/// A child that is still running (or not yet waited for) when its Process is destroyed
/// has its tree ended and is reaped: whoever drops a child has given up on it, and no
/// process is left behind or left a zombie. Code that wants a program to outlive the
/// client's interest starts it with `start_detached`.
class Process {
public:
    /// Starts the program; standard output and standard error are pipes, standard input
    /// as `options.input`. The child has no terminal and no console window. The error is
    /// the system's description (a missing program gives the system's text for a
    /// missing file).
    static Result<Process> start(const Options& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    /// The process id of the started program.
    std::int64_t pid() const { return pid_; }

    /// The read ends of standard output and standard error, once each (later: none).
    std::optional<ReadPipe> take_stdout();
    std::optional<ReadPipe> take_stderr();

    /// The exit code when the program has ended, none while it runs; never waits.
    /// An exit code is the program's 32-bit code read as signed; a program ended by a
    /// signal gives 128 + the signal number.
    Result<std::optional<std::int32_t>> try_wait();

    /// As try_wait, but waits up to `timeout` and returns as soon as the program ends.
    Result<std::optional<std::int32_t>> wait_for(std::chrono::milliseconds timeout);

    /// Waits for the program to end.
    Result<std::int32_t> wait();

    /// Ends the whole tree (the program and every process started below it, also one
    /// that changed its process group or session), repeated until none is left, then
    /// reaps the program and gives its exit code. When the program had already ended,
    /// what is left of its session is ended all the same.
    Result<std::int32_t> kill_tree();

private:
    Process() = default;
    void release() noexcept;

    std::int64_t pid_ = -1;
    std::optional<std::int32_t> exit_code_;
    std::optional<ReadPipe> stdout_;
    std::optional<ReadPipe> stderr_;
    // The guard process on POSIX (pid and pidfd); the process and job handles on Windows.
    std::intptr_t handle_a_ = -1;
    std::intptr_t handle_b_ = -1;
};

/// How long `run_to_end` goes on reading a program's outputs after it has ended.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{3000};

/// A program run to its end with empty standard input.
struct Completed {
    std::int32_t exit_code = -1;
    std::string out;  // raw bytes
    std::string err;  // raw bytes
};

/// Starts the program with empty standard input, drains both outputs while it runs,
/// waits for it and gives its exit code with both outputs (what arrived until they
/// closed, or until kOutputGraceAfterExit after the program's end, whichever is first).
/// The error is the system's description of a failure to start it or to wait for it.
Result<Completed> run_to_end(Options options);

/// Starts the program and lets it go: it is never waited for, and never left a zombie
/// of the client. Standard streams lead nowhere. For `xdg-open FILE` (on Windows
/// `explorer FILE`).
Status start_detached(const Options& options);

/// Shows a file the desktop's way, started and not waited for: on Windows `explorer FILE`,
/// here `xdg-open FILE` (looked up on the program search path).
Status open_with_desktop(const std::filesystem::path& file);

/// The development form of the worker command, `npm run -s worker -- --task PATH`: on
/// POSIX the program npm with those arguments; on Windows `cmd /C npm ...` with the
/// task path quoted and escaped for the command interpreter. The working directory,
/// environment and input are the caller's to add.
Result<Options> npm_worker_options(std::string_view task_path);

namespace detail {
/// TESTS ONLY: on POSIX, whether the guard is executed from its image (the default) or
/// run by the forked copy of the client, as on a host that refuses to execute it.
void set_guard_image_enabled(bool enabled);
}  // namespace detail

}  // namespace ambrel::process
