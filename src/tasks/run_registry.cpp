/*
 * Lets one run at a time hold the process and lets other threads stop it by task id. A run takes
 * TASK_RUNNING first and registers its id and cancel flag later; a stop raises that flag, then
 * polls until the entry is gone.
 */
#include "tasks/run_registry.h"

#include <thread>

namespace ambrel {

Locked<std::optional<RunningTask>> RUNNING_TASK;
Locked<std::deque<std::string>> PRE_CANCELLED_TASKS;

namespace {

constexpr int kStopChecks = 100;

std::atomic<std::int64_t> poll_ms{kDefaultRunTimings.poll.count()};
std::atomic<std::int64_t> heartbeat_ms{kDefaultRunTimings.heartbeat.count()};

bool runs(std::string_view task_id) {
    std::lock_guard lock(RUNNING_TASK.mutex);
    return RUNNING_TASK.value && RUNNING_TASK.value->taskId == task_id;
}

}  // namespace

Error task_running_error() { return err_text("已有任务正在执行"); }

void release_running_task() {
    {
        // The entry goes while the flag is still held; the other way round, a new run could
        // register and have its entry wiped here.
        std::lock_guard lock(RUNNING_TASK.mutex);
        RUNNING_TASK.value.reset();
    }
    TASK_RUNNING.store(false);
}

Result<RunningTaskGuard> RunningTaskGuard::take() {
    bool expected = false;
    if (!TASK_RUNNING.compare_exchange_strong(expected, true)) return task_running_error();
    return RunningTaskGuard();
}

Status request_task_stop(std::string_view task_id) {
    {
        // Held through both branches, so a run cannot register between the look and the listing of
        // its id.
        std::lock_guard running(RUNNING_TASK.mutex);
        if (RUNNING_TASK.value && RUNNING_TASK.value->taskId == task_id) {
            RUNNING_TASK.value->cancel->store(true);
        } else {
            std::lock_guard listed(PRE_CANCELLED_TASKS.mutex);
            auto& ids = PRE_CANCELLED_TASKS.value;
            while (ids.size() >= kPreCancelledLimit) ids.pop_front();
            ids.emplace_back(task_id);
        }
    }
    const auto interval = run_timings().poll;
    // At the default 100 ms this waits about 10 seconds. An id that is not registered returns on
    // the first check.
    for (int check = 0; check < kStopChecks; ++check) {
        if (!runs(task_id)) return {};
        std::this_thread::sleep_for(interval);
    }
    return err_text("任务停止超时，请检查执行器日志后重试");
}

RunTimings run_timings() {
    return RunTimings{std::chrono::milliseconds(poll_ms.load()), std::chrono::milliseconds(heartbeat_ms.load())};
}

RunTimings set_run_timings_for_testing(RunTimings t) {
    const RunTimings previous = run_timings();
    poll_ms.store(t.poll.count());
    heartbeat_ms.store(t.heartbeat.count());
    return previous;
}

}  // namespace ambrel
