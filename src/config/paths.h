#pragma once
// The client's path rules: the application data directory, task ids that become file
// names, and directory texts from the settings. Nothing here touches the disk.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/result.h"
#include "core/set_once.h"

namespace ambrel {

/// The per-user application data directory; filled once by start-up, never changed after.
extern constinit SetOnce<std::filesystem::path> APP_DATA_DIR;

/// A copy of the application data directory, or "应用数据目录尚未初始化" before start-up set it.
Result<std::filesystem::path> app_data_dir();

/// Succeeds for a non-empty id of ASCII letters, digits, "-" and "_"; else "无效的任务编号".
Status validate_task_id(std::string_view task_id);

/// True when a component of `text` is exactly "..", with "/" and "\" both separating and
/// a drive, UNC, verbatim or device prefix split off first as one component (on every
/// platform, so a text typed for another system cannot climb out either).
bool has_parent_component(std::string_view text);

/// The directory named by a settings text: absolute texts as they are, others joined onto
/// `root`. Fails with "目录不能为空" (empty or white space only) or "目录中不能包含 ..".
Result<std::filesystem::path> resolve_data_subdir(const std::filesystem::path& root, std::string_view text);

/// "无法使用目录：{}" with the system's description of the error.
Error directory_unusable_error(const std::error_code& ec);
Error directory_unusable_error(const std::filesystem::filesystem_error& e);

}  // namespace ambrel
