// What every host shares of the process layer: moving pipes and processes, draining a
// pipe (to its end, or to a deadline), and running a program to its end.
#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"

namespace ambrel::process {

ReadPipe& ReadPipe::operator=(ReadPipe&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

Drained drain(ReadPipe pipe) {
    Drained d;
    char buffer[65536];
    for (;;) {
        auto n = pipe.read_some(buffer);
        if (!n) {
            d.error = n.error();
            break;
        }
        if (*n == 0) break;
        d.bytes.append(buffer, *n);
    }
    pipe.close();
    return d;
}

Drained drain_until(ReadPipe pipe, const DrainDeadline& deadline) {
    Drained d;
    char buffer[65536];
    for (;;) {
        // Looked at before every read, so that a pipe that never runs dry still stops.
        auto wait = kDrainDeadlineCheck;
        if (const auto at = deadline.get()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - DrainDeadline::Clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                d.cut = true;
                break;
            }
            wait = std::min(wait, left);
        }
        auto n = pipe.read_some_for(buffer, wait);
        if (!n) {
            d.error = n.error();
            break;
        }
        if (!*n) continue;  // nothing in time
        if (**n == 0) break;
        d.bytes.append(buffer, **n);
    }
    pipe.close();
    return d;
}

// Moving and dropping are the same on every host; `release` is the host's own.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)),
      handle_a_(std::exchange(other.handle_a_, -1)),
      handle_b_(std::exchange(other.handle_b_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
        stdout_ = std::exchange(other.stdout_, std::nullopt);
        stderr_ = std::exchange(other.stderr_, std::nullopt);
        handle_a_ = std::exchange(other.handle_a_, -1);
        handle_b_ = std::exchange(other.handle_b_, -1);
    }
    return *this;
}

Process::~Process() { release(); }

Result<Completed> run_to_end(Options options) {
    options.input = Input::Empty;
    AMBREL_TRY_ASSIGN(Process child, Process::start(options));
    // Both pipes are read at once, so that a child writing much to one of them never
    // blocks while the other is being read. Once the program has ended, a process it left
    // running that still holds an output (a browser started with the script's streams)
    // may keep the pipe open for good: the reading then ends after a short grace.
    DrainDeadline deadline;
    Drained out, err;
    std::thread out_reader, err_reader;
    try {
        out_reader = std::thread([&out, &deadline, pipe = *child.take_stdout()]() mutable {
            out = drain_until(std::move(pipe), deadline);
        });
        err_reader = std::thread([&err, &deadline, pipe = *child.take_stderr()]() mutable {
            err = drain_until(std::move(pipe), deadline);
        });
    } catch (const std::system_error& e) {
        deadline.set(DrainDeadline::Clock::now());
        if (out_reader.joinable()) out_reader.join();
        return err_text(e.code().message());  // the child's tree is ended as it goes
    }
    auto code = child.wait();
    deadline.set(DrainDeadline::Clock::now() + (code ? kOutputGraceAfterExit : std::chrono::milliseconds(0)));
    out_reader.join();
    err_reader.join();
    if (!code) return std::move(code).take_error();
    return Completed{*code, std::move(out.bytes), std::move(err.bytes)};
}

}  // namespace ambrel::process
