#pragma once
// Where the external worker lives: the code root (worker scripts and the Node.js runtime),
// the development fallbacks fixed at build time, and the Windows form of worker paths.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "core/set_once.h"

namespace ambrel {

/// The fixed names of the worker's files and folders, kept together so that a build for
/// another platform changes them in one place.
namespace worker_names {
inline constexpr const char* kFirstScript = "r0.mjs";
inline constexpr const char* kSecondScript = "worker.mjs";
inline constexpr const char* kResourcesDir = "resources";
inline constexpr const char* kRpaDir = "rpa";
inline constexpr const char* kNodeDir = "n4d3x1";
#ifdef _WIN32
inline constexpr const char* kNodeExe = "node.exe";
#else
inline constexpr const char* kNodeExe = "node";
#endif
inline constexpr const char* kCodeRootEnv = "AMBREL_CODE_ROOT";
}  // namespace worker_names

/// The code root; filled once by start-up, never changed after.
extern constinit SetOnce<std::filesystem::path> CODE_ROOT;

/// The code root: the stored one, else resolved afresh (override, development resources,
/// development project directory) without storing it. Never fails.
std::filesystem::path code_root();

/// The development shell directory fixed when the program was built (never read at run time).
std::filesystem::path dev_shell_dir();

/// The parent of the development shell directory; "." when it has none.
std::filesystem::path dev_project_root();
std::filesystem::path dev_project_root(const std::filesystem::path& shell_dir);

/// The `resources` folder of the development shell directory, reached through the project root.
std::filesystem::path dev_resources_dir();
std::filesystem::path dev_resources_dir(const std::filesystem::path& shell_dir);

/// `AMBREL_CODE_ROOT` exactly as given, when it is valid Unicode text naming a directory.
std::optional<std::filesystem::path> code_root_override();

/// The code root by the start-up order: the override; else a script folder in
/// `resource_dir` (the folder shipped beside the program, when known); else one in the
/// development resources directory; else the development project directory.
std::filesystem::path resolve_code_root(const std::optional<std::filesystem::path>& resource_dir);
std::filesystem::path resolve_code_root(const std::optional<std::filesystem::path>& resource_dir,
                                        const std::filesystem::path& shell_dir);

/// The first of `base`, `base/resources`, `base/rpa`, `base/resources/rpa` that holds a
/// worker script (the folder, not the script).
std::optional<std::filesystem::path> find_code_root_in(const std::filesystem::path& base);

/// `r0.mjs` in `dir` if it is a file, else `worker.mjs` if it is a file (full paths).
std::optional<std::filesystem::path> find_worker_script(const std::filesystem::path& dir);

/// The Node.js runtime under `root`: first in `n4d3x1`, then in `root` itself.
std::array<std::filesystem::path, 2> node_candidates(const std::filesystem::path& root);

/// The first existing runtime under the code root, else under the development resources
/// directory, else the bare name for the program search path. Never fails.
std::filesystem::path resolve_node_exe();
std::filesystem::path resolve_node_exe(const std::filesystem::path& code_root,
                                       const std::filesystem::path& dev_resources_dir);

/// The display text of `p` with "/" turned into "\" and a backslash added after a leading
/// "X:" that lacks one ("C:" gives "C:\", "C:tasks" gives "C:\tasks").
std::string to_windows_path(const std::filesystem::path& p);

}  // namespace ambrel
