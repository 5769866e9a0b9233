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

/// Reads the taskId, shop and product of a task file.
Result<TaskSummary> read_task_summary(const std::filesystem::path& task_file);

}  // namespace ambrel
