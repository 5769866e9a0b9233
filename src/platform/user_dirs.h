#pragma once
// Per-user folders the host keeps for applications. One sibling implementation per host
// (user_dirs_posix.cpp, user_dirs_win32.cpp), chosen by CMake.

#include <filesystem>

#include "core/result.h"

namespace ambrel::user_dirs {

/// The folder under which applications keep their per-user data: `$XDG_DATA_HOME`, else
/// `$HOME/.local/share` (each only when absolute) on POSIX; the roaming application data
/// folder on Windows. Fails with a text when the host has none.
Result<std::filesystem::path> data_home();

}  // namespace ambrel::user_dirs
