#pragma once
// The task requests of this device: claim the next queued task, list, cancel, delete,
// and the heartbeat of a running task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/keldo_config.h"
#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// POST /devices/{deviceId}/tasks/claim: the next task as the platform sent it, or
/// nullopt when there is none (204, or data without a task). Texts of its own, not
/// wrapped in the connection-failure text.
Result<std::optional<json::Value>> post_task_claim(const KeldoConfig& config);

/// GET /devices/{deviceId}/tasks with the five query pairs, always all five.
Result<json::Value> get_device_tasks(const KeldoConfig& config, std::uint32_t page, std::uint32_t page_size,
                                     std::string_view status, std::string_view app_id, std::string_view seller_nick);

/// POST /publish-tasks/{taskId}/cancel with the empty object.
Result<json::Value> post_task_cancel(const KeldoConfig& config, std::string_view task_id);

/// POST /devices/{deviceId}/tasks/delete with appId, sellerNick and the ids in the given order.
Result<json::Value> post_tasks_delete(const KeldoConfig& config, const std::vector<std::string>& task_ids,
                                      std::string_view app_id, std::string_view seller_nick);

/// POST /publish-tasks/{taskId}/heartbeat: status RUNNING, progress 0, the client time now.
Result<json::Value> post_task_heartbeat(const KeldoConfig& config, std::string_view task_id, std::int64_t attempt_no,
                                        std::string_view current_step);

}  // namespace ambrel
