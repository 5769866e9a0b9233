#pragma once
// The report outbox, `data/keldo-outbox`: one file per final report, kept until the
// platform has accepted the report, so that no outcome is lost to a failed network,
// a refusing platform or a crash at the end of a run.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "config/keldo_config.h"
#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

std::filesystem::path outbox_dir(const std::filesystem::path& app_data_dir);

/// Stores {report, taskId} as "{reportId or taskId, encoded}.json"; replaces a file of
/// that name. The file appears whole or not at all.
Result<std::filesystem::path> store_report_in_outbox(const std::filesystem::path& app_data_dir,
                                                     std::string_view task_id, const json::Value& report);

/// Posts every stored report again and removes each file whose report was accepted;
/// the number removed. Stops at the first .json file that cannot be read or parsed.
Result<std::uint64_t> flush_report_outbox(const std::filesystem::path& app_data_dir, const KeldoConfig& config);

}  // namespace ambrel
