#pragma once
// Run state shared by the commands of the whole process.

#include <atomic>

namespace ambrel {

/// Set while a worker runs. The runner takes it with a compare-and-set and clears it
/// when the run ends; the commands that must not cut a run short read it.
extern std::atomic<bool> TASK_RUNNING;

}  // namespace ambrel
