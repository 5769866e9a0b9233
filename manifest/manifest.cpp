/*
 * Builds the context that the shell starts from: window, content policy, plugin settings, icon,
 * embedded page files, package data and the permissions of window `main`. embedded_files makes the
 * assets value, and build_generated_context takes it over by move and fills in the rest from build
 * constants and the private helpers. The grants come from permission_manifests and
 * main_window_grants. A version that does not parse, or grants that do not resolve, end the build
 * with std::runtime_error.
 */
#include "manifest/manifest.h"

#include <stdexcept>

#include "build_settings.h"
#include "manifest/embedded.h"

namespace ambrel {

namespace {

constexpr const char* kProductName = "安布瑞尔";

shell::WindowConfig main_window() {
    shell::WindowConfig w;
    // Must stay the label passed to PermissionAuthority::resolve in build_generated_context, since
    // the grants are resolved for that name.
    w.label = "main";
    w.url = "index.html";
    w.title = kProductName;
    w.size = {1440, 1000};
    w.min_size = shell::Size{1000, 720};
    w.decorations = false;  // the page draws its own title bar and window buttons
    return w;
}

// Under the CSP standard a specific directive replaces default-src for its kind instead of adding
// to it, so connect-src has to repeat both ipc sources. Inline styles are let through; script-src
// names only the page's own origin.
std::vector<shell::CspDirective> policy() {
    const std::string ipc_scheme(shell::kIpcScheme), ipc_origin(shell::kIpcOrigin);
    return {
        {"default-src", {"'self'", ipc_scheme, ipc_origin}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "https:", "http:"}},
        {"connect-src", {"'self'", ipc_scheme, ipc_origin}},
        {"object-src", {"'none'"}},
    };
}

nlohmann::json plugin_settings() {
    return {{"updater",
             {{"dangerousInsecureTransportProtocol", true},
              {"endpoints", {std::string(build::kApiBase) + "/api/v1/rpa/desktop/updates"}},
              {"pubkey", build::kUpdatePubkey}}}};
}

// The window icon: the brand mark (a blue tile with a two-by-two grid of white dots,
// the second a rounded square), drawn at 32 pixels.
shell::Icon brand_icon() {
    constexpr int n = 32;
    shell::Icon icon{n, n, std::vector<std::uint8_t>(n * n * 4, 0)};
    // Clamps the pixel to the nearest corner centre and compares squared distances; between the
    // corners that distance is zero on the axis. With the tile's radius 7, pixel (2,2) clamps to
    // (7,7) and 25+25=50 exceeds 49, so it is outside, while (3,2) gives 41 and is inside.
    auto inside_rounded = [](int x, int y, int x0, int y0, int size, int r) {
        const int cx = x < x0 + r ? x0 + r : (x >= x0 + size - r ? x0 + size - r - 1 : x);
        const int cy = y < y0 + r ? y0 + r : (y >= y0 + size - r ? y0 + size - r - 1 : y);
        return x >= x0 && y >= y0 && x < x0 + size && y < y0 + size && (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
    // Seven-pixel dots cover 8..14 and 17..23, which leaves 8 pixels free on either side of the
    // 32.
    const int dots[4][2] = {{8, 8}, {17, 8}, {8, 17}, {17, 17}};
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            std::uint8_t* p = &icon.rgba[static_cast<std::size_t>((y * n + x) * 4)];
            // Pixels outside the tile keep the zeros the buffer was filled with, so the corners
            // stay transparent.
            if (!inside_rounded(x, y, 0, 0, n, 7)) continue;
            bool dot = false;
            for (int i = 0; i < 4; ++i) dot = dot || inside_rounded(x, y, dots[i][0], dots[i][1], 7, i == 1 ? 2 : 3);
            p[0] = dot ? 255 : 0x06;
            p[1] = dot ? 255 : 0x67;
            p[2] = 255;
            p[3] = 255;
        }
    }
    return icon;
}

}  // namespace

shell::EmbeddedAssets embedded_files() {
    return shell::EmbeddedAssets(EMBEDDED_ASSETS, {GLOBAL_SCRIPT_HASHES.begin(), GLOBAL_SCRIPT_HASHES.end()},
                                 {{"/index.html", {}}});
}

shell::Context build_generated_context(shell::EmbeddedAssets assets) {
    shell::Context ctx;
    auto& c = ctx.config;
    c.product_name = kProductName;
    c.main_binary_name = "ambrel";
    c.version = build::kVersion;
    c.identifier = "com.qm.ambrel";
    c.with_global_object = true;
    c.windows = {main_window()};
    c.csp = policy();
    c.frontend_dist = "../client-dist-pack";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.plugins = plugin_settings();

    ctx.assets = std::make_shared<const shell::EmbeddedAssets>(std::move(assets));
    ctx.default_window_icon = brand_icon();

    auto version = shell::parse_semver(build::kVersion);
    if (!version) throw std::runtime_error(version.error());
    ctx.package = {kProductName, *version, "Keldo", "Keldo Taobao RPA desktop client shell", "keldo_taobao_rpa_client"};

    auto authority = shell::PermissionAuthority::resolve(permission_manifests(), main_window_grants(), "main");
    if (!authority) throw std::runtime_error(authority.error());
    ctx.authority = std::make_shared<const shell::PermissionAuthority>(std::move(*authority));
    ctx.global_scripts = {GLOBAL_API_SCRIPTS.begin(), GLOBAL_API_SCRIPTS.end()};
    ctx.drag_region_script = DRAG_REGION_SCRIPT;
    return ctx;
}

shell::Context create_context_in_thread(shell::EmbeddedAssets assets) { return build_generated_context(std::move(assets)); }

}  // namespace ambrel
