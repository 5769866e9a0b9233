// The window `main`: the frameless toplevel from its configuration, the web view that
// shows the page, the events the shell follows (pointer presses for a window drag,
// window state, focus, the end of the window), and the requests of the window
// commands, each carried out on the main loop.
#include "shell/gtk_internal.h"

namespace ambrel::shell::gtk {

namespace {

// Acts once the load has finished and ignores the earlier load events. page_loaded is set before
// the hook runs, so a hook that looks at it finds the page loaded. The hook needs a live App, so
// it is skipped when self can no longer be locked.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    App::Impl* impl = impl_of(view);
    if (!impl) return;
    impl->page_loaded = true;
    if (impl->on_load)
        if (auto app = impl->self.lock()) impl->on_load(*app);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
        w->press = Window::Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time};
    return FALSE;  // the page gets the press as usual
}

// Forgets the press once the primary button is up, so that a late drag request does not find a
// stale one. Releases of other buttons leave it alone.
gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == GDK_BUTTON_PRIMARY) static_cast<Window*>(data)->press.reset();
    return FALSE;
}

// Stores the whole new state mask, not the bits that changed, so earlier events need not be
// merged.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->state = event->new_window_state;
    return FALSE;
}

// The attention request ends when the operator comes to the window.
gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    return FALSE;
}

// Runs however the window came to its end. A code already recorded is kept: with exit_code 3 the
// application ends with 3, and without one, as when the operator closes the window, with 0. The
// Impl is passed as a plain pointer and must outlive the window.
void on_window_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (impl->main_window) impl->main_window->forget();
    // With its only window gone the application ends.
    impl->end(impl->exit_code.value_or(0));
}

// The pixbuf uses the given memory without copying it, so it gets its own duplicate, freed by the
// callback with the pixbuf. The icon must hold width * height * 4 bytes: a 32x32 icon has rows of
// 128 bytes and 4096 bytes in total.
ObjectRef<GdkPixbuf> pixbuf_of(const Icon& icon) {
    auto* data = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
    return ObjectRef<GdkPixbuf>(gdk_pixbuf_new_from_data(
        data, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
        [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr));
}

}  // namespace

Window::Window(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}

Window::~Window() = default;

// The window requests below call this inside their main-loop call, not before it: the window is
// destroyed on that loop, so it cannot vanish between this check and the GTK call that follows.
Status Window::live() const {
    if (!window_) return err("window {} is closed", label_);
    return {};
}

Status Window::close() {
    return call_on_main<Status>([this]() -> Status {
        AMBREL_TRY(live());
        // After the call has answered: closing destroys the page that waits for it.
        auto window = std::make_shared<ObjectRef<GtkWindow>>(add_ref(window_));
        // The extra reference keeps the GtkWindow object valid until this runs, even if the window
        // is destroyed first. gtk_window_close acts like the close button, and the destroy signal
        // that follows ends the application through on_window_destroy.
        post_later([window] { gtk_window_close(window->get()); });
        return {};
    });
}

// Success means that the request was made, not that the window manager has carried it out; the
// outcome arrives later in on_window_state. The same holds for maximize and unmaximize.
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

// Reads GTK's own record, which follows the window state events, so right after maximize() the
// answer may still be false. A closed window gives an error rather than false.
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

// Sets up the toplevel while it is hidden, then connects the signals, and shows it last, so the
// first state change already reaches on_window_state. The web view is not part of it yet;
// attach_web_view adds it.
std::shared_ptr<Window> create_window(App::Impl& impl, const WindowConfig& cfg) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(widget);
    gtk_window_set_title(win, cfg.title.c_str());
    gtk_window_set_default_size(win, cfg.size.width, cfg.size.height);
    // The mask tells GTK which fields count. With a minimum of 800x600 and no maximum, just
    // GDK_HINT_MIN_SIZE is set and the zero maximum is ignored; without either limit no hints are
    // set.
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
    if (impl.ctx.default_window_icon) gtk_window_set_icon(win, pixbuf_of(*impl.ctx.default_window_icon).get());

    auto window = std::make_shared<Window>(cfg.label, win);
    // These are kept on the Window as well because the toplevel is told of closable alone, through
    // its deletable setting.
    window->maximizable = cfg.maximizable;
    window->minimizable = cfg.minimizable;
    window->closable = cfg.closable;
    Window* raw = window.get();
    // The handler holds a plain pointer, so the Window must live as long as the toplevel can send
    // events.
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), &impl);

    // Asked for before the window is shown: GTK remembers both requests and applies them when the
    // window appears.
    if (cfg.maximized) gtk_window_maximize(win);
    if (cfg.fullscreen) gtk_window_fullscreen(win);
    if (cfg.visible) {
        gtk_widget_show_all(widget);
        if (cfg.focus) gtk_window_present(win);
    }
    return window;
}

// Creates the view, puts it into the toplevel, connects its handlers and starts the load last, so
// that the first navigation already passes through keep_to_own_pages and its end reaches
// on_load_changed.
void attach_web_view(App::Impl& impl, Window& window, const WindowConfig& cfg) {
    // Under WebDriver the session takes this view as its own, which the engine allows only
    // for a view made as controlled by automation.
    WebKitWebView* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(impl.app_data), "user-content-manager",
                     impl.content.get(), "is-controlled-by-automation", impl.automation ? TRUE : FALSE, nullptr));
    // Must be set before the load starts: on_load_changed is connected without user data and finds
    // the Impl from the view alone.
    g_object_set_data(G_OBJECT(view), "ambrel-app", &impl);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window.gtk()), GTK_WIDGET(view));
    window.attach(view);
    Window* raw = &window;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(keep_to_own_pages), nullptr);
    // Connected on the view, not the toplevel, because the view takes the pointer events over the
    // page. Both handlers return FALSE, so the page still receives them.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), raw);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), raw);
#if AMBREL_AUTOMATION
    if (impl.automation) follow_automation(impl, view);
#endif
    // The view needs its own show call, since show_all in create_window ran before it was added.
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, (page_prefix() + cfg.url).c_str());
}

}  // namespace ambrel::shell::gtk
