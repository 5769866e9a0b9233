#pragma once
// The heartbeat of a run: while the run's worker runs, the platform hears every 15 s that
// the task is still running, and a reply asking for "CANCEL" stops the run.

#include <cstdint>
#include <string>

#include "config/keldo_config.h"
#include "core/result.h"
#include "tasks/run_registry.h"

namespace ambrel {

struct HeartbeatJob {
    KeldoConfig config;  // a copy of the run's configuration
    std::string taskId;
    SharedFlag done;    // raised by the runner once its worker has ended
    SharedFlag cancel;  // the run's cancel flag
    std::int64_t attemptNo = 1;
};

/// The body of a run's heartbeat thread: sleep, then (unless the run is done) post one
/// heartbeat; failures are ignored. Ends at the first wake-up after `done` is raised, or
/// after raising `cancel` when a reply's data has `nextAction` "CANCEL".
void heartbeat_loop(HeartbeatJob job);

/// Starts `heartbeat_loop` on a thread of its own that nobody joins; the system's text
/// when the thread cannot be started.
Status start_heartbeat(HeartbeatJob job);

}  // namespace ambrel
