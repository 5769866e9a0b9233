#pragma once
// Internals of the GTK shell shared by its implementation files: the main loop
// (application.cpp), the page's scheme (page_scheme.cpp), the bridge to the page
// (ipc_bridge.cpp), the window (window.cpp) and the shell's own plugin commands
// (core_plugins.cpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/gtk_ref.h"
#include "shell/shell.h"

namespace ambrel::shell::gtk {

// Main loop -----------------------------------------------------------------------

/// True on the thread that runs the main loop.
bool on_main_thread();
/// Runs `fn` on the main loop: at once when called there, else queued.
void post_to_main(std::function<void()> fn);
/// Queues `fn` on the main loop, also when called there: it runs after the current
/// call has returned. Thread-safe.
void post_later(std::function<void()> fn);
/// Runs `fn` on the main loop and waits for it (at once when called there).
void wait_on_main(const std::function<void()>& fn);
template <class T>
T call_on_main(const std::function<T()>& fn) {
    std::optional<T> value;
    wait_on_main([&] { value.emplace(fn()); });
    return std::move(*value);
}

// Page scheme ---------------------------------------------------------------------

/// The address prefix of the application's own pages.
inline std::string page_prefix() { return std::string(kPageOrigin) + "/"; }
bool is_local_uri(const char* uri);
/// The one web context of the process, made on first use: it serves the page's
/// scheme, and keeps the engine's files in `data/webview` and `data/webview-cache`
/// under the application data directory (nothing on disk without one).
WebKitWebContext* web_context(const std::optional<std::filesystem::path>& app_data);
/// The web view's policy handler: navigation only to the application's own pages, no
/// new windows.
gboolean keep_to_own_pages(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
/// The application a web view belongs to.
App::Impl* impl_of(WebKitWebView* view);

// Bridge --------------------------------------------------------------------------

/// The content of every page: the global API scripts and the drag-region script of
/// the context, and the message handler that hands each call of the page to `impl`.
ObjectRef<WebKitUserContentManager> make_content_manager(App::Impl& impl);

// Window --------------------------------------------------------------------------

/// The window `main` (the only kind of window the shell makes).
class Window : public WindowHandle {
public:
    Window(std::string label, GtkWindow* window);
    ~Window() override;

    std::string label() const override { return label_; }
    Status close() override;
    Status minimize() override;
    Status maximize() override;
    Status unmaximize() override;
    Result<bool> is_maximized() const override;
    Status request_user_attention() override;

    GtkWindow* gtk() const { return window_; }
    WebKitWebView* view() const { return view_; }
    bool alive() const { return window_ != nullptr; }
    void attach(WebKitWebView* view) { view_ = view; }
    void forget() { window_ = nullptr, view_ = nullptr; }

    // Window state the GDK events tell.
    GdkWindowState state = GdkWindowState(0);
    // The last primary-button press on the page, where a window drag starts from.
    struct Press {
        guint button = 0;
        gint x_root = 0, y_root = 0;
        guint32 time = 0;
    };
    std::optional<Press> press;

    bool maximizable = true, minimizable = true, closable = true;

private:
    Status live() const;
    std::string label_;
    GtkWindow* window_;  // owned by GTK as a toplevel; null once destroyed
    WebKitWebView* view_ = nullptr;
};

/// The toplevel of `cfg`, shown as configured, without its web view.
std::shared_ptr<Window> create_window(App::Impl& impl, const WindowConfig& cfg);
/// The web view of `window`, loading the start page of `cfg`.
void attach_web_view(App::Impl& impl, Window& window, const WindowConfig& cfg);

#if AMBREL_AUTOMATION
// Automation (automation.cpp) ------------------------------------------------------

/// Lets a WebDriver session drive the web context; its request for a web view is answered
/// with the view of window `main`.
void allow_automation(App::Impl& impl);
/// Ends the application when the session closes `view`.
void follow_automation(App::Impl& impl, WebKitWebView* view);
#endif

// Plugin commands -----------------------------------------------------------------

/// The listeners the page registered through the event plugin.
struct Listener {
    std::string event;
    std::int64_t handler = 0;
    std::optional<std::string> window;  // none: any target
};

/// The shell's own plugin commands (window, app, event, path, webview): the answer,
/// or nullopt when the shell does not offer the command.
std::optional<Result<nlohmann::json>> core_command(App::Impl& app, std::string_view ns, std::string_view command,
                                                   const nlohmann::json& args, Window& caller);

}  // namespace ambrel::shell::gtk

namespace ambrel::shell {

struct App::Impl {
    Context ctx;
    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler handler;
    std::function<void(App&)> on_load;
    std::weak_ptr<App> self;
    /// The application data directory, when it resolves; the web engine's files lie
    /// under it.
    std::optional<std::filesystem::path> app_data;
    /// The program's path as it was started (see App::executable).
    std::filesystem::path executable;

    std::shared_ptr<gtk::Window> main_window;
    gtk::ObjectRef<WebKitUserContentManager> content;
    gtk::LoopRef loop;
    bool page_loaded = false;
    std::optional<int> exit_code;
    bool restart = false;
    /// Started under WebDriver (builds with AMBREL_AUTOMATION only).
    bool automation = false;

    std::map<std::int64_t, gtk::Listener> listeners;
    std::int64_t next_listener = 1;

    /// Handles one call of the page (ipc_bridge.cpp).
    void handle_call(const std::string& cmd, std::optional<std::string> args_json,
                     std::function<void(Reply)> answer);
    /// Runs the page's listeners of `event` (ipc_bridge.cpp).
    void deliver_event(const std::string& event, const nlohmann::json& payload,
                       const std::optional<std::string>& window);
    /// Ends the application with `code`: destroys the window and stops the loop.
    void end(int code);
};

}  // namespace ambrel::shell
