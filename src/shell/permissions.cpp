/*
 * Turns a window's grants into a set of command keys once, then answers calls by looking keys up
 * in it. resolve splits each grant into a manifest and a permission, and expand follows default
 * sets down to single commands. The first grant that fails ends resolve with its error, so no
 * half-filled authority comes out.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

namespace ambrel::shell {

std::string permission_name(std::string_view kind, std::string_view command) {
    std::string name = fmt::format("{}-{}", kind, command);
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

std::string command_key(std::string_view ns, std::string_view command) {
    constexpr std::string_view core = "core:";
    // The page's keys carry the short namespace: "core:window" gives "plugin:window|...", while
    // "process" stays whole.
    if (ns.starts_with(core)) ns.remove_prefix(core.size());
    return fmt::format("plugin:{}|{}", ns, command);
}

bool label_matches(std::string_view pattern, std::string_view label) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == label;
    const auto head = pattern.substr(0, star);
    if (!label.starts_with(head)) return false;
    const auto rest = pattern.substr(star + 1);
    // Tries every length for the star, the empty run included, hence <=. For "main-*" and "main-2"
    // the rest is empty: it fails against "2" at i = 5 and matches the empty tail at i = 6.
    for (std::size_t i = head.size(); i <= label.size(); ++i)
        if (label_matches(rest, label.substr(i))) return true;
    return false;
}

namespace {

const PermissionManifest* find_manifest(const std::vector<PermissionManifest>& manifests, std::string_view name) {
    for (const auto& m : manifests)
        if (m.name == name) return &m;
    return nullptr;
}

// "core:window:allow-x" -> ("core:window", "allow-x"): the namespace is the longest
// manifest name that prefixes the identifier.
const PermissionManifest* split(const std::vector<PermissionManifest>& manifests, std::string_view id,
                                std::string_view& permission) {
    const PermissionManifest* best = nullptr;
    for (const auto& m : manifests) {
        // The size test keeps the index in range, and the colon test stops "core" from claiming
        // "corex:allow-y".
        if (id.size() > m.name.size() && id.starts_with(m.name) && id[m.name.size()] == ':' &&
            (!best || m.name.size() > best->name.size()))
            best = &m;
    }
    if (best) permission = id.substr(best->name.size() + 1);
    return best;
}

Status expand(const std::vector<PermissionManifest>& manifests, const PermissionManifest& m, std::string_view permission,
              std::set<std::string, std::less<>>& out, int depth) {
    // Depth starts at 0, so a ninth nested step fails; without this a default set that leads back
    // to itself would recurse without end.
    if (depth > 8) return err("permission {}:{} refers to itself", m.name, permission);
    if (permission == "default") {
        for (const auto& member : m.default_set) {
            std::string_view inner;
            if (const auto* other = split(manifests, member, inner)) {
                AMBREL_TRY(expand(manifests, *other, inner, out, depth + 1));
            } else {
                AMBREL_TRY(expand(manifests, m, member, out, depth + 1));
            }
        }
        return {};
    }
    // Each command is turned into its permission name and compared, since a hyphen in the
    // permission does not tell whether the command had an underscore there.
    for (const auto& c : m.commands) {
        if (permission_name("allow", c) == permission) {
            out.insert(command_key(m.name, c));
            return {};
        }
        if (permission_name("deny", c) == permission) return {};  // grants nothing
    }
    return err("permission {}:{} not found", m.name, permission);
}

}  // namespace

Result<PermissionAuthority> PermissionAuthority::resolve(std::vector<PermissionManifest> manifests,
                                                         const std::vector<std::string>& grants,
                                                         std::string window_pattern) {
    PermissionAuthority a;
    for (const auto& grant : grants) {
        std::string_view permission;
        // The whole name is tried first: split would take a bare "core:window" as permission
        // "window" of "core" if that manifest exists.
        const PermissionManifest* m = find_manifest(manifests, grant);
        if (m) {
            permission = "default";
        } else if (!(m = split(manifests, grant, permission))) {
            return err("permission {} not found", grant);
        }
        AMBREL_TRY(expand(manifests, *m, permission, a.allowed_, 0));
    }
    // Must run before the move below, which empties the local vector.
    for (const auto& m : manifests)
        for (const auto& c : m.commands) a.known_.insert(command_key(m.name, c));
    a.manifests_ = std::move(manifests);
    a.window_pattern_ = std::move(window_pattern);
    return a;
}

Access PermissionAuthority::check(std::string_view key, std::string_view window_label, bool local_page) const {
    // Tested first so that a command no manifest lists is answered as not found, not as denied.
    if (!known_.contains(key)) return Access::Unknown;
    if (!local_page || !allowed_.contains(key) || !label_matches(window_pattern_, window_label)) return Access::Denied;
    return Access::Allowed;
}

std::string access_denied_text(std::string_view key, std::string_view window_label) {
    return fmt::format("{} not allowed: no permission grants it to window \"{}\"", key, window_label);
}

}  // namespace ambrel::shell
