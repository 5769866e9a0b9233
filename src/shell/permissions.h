#pragma once
// The shell's permission authority: which of the shell's own commands a page may call.
// Permission manifests describe what could be granted, per namespace; the grants of a
// window resolve, at start-up, into a fixed set of command keys
// ("plugin:window|start_dragging").

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ambrel::shell {

/// What one namespace could grant: an "allow-" and a "deny-" permission per command,
/// and a default set (its own "allow-..." names, or other namespaces' "NS:default").
struct PermissionManifest {
    std::string name;  // "core:window", "process"
    std::vector<std::string> commands;
    std::vector<std::string> default_set;
};

/// "allow-" or "deny-" with the command's underscores as hyphens.
std::string permission_name(std::string_view kind, std::string_view command);
/// "plugin:" + the namespace without "core:" + "|" + the command.
std::string command_key(std::string_view ns, std::string_view command);
/// Window label patterns: exact text, "*" matching any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

enum class Access { Allowed, Denied, Unknown };

class PermissionAuthority {
public:
    /// Resolves `grants` ("core:default", "core:window:allow-start-dragging") against
    /// the manifests; every resulting command carries the window pattern. Fails on a
    /// grant or set member that names nothing.
    static Result<PermissionAuthority> resolve(std::vector<PermissionManifest> manifests,
                                               const std::vector<std::string>& grants, std::string window_pattern);

    /// Unknown: no manifest has the command. Denied: not granted, or not to this window,
    /// or the calling page is not one of the application's own (no remote origin is
    /// granted anything).
    Access check(std::string_view key, std::string_view window_label, bool local_page) const;

    const std::set<std::string, std::less<>>& allowed_keys() const { return allowed_; }
    const std::vector<PermissionManifest>& manifests() const { return manifests_; }
    std::size_t known_command_count() const { return known_.size(); }

private:
    std::vector<PermissionManifest> manifests_;
    std::set<std::string, std::less<>> known_;
    std::set<std::string, std::less<>> allowed_;
    std::string window_pattern_;
};

/// The refusal texts of the shell.
std::string access_denied_text(std::string_view key, std::string_view window_label);

}  // namespace ambrel::shell
