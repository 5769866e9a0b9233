/*
 * Finds the folder holding the worker scripts and the Node.js program by testing candidate paths
 * on disk in a fixed order. resolve_code_root ends at the development project directory, which it
 * returns without looking for a script there, so callers always get a path but not always one with
 * a worker in it. code_root prefers the value stored in CODE_ROOT; until that is set, each call
 * repeats the search without a resource folder. The overloads that take no shell directory pass in
 * the one fixed at build time.
 */
#include "config/code_root.h"

#include <system_error>

#include "build_settings.h"
#include "platform/env.h"
#include "platform/host_path.h"
#include "core/text.h"

namespace ambrel {
namespace fs = std::filesystem;

constinit SetOnce<fs::path> CODE_ROOT;

namespace {

// "/repo/app-shell/" names the same folder as "/repo/app-shell"; std::filesystem would
// otherwise see an empty last component.
fs::path without_trailing_separators(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    // The has_relative_path test ends the loop at a bare root: the parent of "/" is "/" again, so
    // without it the loop would never finish.
    return p;
}

bool is_file(const fs::path& p) {
    // The error_code overload makes a failed lookup count as "not a file" instead of throwing,
    // which the searches below rely on to move on to the next candidate.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path dev_shell_dir() { return host_path::from_utf8(build::kDevShellDir); }

fs::path dev_project_root(const fs::path& shell_dir) {
    const fs::path shell = without_trailing_separators(shell_dir);
    if (!shell.has_relative_path()) return ".";
    fs::path parent = shell.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

fs::path dev_project_root() { return dev_project_root(dev_shell_dir()); }

fs::path dev_resources_dir(const fs::path& shell_dir) {
    // The last component is stripped again before it is rejoined: "/repo/app-shell/" gives
    // "/repo", "app-shell" and "resources", while the unstripped path would give an empty filename
    // and lose the shell folder.
    return dev_project_root(shell_dir) / without_trailing_separators(shell_dir).filename() /
           worker_names::kResourcesDir;
}

fs::path dev_resources_dir() { return dev_resources_dir(dev_shell_dir()); }

std::optional<fs::path> code_root_override() {
    const auto value = env::get(worker_names::kCodeRootEnv);
    // An unusable value counts as no override, so resolve_code_root goes on to its next candidate
    // rather than failing.
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    fs::path dir = host_path::from_utf8(*value);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

fs::path resolve_code_root(const std::optional<fs::path>& resource_dir, const fs::path& shell_dir) {
    // An explicit override wins even without a script in it: it may be filled later.
    if (auto dir = code_root_override()) return *dir;
    if (resource_dir) {
        if (auto dir = find_code_root_in(*resource_dir)) return *dir;
    }
    if (auto dir = find_code_root_in(dev_resources_dir(shell_dir))) return *dir;
    return dev_project_root(shell_dir);
}

fs::path resolve_code_root(const std::optional<fs::path>& resource_dir) {
    return resolve_code_root(resource_dir, dev_shell_dir());
}

fs::path code_root() {
    if (const auto* stored = CODE_ROOT.get()) return *stored;
    return resolve_code_root(std::nullopt);
}

std::optional<fs::path> find_code_root_in(const fs::path& base) {
    const fs::path resources = base / worker_names::kResourcesDir;
    for (const fs::path& dir : {base, resources, base / worker_names::kRpaDir, resources / worker_names::kRpaDir}) {
        if (find_worker_script(dir)) return dir;
    }
    return std::nullopt;
}

std::optional<fs::path> find_worker_script(const fs::path& dir) {
    for (const char* name : {worker_names::kFirstScript, worker_names::kSecondScript}) {
        fs::path script = dir / name;
        if (is_file(script)) return script;
    }
    return std::nullopt;
}

std::array<fs::path, 2> node_candidates(const fs::path& root) {
    return {root / worker_names::kNodeDir / worker_names::kNodeExe, root / worker_names::kNodeExe};
}

fs::path resolve_node_exe(const fs::path& code_root_dir, const fs::path& dev_resources) {
    for (const fs::path& root : {code_root_dir, dev_resources}) {
        for (const fs::path& candidate : node_candidates(root)) {
            if (is_file(candidate)) return candidate;
        }
    }
    return worker_names::kNodeExe;
}

fs::path resolve_node_exe() { return resolve_node_exe(code_root(), dev_resources_dir()); }

std::string to_windows_path(const fs::path& p) {
    std::string s = host_path::display(p);
    // Slashes are turned first so that the drive test below sees "C:/tasks" as "C:\tasks" and does
    // not insert a second backslash.
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    // Byte-wise on purpose: only the "X:" form at the very start is touched, whatever X is.
    if (s.size() >= 2 && s[1] == ':' && (s.size() == 2 || s[2] != '\\')) s.insert(2, 1, '\\');
    return s;
}

}  // namespace ambrel
