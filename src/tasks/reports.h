#pragma once
// The final report of one task attempt, built from the worker's result, or a crash
// report when the worker printed none; and the screenshots a run left behind.

#include <filesystem>
#include <string_view>
#include <vector>

#include "config/keldo_config.h"
#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// A `TaskReport`: a JSON object whose keys are written in byte order.
using TaskReport = json::Value;

/// The report of worker result `w` (with the task's attemptNo written into it).
Result<TaskReport> build_final_report(const KeldoConfig& config, const json::Value& w);

/// The report of a run that ended without a result line.
TaskReport build_crash_report(const KeldoConfig& config, std::string_view task_id, std::string_view shop,
                              std::string_view product_id, std::string_view stderr_text);

/// The png, jpg and jpeg entries of `dir` (any case), sorted by path; empty when the
/// directory cannot be listed.
std::vector<std::filesystem::path> list_screenshots(const std::filesystem::path& dir);

}  // namespace ambrel
