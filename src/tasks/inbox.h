#pragma once
// The task inbox: one file per claimed task, `tasks/inbox/{taskId}.json`, holding the
// task as the platform handed it out plus what the worker needs to know about this PC.

#include <filesystem>
#include <string>

#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// The identity of a task file.
struct TaskSummary {
    std::string taskId;
    std::string sellerNick;
    std::string productId;
};

/// Writes the claimed `task` enriched with the `runtime` block for the worker to
/// `tasks/inbox/{taskId}.json` under `app_data_dir` and returns the file's path. The
/// file appears whole (a worker never reads half a task); `task` is left unchanged.
Result<std::filesystem::path> write_task_inbox(const std::filesystem::path& app_data_dir, const json::Value& task);

/// The texts of a task that cannot be written as JSON, and of an inbox file that
/// cannot be written.
Error serialize_task_error(std::string_view description);
Error write_inbox_error(std::string_view description);

/// Reads the taskId, shop and product of a task file.
Result<TaskSummary> read_task_summary(const std::filesystem::path& task_file);

}  // namespace ambrel
