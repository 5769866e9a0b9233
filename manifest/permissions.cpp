// The permission manifests of the shell's twelve namespaces, and the grants of window
// `main`. The page may query its window, drag it and toggle its maximize from the
// title bar, but holds no window setter: its window buttons go through the client's
// own control_window, which refuses to close while a task runs.
#include "manifest/manifest.h"

namespace ambrel {

namespace {

using Names = std::vector<std::string>;

// The default set of a namespace that allows every command it lists.
Names allow_all(const Names& commands) {
    // Keeps the order of the commands, and an empty list gives an empty set. The names carry no
    // namespace; the manifest that holds them supplies it.
    Names out;
    for (const auto& c : commands) out.push_back(shell::permission_name("allow", c));
    return out;
}

// These lists are filled during static initialisation, so permission_manifests must not be called
// from a static initialiser in another source file, which may run first.
const Names kAppDefault = {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                           "remove_listener", "supports_multiple_windows"};
// Declared by the namespace but left out of its default set, so window `main` does not get them.
// Moving a name from here to kAppDefault grants it to the page, because core:default includes
// core:app:default.
const Names kAppOther = {"app_show", "app_hide", "default_window_icon", "set_app_theme", "set_app_icon",
                         "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store"};

const Names kEvent = {"listen", "unlisten", "emit", "emit_to"};
const Names kImage = {"new", "from_bytes", "from_path", "rgba", "size"};
// Names such as `new` and `set_icon` also occur in other namespaces; they stay apart because each
// list belongs to a manifest of its own.
const Names kMenu = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                     "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                     "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                     "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
const Names kPath = {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"};
const Names kResources = {"close"};
const Names kTray = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                     "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                     "set_show_menu_on_left_click"};

const Names kWebviewDefault = {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
// Commands that create, close, move or resize web views are declared here without being granted,
// as with kAppOther.
const Names kWebviewOther = {"create_webview", "create_webview_window", "webview_close", "set_webview_size",
                             "set_webview_position", "set_webview_focus", "set_webview_zoom", "webview_hide",
                             "webview_show", "print", "reparent", "clear_all_browsing_data",
                             "set_webview_background_color", "set_webview_auto_resize"};

// The read-only queries and the drag region's maximize toggle; start_dragging is
// granted on its own.
const Names kWindowDefault = {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                              "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                              "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                              "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
                              "monitor_from_point", "available_monitors", "cursor_position", "theme",
                              "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
// start_dragging has to stay declared here, as main_window_grants names its permission directly.
// toggle_maximize is a different command from the internal_toggle_maximize of the default set and
// is not granted.
const Names kWindowOther = {
    "start_dragging", "create", "center", "request_user_attention", "set_resizable", "set_maximizable",
    "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show",
    "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
    "set_always_on_bottom", "set_content_protected", "set_size", "set_min_size", "set_max_size",
    "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_focus", "set_focusable",
    "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon", "set_cursor_position",
    "set_ignore_cursor_events", "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_badge_label",
    "set_overlay_icon", "set_icon", "set_visible_on_all_workspaces", "set_title_bar_style", "set_theme",
    "toggle_maximize", "set_background_color", "set_enabled", "set_parent"};

// This list and kUpdater have no ungranted counterpart: a command added to either goes into the
// default set, and main_window_grants hands that set to the page.
const Names kProcess = {"exit", "restart"};
const Names kUpdater = {"check", "download", "install", "download_and_install"};

// Appends `b` after `a` without dropping duplicates, so a command belongs in just one of a
// namespace's two lists.
Names join(const Names& a, const Names& b) {
    Names out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

// Each entry holds the namespace, the commands it declares and its default set. `core` declares no
// commands; its default set refers to the default sets of nine other namespaces by their full
// names, so a new core namespace reaches the page by default only once it is added there. For
// core:app, join declares 16 commands while allow_all puts only the 8 of kAppDefault in the
// default set.
std::vector<shell::PermissionManifest> permission_manifests() {
    return {
        {"core",
         {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
          "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
        {"core:app", join(kAppDefault, kAppOther), allow_all(kAppDefault)},
        {"core:event", kEvent, allow_all(kEvent)},
        {"core:image", kImage, allow_all(kImage)},
        {"core:menu", kMenu, allow_all(kMenu)},
        {"core:path", kPath, allow_all(kPath)},
        {"core:resources", kResources, allow_all(kResources)},
        {"core:tray", kTray, allow_all(kTray)},
        {"core:webview", join(kWebviewDefault, kWebviewOther), allow_all(kWebviewDefault)},
        {"core:window", join(kWindowDefault, kWindowOther), allow_all(kWindowDefault)},
        {"process", kProcess, allow_all(kProcess)},
        {"updater", kUpdater, allow_all(kUpdater)},
    };
}

// core:default brings in the nine core default sets; process and updater lie outside `core` and
// need entries of their own. Dragging is the one window command granted singly, since
// kWindowDefault does not hold it. Every name here has to match a manifest above, because
// build_generated_context throws when the authority does not resolve.
std::vector<std::string> main_window_grants() {
    return {"core:default", "core:window:allow-start-dragging", "process:default", "updater:default"};
}

}  // namespace ambrel
