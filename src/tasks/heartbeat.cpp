/*
 * Reports a running task from a detached thread and turns a cancel reply into the run's cancel
 * flag. The thread owns its job and meets the runner through the two flags alone.
 */
#include "tasks/heartbeat.h"

#include <system_error>
#include <thread>

#include "keldo_api/task_calls.h"

namespace ambrel {

void heartbeat_loop(HeartbeatJob job) {
    while (!job.done->load()) {
        std::this_thread::sleep_for(run_timings().heartbeat);
        // The worker may have ended during the sleep; without this second look a finished task
        // would be reported as RUNNING.
        if (job.done->load()) return;
        auto reply = post_task_heartbeat(job.config, job.taskId, job.attemptNo, "RUNNING");
        if (!reply) continue;
        const std::string* next = json::string_member(*reply, "nextAction");
        if (next && *next == "CANCEL") {
            job.cancel->store(true);
            return;
        }
    }
}

Status start_heartbeat(HeartbeatJob job) {
    try {
        std::thread(heartbeat_loop, std::move(job)).detach();
    } catch (const std::system_error& e) {
        return err_text(e.code().message());
    }
    return {};
}

}  // namespace ambrel
