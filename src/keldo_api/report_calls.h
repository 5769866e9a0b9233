#pragma once
// How a task attempt ended, told to the platform: the final report, and where the run's
// evidence lies (paths only; no file content is read or sent).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/keldo_config.h"
#include "core/json/value.h"
#include "core/result.h"
#include "keldo_api/envelope.h"

namespace ambrel {

/// POST /publish-tasks/{taskId}/result with the report unchanged. accepted false is a
/// success; what it means is the caller's business.
Result<KeldoReportResponse> post_task_report(const KeldoConfig& config, std::string_view task_id,
                                             const json::Value& report);

/// POST /publish-tasks/{taskId}/artifacts: the paths in the body, the events and trace
/// paths also as headers.
Result<KeldoArtifactsResponse> post_task_artifacts(const KeldoConfig& config, std::string_view task_id,
                                                   const std::optional<std::filesystem::path>& events_path,
                                                   const std::optional<std::filesystem::path>& trace_path,
                                                   const std::vector<std::filesystem::path>& screenshot_paths,
                                                   const std::optional<std::string>& run_id);

}  // namespace ambrel
