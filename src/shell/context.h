#pragma once
// The application context: everything the shell is handed at start-up (identity, the
// window, the page's policy, plugin settings, the embedded page files, the permission
// authority and the scripts injected into every page). Built once, read-only after.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/permissions.h"

namespace ambrel::shell {

/// The scheme the shell serves its own pages from, and the origin of those pages.
inline constexpr std::string_view kPageScheme = "ambrel";
inline constexpr std::string_view kPageOrigin = "ambrel://localhost";
/// The IPC scheme and the local plain-HTTP IPC origin the page's policy admits.
inline constexpr std::string_view kIpcScheme = "ambrel-ipc:";
inline constexpr std::string_view kIpcOrigin = "http://ambrel-ipc.localhost";
/// The global object the shell gives the page, and the attribute of its drag region.
inline constexpr std::string_view kGlobalObject = "__AMBREL_SHELL__";
inline constexpr std::string_view kDragRegionAttribute = "data-ambrel-drag-region";

struct Size {
    int width = 0;
    int height = 0;
};

struct WindowConfig {
    std::string label;
    std::string url;  // the start page, a key of the embedded files without the leading "/"
    std::string title;
    Size size{800, 600};
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    bool center = false;
    bool decorations = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool create = true, visible = true, focus = true, focusable = true;
    bool shadow = true, drag_drop = true, link_previews = true;
    bool fullscreen = false, maximized = false, transparent = false, always_on_top = false,
         always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false,
         skip_taskbar = false, incognito = false;
    bool zoom_hotkeys = false, browser_extensions = false, use_https_scheme = false;
};

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string text() const;
};
/// "MAJOR.MINOR.PATCH" without pre-release or build part.
Result<SemVer> parse_semver(std::string_view text);

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    bool with_global_object = true;
    std::vector<WindowConfig> windows;
    std::vector<CspDirective> csp;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    nlohmann::json plugins = nlohmann::json::object();
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

/// One page file as the build stored it: one brotli stream.
struct EmbeddedFile {
    std::string_view key;  // path under the distribution directory with a leading "/"
    std::span<const unsigned char> brotli;
    std::size_t plain_size;
};

/// A page file ready to serve.
struct Asset {
    std::string key;  // the key that was found (after the fallbacks)
    std::string bytes;
    std::string mime_type;
    std::vector<std::string> csp_hashes;  // the page's own script hashes (HTML only)
};

/// The embedded-files value: the table, the two global script hashes and the
/// per-page hash lists.
class EmbeddedAssets {
public:
    EmbeddedAssets(std::span<const EmbeddedFile> files, std::vector<std::string> global_hashes,
                   std::map<std::string, std::vector<std::string>> page_hashes);

    const EmbeddedFile* find(std::string_view key) const;
    /// The file of a request path: the key itself, then with ".html", then with
    /// "/index.html", then "/index.html": no request for a page file fails while the
    /// table holds the page. Null only when the table lacks even the page.
    const EmbeddedFile* resolve(std::string_view path) const;
    /// The resolved file decompressed, with its type and (for a page) its own hashes.
    Result<Asset> serve(std::string_view path) const;
    const std::vector<std::string>& global_hashes() const { return global_hashes_; }

private:
    std::map<std::string_view, const EmbeddedFile*> index_;
    std::vector<std::string> global_hashes_;
    std::map<std::string, std::vector<std::string>> page_hashes_;
};

/// The decompressed bytes of one stored stream.
Result<std::string> decompress(const EmbeddedFile& file);

/// The policy of a page: the directives in order, "; " between them, the hashes added
/// to `script-src`.
std::string content_security_policy(const std::vector<CspDirective>& csp, const std::vector<std::string>& hashes);

struct Context {
    AppConfig config;
    std::shared_ptr<const EmbeddedAssets> assets;
    std::optional<Icon> default_window_icon;
    PackageInfo package;
    std::shared_ptr<const PermissionAuthority> authority;
    /// Injected into every page, in order: the first defines the global object.
    std::vector<std::string_view> global_scripts;
    /// Injected after them: gives elements with the drag-region attribute their drag
    /// and double-click behaviour.
    std::string_view drag_region_script;
};

}  // namespace ambrel::shell
