// The shell's own plugin commands: window queries and the drag region's two actions,
// application information, page events, plain path operations and web view queries.
// The permission authority has already admitted the call.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/setup.h"
#include "shell/gtk_internal.h"

namespace ambrel::shell::gtk {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Answer = std::optional<Result<json>>;

// An Answer has three outcomes: empty means the command is not known here, otherwise it holds a
// value or an error. ok(nullptr) is therefore a successful JSON null, not an empty Answer.
Answer ok(json v) { return Result<json>(std::move(v)); }
Answer fail(Error e) { return Result<json>(std::move(e)); }

// The presence check has to come before the indexing, because operator[] on a const json requires
// the key to exist.
Result<std::string> text_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        return err("invalid args `{}`: a string is required", key);
    return args[key].get<std::string>();
}

// One element that is not a string fails the whole list; an empty list is accepted.
Result<std::vector<std::string>> texts_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_array())
        return err("invalid args `{}`: a list of strings is required", key);
    std::vector<std::string> out;
    for (const auto& v : args[key]) {
        if (!v.is_string()) return err("invalid args `{}`: a list of strings is required", key);
        out.push_back(v.get<std::string>());
    }
    return out;
}

// GTK's scale factor is a whole number; as a double it lets the division in monitor_from_point
// keep fractions until the final cast.
double scale_of(Window& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk())); }

json position(int x, int y) { return {{"x", x}, {"y", y}}; }
json size(int width, int height) { return {{"width", width}, {"height", height}}; }

// GDK reports monitor geometry in logical units, and the page is given device pixels. A monitor of
// 1920 by 1080 at scale 2 is reported as 3840 by 2160. A null monitor becomes JSON null, so
// callers can pass on a failed lookup unchecked.
json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", position(geo.x * s, geo.y * s)},
            {"size", size(geo.width * s, geo.height * s)},
            {"workArea", {{"position", position(work.x * s, work.y * s)}, {"size", size(work.width * s, work.height * s)}}},
            {"scaleFactor", s}};
}

// GDK may have no primary monitor to name, as on Wayland, so the first one stands in. With no
// monitor at all this is still null, which monitor_json accepts.
GdkMonitor* primary_monitor(GdkDisplay* d) {
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    return m ? m : gdk_display_get_monitor(d, 0);
}

// The frame of the window on screen (the window itself: it has no decorations).
GdkRectangle frame_of(Window& w) {
    // Starts zeroed because a window that is not yet realized has no GdkWindow; its frame then
    // reads as 0, 0 with no extent.
    GdkRectangle r{};
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk()))) gdk_window_get_frame_extents(g, &r);
    return r;
}

// One call of a window command, with what most of them ask of the window.
struct WindowCall {
    // The references and pointers are borrowed for the length of one command, so a WindowCall must
    // not be stored or captured for later work.
    Window& window;
    const json& args;
    GtkWindow* win;
    GtkWidget* widget;
    double scale;
    GdkDisplay* display;

    // Converts logical units to device pixels, dropping any fraction toward zero.
    int px(int v) const { return static_cast<int>(v * scale); }
    // Reads the state mask kept on the Window, whereas is_maximized and is_focused ask GTK
    // directly.
    bool has_state(GdkWindowState f) const { return (window.state & f) != 0; }
};

using WindowAction = Answer (*)(WindowCall&);

// The window commands the shell offers, by name; the permission authority decides
// which of them the page holds.
const std::map<std::string_view, WindowAction>& window_actions() {
    // Built on the first call and then shared. The lambdas capture nothing, which is what lets
    // them convert to plain function pointers; whatever an action needs must come through
    // WindowCall.
    static const std::map<std::string_view, WindowAction> actions = {
        {"start_dragging",
         [](WindowCall& c) -> Answer {
             // GTK needs the button, root position and time of a real press to begin a move. The
             // press is copied before the reset, since the reset destroys the stored one, and
             // clearing it means each press can start one drag at most.
             if (!c.window.press) return fail(err_text("no pointer press to start a window drag from"));
             const auto p = *c.window.press;
             c.window.press.reset();
             gtk_window_begin_move_drag(c.win, static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
             return ok(nullptr);
         }},
        {"internal_toggle_maximize",
         [](WindowCall& c) -> Answer {
             // The same two conditions as is_maximizable, so the toggle does nothing exactly when
             // that query answers false. It still answers with success in that case.
             if (gtk_window_get_resizable(c.win) && c.window.maximizable) {
                 if (gtk_window_is_maximized(c.win)) gtk_window_unmaximize(c.win);
                 else gtk_window_maximize(c.win);
             }
             return ok(nullptr);
         }},
        {"get_all_windows", [](WindowCall& c) -> Answer { return ok(json::array({c.window.label()})); }},
        {"scale_factor", [](WindowCall& c) -> Answer { return ok(c.scale); }},
        {"inner_position",
         [](WindowCall& c) -> Answer {
             // The origin of the window's own area in root coordinates; without a GdkWindow it
             // stays at 0, 0.
             gint x = 0, y = 0;
             if (GdkWindow* g = gtk_widget_get_window(c.widget)) gdk_window_get_origin(g, &x, &y);
             return ok(position(c.px(x), c.px(y)));
         }},
        {"outer_position",
         [](WindowCall& c) -> Answer {
             const auto r = frame_of(c.window);
             return ok(position(c.px(r.x), c.px(r.y)));
         }},
        {"inner_size",
         [](WindowCall& c) -> Answer {
             // GTK gives the size in logical units, so 800 by 600 at scale 2 is answered as 1600
             // by 1200.
             gint w = 0, h = 0;
             gtk_window_get_size(c.win, &w, &h);
             return ok(size(c.px(w), c.px(h)));
         }},
        {"outer_size",
         [](WindowCall& c) -> Answer {
             const auto r = frame_of(c.window);
             return ok(size(c.px(r.width), c.px(r.height)));
         }},
        {"is_fullscreen", [](WindowCall& c) -> Answer { return ok(c.has_state(GDK_WINDOW_STATE_FULLSCREEN)); }},
        {"is_minimized", [](WindowCall& c) -> Answer { return ok(c.has_state(GDK_WINDOW_STATE_ICONIFIED)); }},
        {"is_maximized", [](WindowCall& c) -> Answer { return ok(gtk_window_is_maximized(c.win) != FALSE); }},
        {"is_focused", [](WindowCall& c) -> Answer { return ok(gtk_window_is_active(c.win) != FALSE); }},
        {"is_decorated", [](WindowCall& c) -> Answer { return ok(gtk_window_get_decorated(c.win) != FALSE); }},
        {"is_resizable", [](WindowCall& c) -> Answer { return ok(gtk_window_get_resizable(c.win) != FALSE); }},
        {"is_maximizable",
         [](WindowCall& c) -> Answer { return ok(c.window.maximizable && gtk_window_get_resizable(c.win)); }},
        {"is_minimizable", [](WindowCall& c) -> Answer { return ok(c.window.minimizable); }},
        {"is_closable", [](WindowCall& c) -> Answer { return ok(gtk_window_get_deletable(c.win) != FALSE); }},
        {"is_visible", [](WindowCall& c) -> Answer { return ok(gtk_widget_get_visible(c.widget) != FALSE); }},
        {"is_enabled", [](WindowCall& c) -> Answer { return ok(gtk_widget_get_sensitive(c.widget) != FALSE); }},
        {"is_always_on_top", [](WindowCall& c) -> Answer { return ok(c.has_state(GDK_WINDOW_STATE_ABOVE)); }},
        {"title",
         [](WindowCall& c) -> Answer { return ok(gtk_window_get_title(c.win) ? gtk_window_get_title(c.win) : ""); }},
        {"theme",
         [](WindowCall&) -> Answer {
             // Reports the application's dark preference in GTK's settings; the name of the theme
             // is not examined.
             gboolean dark = FALSE;
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
             return ok(dark ? "dark" : "light");
         }},
        {"current_monitor",
         [](WindowCall& c) -> Answer {
             GdkWindow* g = gtk_widget_get_window(c.widget);
             // A window that is not yet realized is on no monitor, so the primary one is reported.
             return ok(monitor_json(g ? gdk_display_get_monitor_at_window(c.display, g) : primary_monitor(c.display)));
         }},
        {"primary_monitor", [](WindowCall& c) -> Answer { return ok(monitor_json(primary_monitor(c.display))); }},
        {"available_monitors",
         [](WindowCall& c) -> Answer {
             json all = json::array();
             for (int i = 0; i < gdk_display_get_n_monitors(c.display); ++i)
                 all.push_back(monitor_json(gdk_display_get_monitor(c.display, i)));
             return ok(all);
         }},
        {"monitor_from_point",
         [](WindowCall& c) -> Answer {
             const json& a = c.args;
             // Both coordinates are checked before use; integers and fractions are equally
             // accepted.
             if (!a.is_object() || !a.contains("x") || !a.contains("y") || !a["x"].is_number() || !a["y"].is_number())
                 return fail(err_text("invalid args: x and y are required"));
             // The point arrives in device pixels, as the other commands report positions, and GDK
             // expects logical units. At scale 2, x = 3000 is looked up as 1500.
             return ok(monitor_json(gdk_display_get_monitor_at_point(c.display,
                                                                     static_cast<int>(a["x"].get<double>() / c.scale),
                                                                     static_cast<int>(a["y"].get<double>() / c.scale))));
         }},
        {"cursor_position",
         [](WindowCall& c) -> Answer {
             gint x = 0, y = 0;
             // A seat may have no pointer, in which case the answer is 0, 0 and not an error.
             GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(c.display));
             if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
             return ok(position(c.px(x), c.px(y)));
         }},
        {"activity_name",
         [](WindowCall&) -> Answer {
             // The command is known but cannot work here, so it answers with an error; an empty
             // Answer would say that no such command exists.
             return fail(err_text("plugin:window|activity_name is only available on mobile systems"));
         }},
        {"scene_identifier",
         [](WindowCall&) -> Answer {
             return fail(err_text("plugin:window|scene_identifier is only available on mobile systems"));
         }},
    };
    return actions;
}

// Runs one window command against the caller's own window. A label naming another window is
// refused before anything else, while a label that is missing or not a string means the caller
// itself. An unknown command gives an empty Answer.
Answer window_command(std::string_view cmd, const json& args, Window& caller) {
    // The commands name their window; the page's own is the default.
    if (args.is_object() && args.contains("label") && args["label"].is_string() &&
        args["label"].get<std::string>() != caller.label())
        return fail(err("window {} not found", args["label"].get<std::string>()));
    // Must precede the building of WindowCall, which asks the GTK widget for its scale and
    // display.
    if (!caller.alive()) return fail(err("window {} is closed", caller.label()));
    const auto action = window_actions().find(cmd);
    if (action == window_actions().end()) return std::nullopt;
    GtkWindow* win = caller.gtk();
    GtkWidget* widget = GTK_WIDGET(win);
    // The scale is read once here, so all values in one answer are converted with the same factor.
    WindowCall call{caller, args, win, widget, scale_of(caller), gtk_widget_get_display(widget)};
    return action->second(call);
}

// The version comes from the parsed package version, not from the separate version string in the
// configuration.
Answer app_command(App::Impl& app, std::string_view cmd, const json&) {
    const auto& c = app.ctx.config;
    if (cmd == "version") return ok(app.ctx.package.version.text());
    if (cmd == "name") return ok(app.ctx.package.name);
    if (cmd == "identifier") return ok(c.identifier);
    if (cmd == "shell_version") return ok(std::string(kShellVersion));
    if (cmd == "bundle_type") return ok(nullptr);  // not installed from a bundle
    if (cmd == "supports_multiple_windows") return ok(false);
    // The application raises none of the events these listen for.
    if (cmd == "register_listener" || cmd == "remove_listener") return ok(nullptr);
    return std::nullopt;
}

// Accepts names such as "files:changed/1" and rejects an empty name or one with a space.
bool valid_event_name(const std::string& e) {
    if (e.empty()) return false;
    // The characters are taken as unsigned because std::isalnum is undefined for negative values,
    // which bytes above 127 would be where char is signed.
    for (unsigned char ch : e)
        if (!(std::isalnum(ch) || ch == '-' || ch == '/' || ch == ':' || ch == '_')) return false;
    return true;
}

// A listener's or an emit's window: none for "Any", else the label it names.
std::optional<std::string> target_label(const json& args) {
    if (!args.contains("target")) return std::nullopt;
    const auto& t = args["target"];
    if (t.is_string()) return t.get<std::string>();
    // An object without a string label, and any other kind of value, ends up as no target, the
    // same as leaving the target out.
    if (t.is_object() && t.contains("label") && t["label"].is_string()) return t["label"].get<std::string>();
    return std::nullopt;
}

Answer event_command(App::Impl& app, std::string_view cmd, const json& args) {
    // Checked ahead of the command itself, so unlisten must also carry a valid event name even
    // though it removes by id alone.
    auto event = text_arg(args, "event");
    if (!event) return fail(std::move(event).take_error());
    if (!valid_event_name(*event))
        return fail(err_text("invalid event name: only letters, digits, '-', '/', ':' and '_' are allowed"));
    if (cmd == "listen") {
        if (!args.contains("handler") || !args["handler"].is_number_integer())
            return fail(err_text("invalid args `handler`: a callback id is required"));
        // The id from the counter is both the key in the listener table and the answer, and the
        // page passes it back as eventId to unlisten. It is separate from the handler, which is
        // the page's callback id.
        const auto id = app.next_listener++;
        app.listeners[id] = Listener{*event, args["handler"].get<std::int64_t>(), target_label(args)};
        return ok(id);
    }
    if (cmd == "unlisten") {
        // Removing is forgiving: an id that is unknown, missing or not an integer still gets a
        // successful answer.
        if (args.contains("eventId") && args["eventId"].is_number_integer())
            app.listeners.erase(args["eventId"].get<std::int64_t>());
        return ok(nullptr);
    }
    if (cmd == "emit" || cmd == "emit_to") {
        const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
        // Plain emit ignores any target it is given. An emit_to whose target yields no label is
        // delivered just like an emit.
        const auto target = cmd == "emit_to" ? target_label(args) : std::nullopt;
        // After the emit's own answer, as an event arriving from outside would.
        std::weak_ptr<App> weak = app.self;
        // The name, payload and target are copied because args belongs to a call that has ended by
        // the time this runs. The application is held by reference only, so the weak pointer must
        // be tried first; if the application is gone, the event is dropped.
        post_later([&app, weak, e = *event, payload, target] {
            if (weak.lock()) app.deliver_event(e, payload, target);
        });
        return ok(nullptr);
    }
    return std::nullopt;
}

// Maps a directory name from the page to a path. The names are matched exactly, case included, and
// nothing here creates the directory.
Result<fs::path> base_directory(App::Impl& app, const std::string& name) {
    const fs::path data = g_get_user_data_dir(), config = g_get_user_config_dir(), cache = g_get_user_cache_dir();
    // The identifier is a string, so this makes a temporary path; binding it to a const reference
    // keeps it alive until the function returns.
    const fs::path& id = app.ctx.config.identifier;
    // GLib returns null for a user directory that is not configured, and building a path from null
    // is not allowed, so that case becomes an error.
    const auto special = [](GUserDirectory d) -> Result<fs::path> {
        const char* dir = g_get_user_special_dir(d);
        if (!dir) return err_text("the directory is not configured on this system");
        return fs::path(dir);
    };
    // Both names share the application's own resolver. AppLog below is put together from the user
    // data directory and the identifier, so a change in the resolver does not move the logs.
    if (name == "AppData" || name == "AppLocalData") {
        return resolve_app_data_dir();
    }
    if (name == "AppConfig") return config / id;
    if (name == "AppCache") return cache / id;
    if (name == "AppLog") return data / id / "logs";
    if (name == "Data" || name == "LocalData") return data;
    if (name == "Config") return config;
    if (name == "Cache") return cache;
    if (name == "Home") return fs::path(g_get_home_dir());
    if (name == "Temp") return fs::path(g_get_tmp_dir());
    if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
    if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
    if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
    if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
    // The resource directory is asked of the App object, which is reachable only through the weak
    // pointer. If it has gone, control falls through to the error at the end.
    if (name == "Resource") {
        if (auto self = app.self.lock()) return self->resource_dir();
    }
    return err("unknown base directory {}", name);
}

Answer path_command(App::Impl& app, std::string_view cmd, const json& args) {
    // The path is optional here: without one, or with one that is not a string, the base directory
    // alone is the answer.
    if (cmd == "resolve_directory") {
        auto dir = text_arg(args, "directory");
        if (!dir) return fail(std::move(dir).take_error());
        auto base = base_directory(app, *dir);
        if (!base) return fail(std::move(base).take_error());
        fs::path out = *base;
        if (args.contains("path") && args["path"].is_string()) out /= args["path"].get<std::string>();
        // Normalizing works on the text alone: it neither follows links nor needs the path to
        // exist, so "a/./b/../c" becomes "a/c".
        return ok(out.lexically_normal().string());
    }
    if (cmd == "join" || cmd == "resolve") {
        auto parts = texts_arg(args, "paths");
        if (!parts) return fail(std::move(parts).take_error());
        // Only resolve starts from the working directory, which makes its answer absolute: in
        // "/home/u", the parts "a" and "../b" give "/home/u/b". An absolute part replaces
        // everything before it.
        fs::path out = cmd == "resolve" ? fs::current_path() : fs::path();
        for (const auto& p : *parts) out /= p;
        return ok(out.lexically_normal().string());
    }
    // The commands from here on all take one path, so it is read once for them. An unknown command
    // without a path therefore gets the argument error, and only one with a path reaches the empty
    // Answer at the end.
    auto path = text_arg(args, "path");
    if (!path) return fail(std::move(path).take_error());
    const fs::path p(*path);
    if (cmd == "normalize") return ok(p.lexically_normal().string());
    if (cmd == "is_absolute") return ok(p.is_absolute());
    if (cmd == "dirname") {
        // A bare name such as "notes.txt" has no parent and is an error, whereas "/a/b" gives
        // "/a".
        if (!p.has_parent_path()) return fail(err("{} has no parent", *path));
        return ok(p.parent_path().string());
    }
    if (cmd == "extname") {
        // A leading dot does not start an extension, so ".profile" is an error here.
        if (!p.has_extension()) return fail(err("{} has no extension", *path));
        // extension() includes the dot, which is dropped: "a.tar.gz" gives "gz". The check above
        // guarantees at least that one character.
        return ok(p.extension().string().substr(1));
    }
    if (cmd == "basename") {
        std::string base = p.filename().string();
        if (args.contains("ext") && args["ext"].is_string()) {
            const auto ext = args["ext"].get<std::string>();
            // The ending is removed only when something remains: with ext ".txt", "notes.txt"
            // becomes "notes", but a file named ".txt" keeps its name.
            if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
        }
        return ok(base);
    }
    return std::nullopt;
}

// Each window holds one web view, and the two share a label. Listing them needs only that label,
// so it is answered even for a closed window; everything after it requires the window to be alive,
// because the allocation is read from the view.
Answer webview_command(std::string_view cmd, Window& caller) {
    if (cmd == "get_all_webviews")
        return ok(json::array({{{"label", caller.label()}, {"windowLabel", caller.label()}}}));
    if (!caller.alive()) return fail(err("window {} is closed", caller.label()));
    GtkAllocation a;
    // The allocation is in logical units, and its position is the place GTK's layout gave the
    // view, not a place on the screen.
    gtk_widget_get_allocation(GTK_WIDGET(caller.view()), &a);
    const double s = scale_of(caller);
    if (cmd == "webview_size") return ok(size(static_cast<int>(a.width * s), static_cast<int>(a.height * s)));
    if (cmd == "webview_position") return ok(position(static_cast<int>(a.x * s), static_cast<int>(a.y * s)));
    if (cmd == "internal_toggle_devtools") return fail(err_text("developer tools are not enabled in this build"));
    return std::nullopt;
}

}  // namespace

// Routes by namespace to the handler that owns the command. An unknown namespace gives the same
// empty Answer as an unknown command within a known one, so a caller can tell "not a core command"
// from a command that failed.
std::optional<Result<nlohmann::json>> core_command(App::Impl& app, std::string_view ns, std::string_view command,
                                                   const nlohmann::json& args, Window& caller) {
    if (ns == "window") return window_command(command, args, caller);
    if (ns == "app") return app_command(app, command, args);
    if (ns == "event") return event_command(app, command, args);
    if (ns == "path") return path_command(app, command, args);
    if (ns == "webview") return webview_command(command, caller);
    return std::nullopt;
}

}  // namespace ambrel::shell::gtk
