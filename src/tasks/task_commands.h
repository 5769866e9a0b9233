#pragma once
// The bodies of the task commands that deal with platform tasks without running the
// worker: claim into the inbox, report a result, flush the outbox, list and delete.
// Each builds a fresh device configuration and passes the called operations' error
// texts on unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// Flushes the outbox (its outcome ignored), then claims one queued task into the inbox:
/// {task, taskPath}, both null when the platform has none. Reads TASK_RUNNING only; it
/// does not take it, since it runs nothing.
Result<json::Ordered> claim_keldo_task_blocking();

/// Posts, at once and without the outbox, the final report built from `worker_result`
/// for the task file at `task_path` (a crash report from `stderr_text` without one):
/// {report, response}.
Result<json::Value> report_keldo_result_blocking(std::string_view task_path,
                                                 const std::optional<json::Value>& worker_result,
                                                 const std::optional<std::string>& stderr_text);

/// The number of outbox reports delivered.
Result<std::uint64_t> flush_pending_reports_blocking();

/// The data of one page of the device's task list.
Result<json::Value> list_keldo_tasks_blocking(std::uint32_t page, std::uint32_t page_size, std::string_view status,
                                              std::string_view app_id, std::string_view seller_nick);

/// Deletes tasks on the platform after checking every id, and logs the count deleted.
Result<json::Value> delete_keldo_tasks_blocking(const std::vector<std::string>& task_ids, std::string_view app_id,
                                                std::string_view seller_nick);

/// The count of a delete reply's data: its `deleted` member as a signed 64-bit integer,
/// 0 when it is anything else.
std::int64_t deleted_count(const json::Value& data);

}  // namespace ambrel
