// The shell's parts that need no display: the permission set the page gets, the
// embedded page files and their policy, and the context thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <set>

#include "manifest/embedded.h"
#include "manifest/manifest.h"
#include "platform/stack_thread.h"
#include "shell/startup.h"

namespace ambrel {
namespace {

using shell::Access;

// Compares the built context (permissions, window settings, page files, content policy) with
// values written out by hand, and checks the helper that runs work on a thread with a chosen stack
// size. No window is opened. The context is built on the first call and then shared as a constant
// by the permission and manifest tests and some of the file and policy tests, so none of them may
// depend on changing it. The last test builds a fresh one through the thread helper instead.
const shell::Context& context() {
    static const shell::Context ctx = build_generated_context(embedded_files());
    return ctx;
}

// The 99 commands the page holds, as listed for window `main`.
std::set<std::string, std::less<>> expected_keys() {
    const std::map<std::string, std::vector<std::string>> by_plugin = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                    "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
                    "start_dragging", "theme", "title"}},
        {"process", {"exit", "restart"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    };
    std::set<std::string, std::less<>> keys;
    // Joins plugin and command into the form the authority uses: `window` and `theme` give
    // `plugin:window|theme`.
    for (const auto& [plugin, commands] : by_plugin)
        for (const auto& c : commands) keys.insert("plugin:" + plugin + "|" + c);
    return keys;
}

TEST(PermissionSet, TheFourGrantsOfMainResolveToExactlyTheListedCommands) {
    const auto& authority = *context().authority;
    // Whole sets are compared, so a command granted by accident fails here just as a lost one
    // does. A deliberate change to the grants needs the table above changed too.
    EXPECT_EQ(authority.allowed_keys(), expected_keys());
    EXPECT_EQ(authority.allowed_keys().size(), 99u);
    EXPECT_EQ(authority.manifests().size(), 12u);
    // 171 known commands against 99 allowed ones leave 72 that the shell recognises but refuses.
    EXPECT_EQ(authority.known_command_count(), 171u);
}

TEST(PermissionSet, ChecksKeyWindowAndOrigin) {
    const auto& a = *context().authority;
    struct Case {
        const char* key;
        const char* window;
        bool local;
        Access want;
    };
    // Denied means that the command exists but is not granted to this window or origin; Unknown
    // means that no manifest has it. Names are case sensitive, so `Is_maximized` is Unknown and
    // not Denied.
    const Case cases[] = {
        {"plugin:window|is_maximized", "main", true, Access::Allowed},
        {"plugin:window|start_dragging", "main", true, Access::Allowed},
        {"plugin:process|exit", "main", true, Access::Allowed},
        // Every window setter is known to the shell but not granted.
        {"plugin:window|minimize", "main", true, Access::Denied},
        {"plugin:window|toggle_maximize", "main", true, Access::Denied},
        {"plugin:window|close", "main", true, Access::Denied},
        {"plugin:window|request_user_attention", "main", true, Access::Denied},
        {"plugin:webview|create_webview_window", "main", true, Access::Denied},
        {"plugin:app|app_hide", "main", true, Access::Denied},
        // The grants hold only for window `main` and the application's own pages.
        {"plugin:window|is_maximized", "other", true, Access::Denied},
        {"plugin:window|is_maximized", "main", false, Access::Denied},
        {"plugin:window|nope", "main", true, Access::Unknown},
        {"plugin:nope|version", "main", true, Access::Unknown},
        {"plugin:window|Is_maximized", "main", true, Access::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(a.check(c.key, c.window, c.local), c.want) << c.key << " " << c.window;
}

TEST(PermissionSet, AGrantNamingNothingFails) {
    // One name that matches no permission fails the whole resolve instead of being skipped, so a
    // misspelt grant shows up at once.
    auto r = shell::PermissionAuthority::resolve(permission_manifests(), {"core:window:allow-fly"}, "main");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "permission core:window:allow-fly not found");
    // A deny- permission grants nothing (none is used, but it must not allow).
    auto d = shell::PermissionAuthority::resolve(permission_manifests(), {"core:window:deny-close"}, "main");
    // The name is found, so resolving succeeds; the resulting set of allowed commands is simply
    // empty.
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d->allowed_keys().empty());
}

TEST(Manifest, IdentityAndWindow) {
    const auto& c = context().config;
    EXPECT_EQ(c.product_name, "安布瑞尔");
    EXPECT_EQ(c.identifier, "com.qm.ambrel");
    EXPECT_EQ(c.version, "0.0.2");
    // The package holds the version in parsed form. Printed back, it must give the very text of
    // the configuration.
    EXPECT_EQ(context().package.version.text(), c.version);
    EXPECT_EQ(context().package.name, "安布瑞尔");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "安布瑞尔");
    EXPECT_EQ(w.size.width, 1440);
    EXPECT_EQ(w.size.height, 1000);
    // The minimum size is optional, so its presence is asserted before it is read; a plain EXPECT
    // would go on and read an empty value.
    ASSERT_TRUE(w.min_size);
    EXPECT_EQ(w.min_size->width, 1000);
    EXPECT_EQ(w.min_size->height, 720);
    EXPECT_FALSE(w.max_size);
    // The window has no system frame, which is why the page needs the grant to start dragging.
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_EQ(c.plugins["updater"]["dangerousInsecureTransportProtocol"], true);
    ASSERT_EQ(context().global_scripts.size(), 3u);
}

TEST(Manifest, VersionsParseStrictly) {
    // Exactly three numeric parts are accepted: two or four parts, a leading zero as in `00`, a
    // suffix such as `-rc1`, letters and an empty text all fail.
    for (const char* bad : {"0.0", "0.0.2.1", "00.0.2", "0.0.2-rc1", "a.b.c", ""})
        EXPECT_FALSE(shell::parse_semver(bad).ok()) << bad;
    EXPECT_EQ(shell::parse_semver("10.20.30")->text(), "10.20.30");
}

TEST(EmbeddedFiles, LookupFallsBackToThePage) {
    const auto& assets = *context().assets;
    struct Case {
        const char* path;
        const char* key;
        const char* mime;
    };
    // `key` is the file really served and `mime` follows that file, not the path asked for:
    // `/deep/er/path.png` answers the page as `text/html`. A path without its leading slash is
    // found as well.
    const Case cases[] = {
        {"/index.html", "/index.html", "text/html"}, {"/styles.css", "/styles.css", "text/css"},
        {"/main.js", "/main.js", "text/javascript"}, {"/ui.js", "/ui.js", "text/javascript"},
        {"/", "/index.html", "text/html"},          {"/nope", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"}, {"/deep/er/path.png", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto a = assets.serve(c.path);
        ASSERT_TRUE(a.ok()) << c.path;
        EXPECT_EQ(a->key, c.key) << c.path;
        EXPECT_EQ(a->mime_type, c.mime) << c.path;
    }
    // Looks into the served bytes, so unpacking is covered here along with the lookup.
    EXPECT_NE(assets.serve("/index.html")->bytes.find("<title>塔里欧</title>"), std::string::npos);
    // `rfind` with position 0 can match only at the start, so this asks whether the style sheet
    // begins with `:root`.
    EXPECT_EQ(assets.serve("/styles.css")->bytes.rfind(":root", 0), 0u);
}

TEST(EmbeddedFiles, ExtensionAndFolderFallbacks) {
    // An array cannot have zero elements in C++, so it holds one byte and the entries give their
    // length as 0.
    static const unsigned char none[] = {0};
    // Lookup alone: the streams are never read.
    const shell::EmbeddedFile files[] = {
        {"/index.html", {none, 0}, 0}, {"/about.html", {none, 0}, 0}, {"/docs/index.html", {none, 0}, 0}};
    const shell::EmbeddedAssets assets(files, {}, {});
    // An exact key is used as it is. Otherwise `.html` is added, as for `/about`, or the folder's
    // `index.html` is taken, as for `/docs`. `/docs/x` matches neither and goes to the root page,
    // not to the one in its folder.
    EXPECT_EQ(assets.resolve("/about")->key, "/about.html");
    EXPECT_EQ(assets.resolve("/docs")->key, "/docs/index.html");
    EXPECT_EQ(assets.resolve("/docs/x")->key, "/index.html");
    EXPECT_EQ(assets.resolve("/about.html")->key, "/about.html");
    const shell::EmbeddedAssets empty({}, {}, {});
    // With no page to fall back on, the lookup gives a null pointer, which serve() turns into an
    // error. A caller of resolve() has to check for null.
    EXPECT_EQ(empty.resolve("/index.html"), nullptr);
    EXPECT_FALSE(empty.serve("/index.html").ok());
}

TEST(EmbeddedFiles, ADamagedStreamIsAnErrorNotAPage) {
    static const unsigned char junk[] = {1, 2, 3, 4, 5};
    const shell::EmbeddedFile f{"/index.html", {junk, sizeof junk}, 10};
    // Five bytes that are no valid stream. Unpacking must report this by file name and not hand
    // back partial content.
    auto r = shell::decompress(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "embedded file /index.html is damaged");
}

// Builds a script source for a content policy: the SHA-256 digest in base64, with padding, inside
// single quotes.
std::string sha256_source(const std::string& text) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // The length macro counts the closing zero byte: 32 digest bytes make 44 characters, so the
    // buffer has 45.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

TEST(Policy, HashesMatchTheInjectedScriptsAndJoinScriptSrc) {
    // sodium_init gives 1 when the library is already set up, so anything from 0 upwards is
    // success.
    ASSERT_GE(sodium_init(), 0);
    std::string api;
    // The parts are joined by a line break, with none before the first or after the last. The hash
    // covers the exact bytes, so one extra break would give another hash and a browser would
    // refuse the script.
    for (std::size_t i = 0; i < GLOBAL_API_SCRIPTS.size(); ++i) api += (i ? "\n" : "") + std::string(GLOBAL_API_SCRIPTS[i]);
    const auto& hashes = context().assets->global_hashes();
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0], sha256_source(api));
    EXPECT_EQ(hashes[1], sha256_source(std::string(DRAG_REGION_SCRIPT)));
    // 8 characters of `'sha256-`, 44 of base64 and the closing quote make 53.
    EXPECT_EQ(hashes[0].size(), 53u);

    // Both hashes are added to `script-src` after `'self'`, in the order of the list, and the
    // other directives stay as configured. Reordering the scripts changes the policy text.
    EXPECT_EQ(shell::content_security_policy(context().config.csp, hashes),
              "default-src 'self' ambrel-ipc: http://ambrel-ipc.localhost; script-src 'self' " + hashes[0] + " " +
                  hashes[1] +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https: http:; connect-src 'self' "
                  "ambrel-ipc: http://ambrel-ipc.localhost; object-src 'none'");
}

TEST(ContextThread, RunsTheBodyOnANamedThreadWithTheAskedStack) {
    std::size_t stack = 0;
    char name[32] = {};
    // The body writes to locals by reference and they are read right after the call, so the helper
    // must not return before the body has ended.
    auto s = run_on_thread("context", kContextThreadStack, [&] {
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, so the stack size is the real one and not
        // the one requested. The filled attribute object has to be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
    });
    ASSERT_TRUE(s.ok()) << s.error();
    // At least 8 MiB, which is 8388608 bytes. The comparison is not exact because a system may
    // give more than was asked.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name, "context");
}

TEST(ContextThread, AThreadThatCannotBeCreatedReportsTheSystemsReason) {
    bool ran = false;
    // A stack of one byte makes creation fail. The helper hands back the system's own text for the
    // error and does not fall back to running the body on the calling thread, as `ran` shows.
    auto s = run_on_thread("context", 1, [&] { ran = true; });  // below the system's minimum
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Invalid argument");
    EXPECT_FALSE(ran);
}

TEST(ContextThread, BuildsTheWholeContext) {
    // Built anew and not taken from context(), so building on the separate thread is really
    // exercised, along with moving the result back to the caller.
    auto ctx = build_context_on_thread();
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    EXPECT_EQ(ctx->config.identifier, "com.qm.ambrel");
    EXPECT_TRUE(ctx->default_window_icon.has_value());
}

}  // namespace
}  // namespace ambrel
