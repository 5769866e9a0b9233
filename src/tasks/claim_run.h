#pragma once
// Handing tasks to the worker runner: claim the next queued task and run it at once, or
// run a task file that already lies in the application data directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "tasks/worker_runner.h"

namespace ambrel {

/// The answer of `claim_and_run_keldo_task`; written in this key order, absent values null.
struct ClaimRunResult {
    bool claimed = false;
    std::optional<std::string> taskPath;  // relative to the application data directory
    std::optional<json::Value> task;      // as the platform handed it out
    std::optional<WorkerRunResult> worker;
    std::string message;
};

json::Ordered claim_run_result_to_json(const ClaimRunResult& r);

/// Claims the next queued task of this device, writes it into the inbox and runs it.
/// Refuses without the accepted usage agreement and while a run holds TASK_RUNNING.
Result<ClaimRunResult> claim_and_run_keldo_task();

/// Runs a task file of the application data directory (`resolve_task_path`); the
/// answer's taskPath is the relative path.
Result<WorkerRunResult> run_rpa_worker(std::string_view task_path);

/// The task path text, trimmed, made relative to `app_data_dir`: "." and ".." resolved
/// by text (the disk is not looked at), then required to lie inside the directory.
/// "taskPath is required" for an empty text; "taskPath must be inside the project root
/// for this development shell" for a path outside.
Result<std::string> resolve_task_path(const std::filesystem::path& app_data_dir, std::string_view task_path);

/// The text of `p` relative to `app_data_dir` (components joined with the host's
/// separator); a path that does not lie under the directory, whole.
std::string path_text_relative_to(const std::filesystem::path& app_data_dir, const std::filesystem::path& p);

}  // namespace ambrel
