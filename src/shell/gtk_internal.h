#pragma once
// Internals of the GTK shell shared by its implementation files.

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

#include "shell/shell.h"

namespace ambrel::shell::gtk {

/// The address prefix of the application's own pages.
inline std::string page_prefix() { return std::string(kPageOrigin) + "/"; }
/// Keeps the desktop libraries' own files out of the user's directories: the graphics
/// driver's shader cache under the application data directory, and no cache directory
/// made as a stand-in runtime directory. Before GTK starts: the web engine inherits it.
void keep_user_dirs_untouched(const std::optional<std::filesystem::path>& app_data);

/// True on the thread that runs the main loop.
bool on_main_thread();
/// Runs `fn` on the main loop: at once when called there, else queued.
void post_to_main(std::function<void()> fn);
/// Runs `fn` on the main loop and waits for it (at once when called there).
template <class T>
T call_on_main(std::function<T()> fn);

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
    GtkWindow* window_;
    WebKitWebView* view_ = nullptr;
};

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

    std::shared_ptr<gtk::Window> main_window;
    WebKitUserContentManager* content = nullptr;
    GMainLoop* loop = nullptr;
    bool page_loaded = false;
    std::optional<int> exit_code;
    bool restart = false;

    std::map<std::int64_t, gtk::Listener> listeners;
    std::int64_t next_listener = 1;

    /// Handles one call of the page.
    void handle_call(const std::string& cmd, std::optional<std::string> args_json,
                     std::function<void(Reply)> answer);
    void deliver_event(const std::string& event, const nlohmann::json& payload,
                       const std::optional<std::string>& window);
    void end(int code);
};

}  // namespace ambrel::shell

namespace ambrel::shell::gtk {

template <class T>
T call_on_main(std::function<T()> fn) {
    if (on_main_thread()) return fn();
    struct Slot {
        std::function<T()> fn;
        std::optional<T> value;
        GMutex m;
        GCond c;
    } slot{std::move(fn), std::nullopt, {}, {}};
    g_mutex_init(&slot.m);
    g_cond_init(&slot.c);
    post_to_main([&slot] {
        T v = slot.fn();
        g_mutex_lock(&slot.m);
        slot.value.emplace(std::move(v));
        g_cond_signal(&slot.c);
        g_mutex_unlock(&slot.m);
    });
    g_mutex_lock(&slot.m);
    while (!slot.value) g_cond_wait(&slot.c, &slot.m);
    g_mutex_unlock(&slot.m);
    g_mutex_clear(&slot.m);
    g_cond_clear(&slot.c);
    return std::move(*slot.value);
}

}  // namespace ambrel::shell::gtk
