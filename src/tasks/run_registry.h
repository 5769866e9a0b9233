#pragma once
// The process-wide state of task runs: whether a run is active, which task its worker
// runs and how to cancel it, and which tasks were stopped before their run started.
// Lock order, wherever both are held: RUNNING_TASK before PRE_CANCELLED_TASKS.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "tasks/task_state.h"

namespace ambrel {

/// A flag shared by the runner, the registry and the heartbeat thread of one run.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

/// The run whose worker is running: its task id and its cancel flag (raised, never lowered).
struct RunningTask {
    std::string taskId;
    SharedFlag cancel;
};

/// A value behind its own mutex; lock `mutex` for every look at `value`.
template <class T>
struct Locked {
    std::mutex mutex;
    T value{};
};

extern Locked<std::optional<RunningTask>> RUNNING_TASK;

/// Ids stopped while not running, oldest first; an id may stand more than once.
extern Locked<std::deque<std::string>> PRE_CANCELLED_TASKS;
inline constexpr std::size_t kPreCancelledLimit = 128;

/// Sets RUNNING_TASK to none, then clears TASK_RUNNING.
void release_running_task();

/// Held by a run from the moment it took TASK_RUNNING; releasing it (on every way out)
/// is `release_running_task`. Move-only, so that a command that reserved the flag can
/// hand it to the runner.
class RunningTaskGuard {
public:
    /// Takes TASK_RUNNING by a compare-and-set; "已有任务正在执行" when a run holds it.
    static Result<RunningTaskGuard> take();

    RunningTaskGuard(RunningTaskGuard&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
    RunningTaskGuard& operator=(RunningTaskGuard&&) = delete;
    RunningTaskGuard(const RunningTaskGuard&) = delete;
    ~RunningTaskGuard() {
        if (armed_) release_running_task();
    }

private:
    RunningTaskGuard() = default;
    bool armed_ = true;
};

/// "已有任务正在执行".
Error task_running_error();

/// Stops a task: raises the cancel flag of the running task of that id and waits (at
/// most 100 checks, each followed by one check interval) for its worker to end; any
/// other id is remembered so that its run is refused when it starts.
Status request_task_stop(std::string_view task_id);

/// The rhythms of task runs.
struct RunTimings {
    std::chrono::milliseconds poll;       // the worker poll, and each check of a stop's wait
    std::chrono::milliseconds heartbeat;  // between the heartbeats of a run
};
inline constexpr RunTimings kDefaultRunTimings{std::chrono::milliseconds(100), std::chrono::seconds(15)};

RunTimings run_timings();

/// TESTS ONLY: replaces the rhythms process-wide; returns the previous ones. Users have
/// the fixed rhythms.
RunTimings set_run_timings_for_testing(RunTimings t);

}  // namespace ambrel
