#pragma once
// The directories start-up fixes for the rest of the process: the application data
// directory with its top folders, and the code root of the worker.

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace ambrel {

/// The per-user application data directory of the client on this host: the host's data
/// folder (`user_dirs::data_home`: `$XDG_DATA_HOME`, else `$HOME/.local/share`; the roaming
/// application data folder on Windows) joined with `com.qm.ambrel`. Fails with a text when
/// the host has no such folder.
Result<std::filesystem::path> resolve_app_data_dir();

/// Creates `data` and `artifacts` under `app_data_dir` (failing with the file system's
/// text), stores the directory in APP_DATA_DIR, then resolves the code root (with
/// `resource_dir`, the folder shipped beside the program, when the shell knows it) and
/// stores it in CODE_ROOT. A slot that is already filled keeps its value.
Status setup_directories(const std::filesystem::path& app_data_dir,
                         const std::optional<std::filesystem::path>& resource_dir);
/// The same with the development shell directory given instead of the build setting.
Status setup_directories(const std::filesystem::path& app_data_dir,
                         const std::optional<std::filesystem::path>& resource_dir,
                         const std::filesystem::path& shell_dir);

}  // namespace ambrel
