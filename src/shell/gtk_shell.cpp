// The GTK + WebKitGTK shell: window, web view, the page's scheme, the IPC bridge and
// the main loop.
#include <algorithm>
#include <cstdlib>

#include "app/setup.h"
#include "core/json/value.h"
#include "manifest/embedded.h"
#include "shell/gtk_internal.h"

namespace ambrel::shell {

namespace gtk {

namespace {

// Set once, by Builder::build. Until then it holds the id of no running thread, so on_main_thread
// answers false everywhere.
std::thread::id g_main_thread;

// The name is used twice in Builder::build, as the detail of the signal and for the registration.
// The two must match or no call of the page arrives.
constexpr const char* kIpcHandler = "ambrelIpc";

bool is_local_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(page_prefix()); }

// The GLib side of a posted function: `data` is a heap-allocated std::function that this call
// takes over and frees, so each allocation may be handed to GLib for one run only.
gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    // Removing the source is required, not just tidy: the function is freed on return, and a
    // second run would use freed memory.
    return G_SOURCE_REMOVE;
}

// Reads back the pointer attach_web_view stored on the view; null for a view that never got one.
// The view does not own the application, so the application must outlive it.
App::Impl* impl_of(WebKitWebView* view) {
    return static_cast<App::Impl*>(g_object_get_data(G_OBJECT(view), "ambrel-app"));
}

// The page's scheme: every file from the embedded table, HTML with the policy.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    // The scheme is registered on the context and not on a view, so the application has to be
    // found through the view that asks. A request without a view gets the error below.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    App::Impl* impl = view ? impl_of(view) : nullptr;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!impl || !impl->ctx.assets) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no application for this page");
        webkit_uri_scheme_request_finish_error(request, e);
        // Finishing with an error does not take the error over, so it is freed here and in the
        // next branch.
        g_error_free(e);
        return;
    }
    // A request without a path is served as the root.
    auto asset = impl->ctx.assets->serve(path ? path : "/");
    if (!asset) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    const gsize size = asset->bytes.size();
    // The bytes are copied, and the stream then holds its own reference to them. WebKit may
    // therefore read on after `asset` and the local reference are gone.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    // Only HTML carries the policy. Its hash list joins those of the global scripts with those of
    // this very asset, so it is put together anew for each page served.
    if (asset->mime_type == "text/html") {
        std::vector<std::string> hashes = impl->ctx.assets->global_hashes();
        hashes.insert(hashes.end(), asset->csp_hashes.begin(), asset->csp_hashes.end());
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    content_security_policy(impl->ctx.config.csp, hashes).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The web engine's own files (storage, caches) lie under the application data
// directory like every other file of the client. Without that directory start-up is
// about to fail, and the engine keeps nothing on disk.
WebKitWebsiteDataManager* website_data_manager(const std::optional<std::filesystem::path>& app_data) {
    // The ephemeral manager holds everything in memory. Otherwise the two base directories are the
    // roots under which the engine places its separate stores.
    if (!app_data) return webkit_website_data_manager_new_ephemeral();
    const std::string data = (*app_data / "data" / "webview").string();
    const std::string cache = (*app_data / "data" / "webview-cache").string();
    return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
}

// One web context for the process: the scheme is registered once.
WebKitWebContext* web_context(const std::optional<std::filesystem::path>& app_data) {
    // The initialiser runs on the first call only, so `app_data` counts just that once and later
    // calls get the same context whatever they pass. Capturing it by reference is fine because the
    // lambda runs at once.
    static WebKitWebContext* context = [&app_data] {
        WebKitWebsiteDataManager* data = website_data_manager(app_data);
        WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        const std::string scheme(kPageScheme);
        webkit_web_context_register_uri_scheme(c, scheme.c_str(), serve_page_file, nullptr, nullptr);
        // WebKit knows nothing about a custom scheme by itself. These two registrations make it
        // treat the scheme as a secure one and let it take part in cross-origin requests; they are
        // in place before a view can load from the context.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return c;
    }();
    return context;
}

// A reply to one call of the page. WebKit's objects are only touched on the main
// thread, the last release included.
class ReplyChannel {
public:
    // Both objects are only lent for the duration of the signal, so references are taken here to
    // let the answer come after the handler has returned.
    ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // The last holder may be a worker thread that dropped its answer function. The pointers are
    // copied out first because the channel itself is gone by the time a queued release runs.
    ~ReplyChannel() {
        auto* reply = reply_;
        auto* context = context_;
        post_to_main([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    // "1" + JSON of the value, or "0" + the error text: the page's invoke unwraps it.
    void send(const Reply& r) {
        // Only the first answer counts. That lets a handler answer and then throw, with the error
        // reply of handle_call dropped here. The flag needs no lock since on_ipc_message posts
        // each send to the main thread.
        if (sent_) return;
        sent_ = true;
        // The value 42 goes out as "142", and the error text "no" as "0no": the first character
        // alone decides how the rest is read.
        const std::string text = r ? "1" + *r : "0" + r.error();
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        // Built from bytes with a length, so a zero byte inside the text does not cut it short.
        JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool sent_ = false;
};

// Gives the property only if it really is a string: a number or a missing property yields nullopt
// instead of a converted text such as "5" or "undefined".
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

// Strict like string_property: only a real boolean true counts, not a truthy value such as 1 or a
// non-empty string.
bool bool_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    const bool out = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
    if (v) g_object_unref(v);
    return out;
}

// Entry point of every call from the page: it unpacks the message, wraps the reply so that it can
// be given later and from another thread, and leaves the rest to handle_call.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    auto channel = std::make_shared<ReplyChannel>(reply, jsc_value_get_context(message));
    // The answer function shares ownership of the channel. Copies of it can be kept by handlers,
    // and the reply stays open until the last copy is gone.
    auto answer = [channel](Reply r) {
        post_to_main([channel, r = std::move(r)] { channel->send(r); });
    };
    const auto cmd = jsc_value_is_object(message) ? string_property(message, "cmd") : std::nullopt;
    if (!cmd) {
        answer(err_text("malformed call: no command name"));
        return TRUE;
    }
    // A call flagged `bytes` passes no JSON at all, which handle_call reads as a byte payload. For
    // other calls missing arguments become "{}", so { cmd: "x" } parses as an empty object.
    std::optional<std::string> args;
    if (!bool_property(message, "bytes")) args = string_property(message, "args").value_or("{}");
    impl->handle_call(*cmd, std::move(args), std::move(answer));
    // TRUE tells WebKit that the reply is taken care of, even though it may not have been given
    // yet.
    return TRUE;
}

// Runs at the end of each load, reloads included, so the hook can be called more than once. WebKit
// also reports a failed load as finished, so `page_loaded` says that loading ended, not that it
// succeeded.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    App::Impl* impl = impl_of(view);
    if (!impl) return;
    impl->page_loaded = true;
    // The hook gets a strong reference for its whole run. Once the last owner has let go of the
    // application, the lock fails and the hook is skipped.
    if (impl->on_load)
        if (auto app = impl->self.lock()) impl->on_load(*app);
}

// The page stays the application's own: no navigation to another origin, no new
// windows, so no remote page can ever reach the commands.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Returning TRUE says the decision has been made here. FALSE, as at the end, leaves it to
    // WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_local_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // GDK sends a double click as extra events of another type. Checking for the plain press keeps
    // those from overwriting the stored one. Root coordinates are fractional and are cut to whole
    // pixels, 10.9 to 10.
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
        w->press = Window::Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time};
    return FALSE;  // the page gets the press as usual
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    // A drag can only start while the button is down, so the press is forgotten as soon as it is
    // released.
    if (event->button == GDK_BUTTON_PRIMARY) static_cast<Window*>(data)->press.reset();
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // The event carries the complete new state beside the mask of changed bits, so it can be
    // stored as it is with no merging.
    static_cast<Window*>(data)->state = event->new_window_state;
    return FALSE;
}

// The attention request ends when the operator comes to the window.
gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    // The widget is already being destroyed. Forgetting it first makes `end` see no live window
    // and keeps it from destroying the widget a second time.
    if (impl->main_window) impl->main_window->forget();
    // With its only window gone the application ends.
    impl->end(impl->exit_code.value_or(0));
}

// The pixbuf does not copy its pixels, so it gets a copy of its own, freed by the callback when
// the pixbuf dies. A row is width times 4 bytes, for example 128 for an icon 32 pixels wide.
GdkPixbuf* pixbuf_of(const Icon& icon) {
    auto* data = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
    return gdk_pixbuf_new_from_data(
        data, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
        [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

// Joins the scripts with a line break between them, so that a line comment ending one script
// cannot swallow the start of the next. "a" and "b" give "a", a break, "b"; no scripts give an
// empty text.
std::string global_api_bundle(const std::vector<std::string_view>& scripts) {
    std::string out;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        if (i) out += "\n";
        out += scripts[i];
    }
    return out;
}

std::shared_ptr<Window> create_window(App::Impl& impl, const WindowConfig& cfg) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(widget);
    gtk_window_set_title(win, cfg.title.c_str());
    gtk_window_set_default_size(win, cfg.size.width, cfg.size.height);
    // The mask tells GTK which fields to read. With only a minimum configured the zeros in the
    // maximum fields are ignored, and with neither limit no hints are set.
    GdkGeometry hints{};
    int mask = 0;
    if (cfg.min_size) {
        hints.min_width = cfg.min_size->width;
        hints.min_height = cfg.min_size->height;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (cfg.max_size) {
        hints.max_width = cfg.max_size->width;
        hints.max_height = cfg.max_size->height;
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    gtk_window_set_decorated(win, cfg.decorations);
    gtk_window_set_resizable(win, cfg.resizable);
    gtk_window_set_deletable(win, cfg.closable);
    gtk_window_set_keep_above(win, cfg.always_on_top);
    gtk_window_set_keep_below(win, cfg.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
    gtk_window_set_accept_focus(win, cfg.focusable);
    if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (impl.ctx.default_window_icon) {
        GdkPixbuf* icon = pixbuf_of(*impl.ctx.default_window_icon);
        gtk_window_set_icon(win, icon);
        g_object_unref(icon);
    }

    auto window = std::make_shared<Window>(cfg.label, win);
    window->maximizable = cfg.maximizable;
    window->minimizable = cfg.minimizable;
    window->closable = cfg.closable;
    // The handlers get bare pointers, which take no part in ownership: both the Window and the
    // application must outlive the GTK window or be disconnected from it first.
    Window* raw = window.get();
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), &impl);

    // Requested before the window is shown, so GTK applies the state when it first appears instead
    // of changing it in view.
    if (cfg.maximized) gtk_window_maximize(win);
    if (cfg.fullscreen) gtk_window_fullscreen(win);
    // An invisible window is never presented, even when focus is asked for, since presenting would
    // show it.
    if (cfg.visible) {
        gtk_widget_show_all(widget);
        if (cfg.focus) gtk_window_present(win);
    }
    return window;
}

// The web view comes after the set-up hook: the engine starts only once the
// application data directory that holds its files exists, and never for a start-up
// that fails.
void attach_web_view(App::Impl& impl, Window& window, const WindowConfig& cfg) {
    // The context and the content manager can only be given at construction, which is why the view
    // is made through g_object_new with properties and not adjusted afterwards.
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(impl.app_data),
                                                       "user-content-manager", impl.content, nullptr));
    // Must come before the load at the end: the scheme handler and on_load_changed both find the
    // application through this entry, and without it the start page would be answered with an
    // error.
    g_object_set_data(G_OBJECT(view), "ambrel-app", &impl);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window.gtk()), GTK_WIDGET(view));
    window.attach(view);
    Window* raw = &window;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), raw);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), raw);
    // create_window has shown its widgets before this view existed, so the view has to be shown on
    // its own.
    gtk_widget_show(GTK_WIDGET(view));
    // Loading comes last, when all handlers are connected. `cfg.url` is taken relative to the page
    // origin, as the prefix already brings the slash.
    webkit_web_view_load_uri(view, (page_prefix() + cfg.url).c_str());
}

}  // namespace

// Has to run before GTK starts and before other threads exist: it changes the environment of the
// process, and GLib's remembered answer can no longer be influenced once something has asked for
// it.
void keep_user_dirs_untouched(const std::optional<std::filesystem::path>& app_data) {
    // The graphics driver keeps its shader cache in the user's cache directory unless
    // told otherwise; the web engine's processes inherit the setting. An operator's
    // own choice stands.
    if (app_data && !std::getenv("MESA_SHADER_CACHE_DIR") && !std::getenv("MESA_SHADER_CACHE_DISABLE"))
        setenv("MESA_SHADER_CACHE_DIR", (*app_data / "data" / "webview-cache").c_str(), 1);
    // Outside a login session (no XDG_RUNTIME_DIR) GLib takes the user's cache
    // directory as the runtime directory and creates it on first use. It keeps its
    // answer for the process, so it is given the same answer once here, which creates
    // nothing; child processes still find the variable unset.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty value counts as unset, the way GLib itself treats it.
    if (runtime && *runtime) return;
    setenv("XDG_RUNTIME_DIR", g_get_user_cache_dir(), 1);
    g_get_user_runtime_dir();
    if (runtime) setenv("XDG_RUNTIME_DIR", runtime, 1);
    else unsetenv("XDG_RUNTIME_DIR");
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post_to_main(std::function<void()> fn) {
    // Running in place keeps the order for callers already on the main thread, but it also means
    // that `fn` can finish before this returns. Code that needs the current call to end first
    // queues an idle source instead, as App::exit does.
    if (on_main_thread()) {
        fn();
        return;
    }
    g_main_context_invoke(nullptr, run_posted, new std::function<void()>(std::move(fn)));
}

// Window -----------------------------------------------------------------------------

Window::Window(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}

// Does not destroy the GTK window: GTK owns the toplevel, and `end`, ~App or the user closing it
// take care of that.
Window::~Window() = default;

// Handles may outlive their window, so each operation asks this first, and does so inside the
// function run on the main thread, where `window_` is cleared. The check and the use can then not
// be split by a close.
Status Window::live() const {
    if (!window_) return err("window {} is closed", label_);
    return {};
}

Status Window::close() {
    // Success means that the close has been queued, not that the window is gone. The extra
    // reference keeps the object valid until the idle callback has run, even if the window is
    // destroyed in between.
    return call_on_main<Status>([this]() -> Status {
        AMBREL_TRY(live());
        // After the call has answered: closing destroys the page that waits for it.
        g_idle_add(
            [](gpointer w) -> gboolean {
                gtk_window_close(GTK_WINDOW(w));
                g_object_unref(w);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(window_));
        return {};
    });
}

// Like maximize and unmaximize this only asks the window manager. The result shows later, through
// on_window_state.
Status Window::minimize() {
    return call_on_main<Status>([this]() -> Status {
        AMBREL_TRY(live());
        gtk_window_iconify(window_);
        return {};
    });
}

Status Window::maximize() {
    return call_on_main<Status>([this]() -> Status {
        AMBREL_TRY(live());
        gtk_window_maximize(window_);
        return {};
    });
}

Status Window::unmaximize() {
    return call_on_main<Status>([this]() -> Status {
        AMBREL_TRY(live());
        gtk_window_unmaximize(window_);
        return {};
    });
}

// Reports the last state the window manager has told, so straight after maximize() it can still be
// false.
Result<bool> Window::is_maximized() const {
    return call_on_main<Result<bool>>([this]() -> Result<bool> {
        AMBREL_TRY(live());
        return gtk_window_is_maximized(window_) != FALSE;
    });
}

Status Window::request_user_attention() {
    return call_on_main<Status>([this]() -> Status {
        AMBREL_TRY(live());
        // The informational kind: a hint for the taskbar, the window is not raised.
        gtk_window_set_urgency_hint(window_, TRUE);
        return {};
    });
}

}  // namespace gtk

// App --------------------------------------------------------------------------------

void App::Impl::end(int code) {
    // The first code wins: if exit(3) comes before the user closes the window, the application
    // still ends with 3.
    if (!exit_code) exit_code = code;
    if (main_window && main_window->alive()) {
        GtkWindow* w = main_window->gtk();
        // Forgotten before it is destroyed, because destroying fires on_window_destroy, which
        // calls this method again. That inner call then finds no live window and only stops the
        // loop.
        main_window->forget();
        gtk_widget_destroy(GTK_WIDGET(w));
    }
    // The loop is not running yet when the set-up hook fails or while iterate_until turns the
    // context. The stored code then stands for the request, and run_loop checks it before
    // starting.
    if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

// Two routes: a plain command goes to the handler if the page is local, while a `plugin:` command
// goes through the authority's check and then to the shell's own commands or a plugin.
void App::Impl::handle_call(const std::string& cmd, std::optional<std::string> args_json,
                            std::function<void(Reply)> answer) {
    gtk::Window& caller = *main_window;
    // Read anew for each call, from the address the view shows at that moment. The page is foreign
    // when the window is gone.
    const bool local = caller.alive() && gtk::is_local_uri(webkit_web_view_get_uri(caller.view()));
    constexpr std::string_view plugin_prefix = "plugin:";
    if (!std::string_view(cmd).starts_with(plugin_prefix)) {
        if (!local) return answer(err("{} not allowed: calls are only taken from the application's own pages", cmd));
        Payload payload = Payload::bytes();
        if (args_json) {
            auto parsed = Payload::parse(*args_json);
            if (!parsed) return answer(err("invalid arguments for command {}: {}", cmd, parsed.error()));
            payload = std::move(*parsed);
        }
        // The message gets its own copy of `answer`, so a handler may return true now and answer
        // later; the copy kept here serves the error paths.
        CommandMessage msg{cmd, std::move(payload), self.lock(), main_window, answer};
        bool handled = false;
        try {
            // True means the handler has taken the command over and answers itself; without a
            // handler, or on false, the command is reported as not found.
            handled = handler && handler(std::move(msg));
        } catch (const std::exception& e) {
            return answer(err("command {} failed unexpectedly: {}", cmd, e.what()));
        }
        if (!handled) answer(err_text(command_not_found(cmd)));
        return;
    }

    // Checked before the arguments are parsed, so a refused call learns nothing about them.
    // `local` is handed on because here the authority weighs the origin, unlike the plain route,
    // which turns foreign pages away itself.
    switch (ctx.authority->check(cmd, caller.label(), local)) {
        case Access::Unknown: return answer(err_text(command_not_found(cmd)));
        case Access::Denied: return answer(err_text(access_denied_text(cmd, caller.label())));
        case Access::Allowed: break;
    }
    // "plugin:window|close" has its bar at 13 and a prefix of 7 characters, which gives the
    // namespace "window" (6 characters from 7) and the name "close".
    const auto bar = cmd.find('|');
    const std::string ns = cmd.substr(plugin_prefix.size(), bar - plugin_prefix.size());
    const std::string name = cmd.substr(bar + 1);
    // A plugin call without JSON arguments gets an empty object, not a byte payload as on the
    // plain route.
    nlohmann::json args = nlohmann::json::object();
    if (args_json) {
        auto parsed = json::parse_value(*args_json);
        if (!parsed) return answer(err("invalid arguments for command {}: {}", cmd, parsed.error()));
        args = std::move(*parsed);
    }
    std::optional<Result<nlohmann::json>> result;
    try {
        // The shell's own commands come first, so a plugin of the same name only sees those the
        // shell does not offer. Among plugins sharing a name, the first to give a result ends the
        // search.
        result = gtk::core_command(*this, ns, name, args, caller);
        auto app = self.lock();
        for (auto& p : plugins)
            if (!result && app && p->name() == ns) result = p->handle(name, args, *app, caller);
    } catch (const std::exception& e) {
        result = Result<nlohmann::json>(err("command {} failed unexpectedly: {}", cmd, e.what()));
    }
    // Two levels: an empty optional means nobody offered the command, an error inside it means
    // that it was run and failed.
    if (!result) return answer(err("{} is not available in this shell", cmd));
    if (!*result) return answer(std::move(*result).take_error());
    answer(json::dump_compact(**result));
}

// Evaluates one script in the page for each matching listener. The scripts run in the web process
// later on, so the listener map cannot change during the loop.
void App::Impl::deliver_event(const std::string& event, const nlohmann::json& payload,
                              const std::optional<std::string>& window) {
    if (!main_window || !main_window->alive()) return;
    for (const auto& [id, l] : listeners) {
        if (l.event != event) continue;
        // Skips only if both sides name a window and the names differ. An event without a target
        // reaches every listener of its name, and a listener without a window hears every target.
        if (window && l.window && *l.window != *window) continue;
        const nlohmann::json e = {{"event", event}, {"id", id}, {"payload", payload}};
        // The leading test makes the script do nothing on a page that lacks the global object.
        // Invalid UTF-8 in the payload is replaced while dumping; the default would throw.
        const std::string script = fmt::format(
            "window.{0} && window.{0}.core.__runCallback({1}, {2});", kGlobalObject, l.handler,
            e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        webkit_web_view_evaluate_javascript(main_window->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
    if (impl_->main_window && impl_->main_window->alive()) {
        GtkWindow* w = impl_->main_window->gtk();
        impl_->main_window->forget();
        // Cut off before destroying, so on_window_destroy is not called with an application that
        // is being torn down. The handlers tied to the Window may stay, as it lives until the
        // members go.
        g_signal_handlers_disconnect_by_data(w, impl_.get());
        gtk_widget_destroy(GTK_WIDGET(w));
    }
    if (impl_->content) g_object_unref(impl_->content);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

// The handle stays valid for as long as the caller keeps it. Once the window is destroyed its
// operations answer with an error, and this lookup gives null.
std::shared_ptr<WindowHandle> App::window(std::string_view label) {
    if (impl_->main_window && impl_->main_window->alive() && impl_->main_window->label() == label)
        return impl_->main_window;
    return nullptr;
}

void App::exit(int code) {
    // Queued, never run in place: the call that asked answers first.
    std::weak_ptr<App> weak = weak_from_this();
    auto* fn = new std::function<void()>([weak, code] {
        if (auto app = weak.lock()) app->impl_->end(code);
    });
    g_idle_add(gtk::run_posted, fn);
}

// The flag is only a request for whoever reads restart_requested() after the loop has ended. An
// exit code set earlier stays, as in any other exit.
void App::restart() {
    impl_->restart = true;
    exit(0);
}

const Context& App::context() const { return impl_->ctx; }

Result<std::filesystem::path> App::resource_dir() const {
    std::error_code ec;
    // The link names the running binary whatever the working directory or the way it was started.
    // For /opt/x/app the directory is /opt/x/resources; if it is missing that is an error, not an
    // empty path.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err("cannot locate the program: {}", ec.message());
    auto dir = exe.parent_path() / "resources";
    if (!std::filesystem::is_directory(dir, ec)) return err("no resource directory beside {}", exe.string());
    return dir;
}

int App::run_loop() {
    // An exit may already have been carried out while iterate_until was turning the context.
    // Quitting a loop that has not started has no effect, so starting it now would never end.
    if (!impl_->exit_code) g_main_loop_run(impl_->loop);
    return impl_->exit_code.value_or(0);
}

std::optional<int> App::exit_code() const { return impl_->exit_code; }
bool App::restart_requested() const { return impl_->restart; }

// Turns the main context by hand until `done` holds, so events, page calls and queued functions
// run inside this call. Must be called on the main thread.
bool App::iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Asked once more at the deadline, so a condition met at the last moment still counts.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // Wake at least every 10 ms to look at the deadline.
        bool fired = false;
        // The blocking iteration below could sleep past the deadline if nothing happened, so a
        // one-shot timer bounds each turn.
        const guint tick = g_timeout_add(
            10,
            [](gpointer p) -> gboolean {
                *static_cast<bool*>(p) = true;
                return G_SOURCE_REMOVE;
            },
            &fired);
        g_main_context_iteration(nullptr, TRUE);
        // If another event ended the turn the timer is still pending, and it points at `fired` on
        // this stack frame. It has to go before the next turn; one that has fired has removed
        // itself.
        if (!fired) g_source_remove(tick);
    }
    return true;
}

// The flag is never cleared, so after the first load this returns true at once, also during a
// later reload.
bool App::wait_for_page(std::chrono::milliseconds timeout) {
    return iterate_until([this] { return impl_->page_loaded; }, timeout);
}

// Runs `body` as the body of an async function, so it needs a `return` to give a value and may
// await. The result comes back as JSON text.
Result<std::string> App::evaluate(std::string_view body, std::chrono::milliseconds timeout) {
    if (!impl_->main_window || !impl_->main_window->alive()) return err_text("the window is closed");
    struct Pending {
        std::optional<Result<std::string>> result;
    };
    auto pending = std::make_shared<Pending>();
    // The callback owns a share of its own. If the wait times out and the page answers later, it
    // still writes into a live object and then frees its share.
    auto* hold = new std::shared_ptr<Pending>(pending);
    const std::string code(body);
    webkit_web_view_call_async_javascript_function(
        impl_->main_window->view(), code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (!value) {
                (*p)->result = Result<std::string>(err_text(error ? error->message : "evaluation failed"));
                if (error) g_error_free(error);
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            (*p)->result = Result<std::string>(std::string(json ? json : "null"));
            g_free(json);
            g_object_unref(value);
        },
        hold);
    if (!iterate_until([&] { return pending->result.has_value(); }, timeout))
        return err_text("the page did not answer in time");
    return std::move(*pending->result);
}

Status App::snapshot(const std::filesystem::path& png) {
    if (!impl_->main_window || !impl_->main_window->alive()) return err_text("the window is closed");
    // The path travels with the pending state because the callback can run after a timeout, when
    // the caller's argument may be gone. A late snapshot is then still written to the file.
    struct Pending {
        std::optional<Status> status;
        std::string path;
    };
    auto pending = std::make_shared<Pending>();
    pending->path = png.string();
    webkit_web_view_get_snapshot(
        impl_->main_window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (!surface) {
                (*p)->status = Status(err_text(error ? error->message : "snapshot failed"));
                if (error) g_error_free(error);
                return;
            }
            const auto rc = cairo_surface_write_to_png(surface, (*p)->path.c_str());
            cairo_surface_destroy(surface);
            (*p)->status = rc == CAIRO_STATUS_SUCCESS ? Status() : Status(err_text(cairo_status_to_string(rc)));
        },
        new std::shared_ptr<Pending>(pending));
    if (!iterate_until([&] { return pending->status.has_value(); }, std::chrono::seconds(10)))
        return err_text("snapshot timed out");
    return std::move(*pending->status);
}

Status App::resize(Size size) {
    if (!impl_->main_window || !impl_->main_window->alive()) return err_text("the window is closed");
    // The size limits set in create_window still hold, so the window may end up at another size
    // than asked.
    gtk_window_resize(impl_->main_window->gtk(), size.width, size.height);
    return {};
}

// Builder ----------------------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
Builder& Builder::on_page_load(std::function<void(App&)> hook) {
    on_load_ = std::move(hook);
    return *this;
}

// Puts the application together in a fixed order: environment, GTK, scripts and bridge, window,
// set-up hook, web view. Plugins and handlers are moved out of the builder, so one builder serves
// one application.
Result<std::shared_ptr<App>> Builder::build(Context ctx) {
    std::optional<std::filesystem::path> app_data;
    // Failing to resolve the directory is not an error at this point; `app_data` just stays empty.
    if (auto dir = resolve_app_data_dir()) app_data = *dir;
    gtk::keep_user_dirs_untouched(app_data);
    if (!gtk_init_check(nullptr, nullptr)) return err_text("cannot open the display");
    // Whichever thread builds the application becomes the main thread and has to run the loop as
    // well.
    gtk::g_main_thread = std::this_thread::get_id();
    if (!ctx.authority || !ctx.assets) return err_text("the application context is incomplete");

    auto impl = std::make_unique<App::Impl>();
    impl->ctx = std::move(ctx);
    impl->plugins = std::move(plugins_);
    impl->handler = std::move(handler_);
    impl->on_load = std::move(on_load_);
    impl->app_data = std::move(app_data);
    impl->loop = g_main_loop_new(nullptr, FALSE);

    impl->content = webkit_user_content_manager_new();
    const std::string api = gtk::global_api_bundle(impl->ctx.global_scripts);
    const std::string drag(DRAG_REGION_SCRIPT);
    // Injected in this order at the start of each document, before the page's own scripts, and
    // into the top frame only: an embedded frame does not get the API.
    for (const std::string* source : {&api, &drag}) {
        WebKitUserScript* script =
            webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl->content, script);
        webkit_user_script_unref(script);
    }
    App::Impl* raw = impl.get();
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(impl->content, (std::string("script-message-with-reply-received::") + gtk::kIpcHandler).c_str(),
                     G_CALLBACK(gtk::on_ipc_message), raw);
    webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, gtk::kIpcHandler, nullptr);

    auto app = std::make_shared<App>(std::move(impl));
    // The application refers to itself weakly; a strong pointer here would keep it alive for good.
    raw->self = app;
    for (const auto& cfg : raw->ctx.config.windows) {
        if (!cfg.create) continue;
        raw->main_window = gtk::create_window(*raw, cfg);
        break;  // the shell makes one window
    }
    if (!raw->main_window) return err_text("the application context has no window");
    // The search cannot come up empty: a main window exists only if an entry with `create` was
    // found, and this finds the same first one.
    const WindowConfig& main_config = *std::find_if(raw->ctx.config.windows.begin(), raw->ctx.config.windows.end(),
                                                    [](const WindowConfig& c) { return c.create; });

    // No call of the page can be handled before this returns: the loop has not run.
    if (setup_) {
        Status s = setup_(*app);
        if (!s) {
            // Destroys the window at once; the loop has not started, so there is nothing to stop.
            raw->end(1);
            return err("the set-up hook failed: {}", s.error());
        }
    }
    gtk::attach_web_view(*raw, *raw->main_window, main_config);
    return app;
}

Result<int> Builder::run(Context ctx) {
    auto app = build(std::move(ctx));
    if (!app) return std::move(app).take_error();
    // The application is released when this returns, after the loop has ended and the code has
    // been read.
    return (*app)->run_loop();
}

}  // namespace ambrel::shell
