/*
 * Holds the process-wide run flag, clear until a run takes it.
 */
#include "tasks/task_state.h"

namespace ambrel {

std::atomic<bool> TASK_RUNNING{false};

}  // namespace ambrel
