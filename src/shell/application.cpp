// The application: the main loop and its helpers, start and end, and the builder that
// creates the window, runs the set-up hook and starts the page.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/setup.h"
#include "shell/gtk_internal.h"

namespace ambrel::shell {

namespace gtk {

namespace {

// Set in Builder::build once GTK has started. Until then it holds the id of no thread, so
// on_main_thread() answers false everywhere.
std::thread::id g_main_thread;

gboolean run_posted(gpointer data) {
    // Takes ownership of the function that post_to_main or post_later allocated and frees it after
    // the call. Returning G_SOURCE_REMOVE keeps GLib from calling again with the freed pointer.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

void keep_user_dirs_untouched(const std::optional<std::filesystem::path>& app_data) {
    // The graphics driver keeps its shader cache in the user's cache directory unless
    // told otherwise; the web engine's processes inherit the setting. An operator's
    // own choice stands.
    if (app_data && !std::getenv("MESA_SHADER_CACHE_DIR") && !std::getenv("MESA_SHADER_CACHE_DISABLE"))
        setenv("MESA_SHADER_CACHE_DIR", (*app_data / "data" / "webview-cache").c_str(), 1);
    // Outside a login session (no XDG_RUNTIME_DIR) GLib takes the user's cache
    // directory as the runtime directory and creates it on first use. It keeps its
    // answer for the process, so it is given the same answer once here, which creates
    // nothing; child processes still find the variable as it was.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty value counts as unset here, yet it is put back as empty below, not removed.
    if (runtime && *runtime) return;
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string was = runtime ? runtime : "";
    setenv("XDG_RUNTIME_DIR", g_get_user_cache_dir(), 1);
    g_get_user_runtime_dir();
    if (runtime) setenv("XDG_RUNTIME_DIR", was.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// On the main thread the function has finished when this returns. From another thread it is handed
// to GLib's default main context, and a caller that needs the outcome uses wait_on_main instead.
void post_to_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    g_main_context_invoke(nullptr, run_posted, new std::function<void()>(std::move(fn)));
}

// Unlike post_to_main this queues even on the main thread, so the function runs in a later turn of
// the loop, after the current handler has returned.
void post_later(std::function<void()> fn) { g_idle_add(run_posted, new std::function<void()>(std::move(fn))); }

// Blocks the calling thread until fn has run. The lambda refers to the mutex, flag and condition
// in this frame, which stays in place until done is set. The calling thread must not hold a lock
// that fn needs, or both threads would wait for each other.
void wait_on_main(const std::function<void()>& fn) {
    if (on_main_thread()) return fn();
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    post_to_main([&] {
        fn();
        // Notifying while the lock is held keeps the waiter from returning, and so destroying
        // done_cv, before notify_one has finished with it.
        std::lock_guard lock(m);
        done = true;
        done_cv.notify_one();
    });
    std::unique_lock lock(m);
    // The predicate also covers a function that finished before the wait began, whose notification
    // would otherwise be missed.
    done_cv.wait(lock, [&] { return done; });
}

}  // namespace gtk

// The first exit code wins: after end(1), a later end(0) still closes what is open but leaves the
// code at 1.
void App::Impl::end(int code) {
    if (!exit_code) exit_code = code;
    if (main_window && main_window->alive()) {
        GtkWindow* w = main_window->gtk();
        main_window->forget();
        gtk_widget_destroy(GTK_WIDGET(w));
    }
    if (loop && g_main_loop_is_running(loop.get())) g_main_loop_quit(loop.get());
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
    if (impl_->main_window && impl_->main_window->alive()) {
        GtkWindow* w = impl_->main_window->gtk();
        impl_->main_window->forget();
        // Handlers connected with the Impl as their data are removed first, so that destroying the
        // window cannot call them while the App is being torn down.
        g_signal_handlers_disconnect_by_data(w, impl_.get());
        gtk_widget_destroy(GTK_WIDGET(w));
    }
}

std::shared_ptr<WindowHandle> App::window(std::string_view label) {
    if (impl_->main_window && impl_->main_window->alive() && impl_->main_window->label() == label)
        return impl_->main_window;
    return nullptr;
}

void App::exit(int code) {
    // Queued, never run in place: the call that asked answers first.
    std::weak_ptr<App> weak = weak_from_this();
    // The queued function holds only a weak reference, so it does not keep the App alive and does
    // nothing if the App has gone by the time it runs.
    gtk::post_later([weak, code] {
        if (auto app = weak.lock()) app->impl_->end(code);
    });
}

// This only records the wish. The flag is set at once, the loop ends later through the queued
// exit, and restart_requested() is what tells this apart from a plain exit(0).
void App::restart() {
    impl_->restart = true;
    exit(0);
}

const Context& App::context() const { return impl_->ctx; }

const std::filesystem::path& App::executable() const { return impl_->executable; }

Result<update::UpdaterBuilder> App::updater_builder() {
    // value() returns a temporary, whose life this reference extends to the end of the function.
    // Without an "updater" entry the settings are an empty object, so the defaults below apply.
    const nlohmann::json& settings = impl_->ctx.config.plugins.value("updater", nlohmann::json::object());
    update::UpdaterSettings s;
    s.pubkey = settings.value("pubkey", "");
    s.dangerous_insecure_transport_protocol = settings.value("dangerousInsecureTransportProtocol", false);
    for (const auto& e : settings.value("endpoints", nlohmann::json::array()))
        if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    if (impl_->executable.empty()) return err_text("cannot locate the installed program");
    return update::UpdaterBuilder(std::move(s), impl_->ctx.package.version.text(),
                                  {std::string(update::current_target()), impl_->executable});
}

Result<std::filesystem::path> App::resource_dir() const {
    std::error_code ec;
    const auto& exe = impl_->executable;
    if (exe.empty()) return err_text("cannot locate the program");
    auto dir = exe.parent_path() / "resources";
    // With the error_code overload, a folder that is missing or cannot be examined counts as no
    // directory instead of throwing.
    if (!std::filesystem::is_directory(dir, ec)) return err("no resource directory beside {}", exe.string());
    return dir;
}

int App::run_loop() {
    // Quitting a loop that has not started leaves no mark on it, so an exit code set earlier has
    // to be checked here; otherwise the loop would start and wait for a quit that has already
    // happened.
    if (!impl_->exit_code) g_main_loop_run(impl_->loop.get());
    return impl_->exit_code.value_or(0);
}

std::optional<int> App::exit_code() const { return impl_->exit_code; }
bool App::restart_requested() const { return impl_->restart; }

// Turns the main context by hand until done() holds or the time is up. Other handlers run inside
// this call, so state the caller relies on may change before it returns.
bool App::iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Asked once more at the deadline, since the condition may have become true after the loop
        // tested it.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // Wake at least every 10 ms to look at the deadline.
        bool fired = false;
        const guint tick = g_timeout_add(
            10,
            [](gpointer p) -> gboolean {
                *static_cast<bool*>(p) = true;
                return G_SOURCE_REMOVE;
            },
            &fired);
        g_main_context_iteration(nullptr, TRUE);
        // A timer that fired has removed itself. One that has not must be removed before `fired`
        // goes out of scope, because its callback writes to that local.
        if (!fired) g_source_remove(tick);
    }
    return true;
}

bool App::wait_for_page(std::chrono::milliseconds timeout) {
    return iterate_until([this] { return impl_->page_loaded; }, timeout);
}

// Starts the script and turns the loop until the callback has stored an answer. The text is the
// body of an async function, so it must use `return` to give a value back. The value comes back as
// JSON text, with "null" when the conversion yields no string.
Result<std::string> App::evaluate(std::string_view body, std::chrono::milliseconds timeout) {
    if (!impl_->main_window || !impl_->main_window->alive()) return err_text("the window is closed");
    struct Pending {
        std::optional<Result<std::string>> result;
    };
    // Shared between this frame and the callback. After a timeout this call returns while the
    // script may still be running, and a late answer then goes into a record that is still
    // allocated.
    auto pending = std::make_shared<Pending>();
    const std::string code(body);
    webkit_web_view_call_async_javascript_function(
        impl_->main_window->view(), code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            // Takes over the heap-allocated shared_ptr passed as user data, so the callback's
            // share is released on the early return too.
            std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
            GError* error = nullptr;
            gtk::ObjectRef<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error));
            gtk::ErrorRef failure(error);
            if (!value) {
                (*p)->result = Result<std::string>(err_text(failure ? failure.get()->message : "evaluation failed"));
                return;
            }
            gtk::CharsRef json(jsc_value_to_json(value.get(), 0));
            (*p)->result = Result<std::string>(std::string(json ? json.get() : "null"));
        },
        new std::shared_ptr<Pending>(pending));
    if (!iterate_until([&] { return pending->result.has_value(); }, timeout))
        return err_text("the page did not answer in time");
    return std::move(*pending->result);
}

// Works like evaluate(), with a fixed limit of ten seconds, and captures only the visible part of
// the page. The path travels in the shared record, so the PNG may still be written after a timeout
// has been reported.
Status App::snapshot(const std::filesystem::path& png) {
    if (!impl_->main_window || !impl_->main_window->alive()) return err_text("the window is closed");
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
            gtk::SurfaceRef surface(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error));
            gtk::ErrorRef failure(error);
            if (!surface) {
                (*p)->status = Status(err_text(failure ? failure.get()->message : "snapshot failed"));
                return;
            }
            const auto rc = cairo_surface_write_to_png(surface.get(), (*p)->path.c_str());
            (*p)->status = rc == CAIRO_STATUS_SUCCESS ? Status() : Status(err_text(cairo_status_to_string(rc)));
        },
        new std::shared_ptr<Pending>(pending));
    if (!iterate_until([&] { return pending->status.has_value(); }, std::chrono::seconds(10)))
        return err_text("snapshot timed out");
    return std::move(*pending->status);
}

// Success means that the request was made, not that the window already has the new size.
Status App::resize(Size size) {
    if (!impl_->main_window || !impl_->main_window->alive()) return err_text("the window is closed");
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
#if AMBREL_AUTOMATION
Builder& Builder::automation(bool allowed) {
    automation_ = allowed;
    return *this;
}
#endif

// Creates the window, runs the set-up hook and attaches the web view, in that order. Plugins,
// handler and load hook are moved out of the builder, so a builder serves for one build. The
// calling thread becomes the main thread.
Result<std::shared_ptr<App>> Builder::build(Context ctx) {
    std::optional<std::filesystem::path> app_data;
    // A failure here does not stop the start: app_data stays empty and the shader cache setting is
    // skipped.
    if (auto dir = resolve_app_data_dir()) app_data = *dir;
    gtk::keep_user_dirs_untouched(app_data);
    if (!gtk_init_check(nullptr, nullptr)) return err_text("cannot open the display");
    gtk::g_main_thread = std::this_thread::get_id();
    if (!ctx.authority || !ctx.assets) return err_text("the application context is incomplete");
    // The shell makes one window: the first the context creates.
    const auto& windows = ctx.config.windows;
    // Kept as an index, not a reference, because ctx is moved into the Impl below; the entry is
    // looked up again there. With windows whose create flags are false, true, true the index is 1.
    const auto main_index = static_cast<std::size_t>(
        std::find_if(windows.begin(), windows.end(), [](const WindowConfig& c) { return c.create; }) - windows.begin());
    if (main_index == windows.size()) return err_text("the application context has no window");

    auto impl = std::make_unique<App::Impl>();
    impl->ctx = std::move(ctx);
    impl->plugins = std::move(plugins_);
    impl->handler = std::move(handler_);
    impl->on_load = std::move(on_load_);
    impl->app_data = std::move(app_data);
    impl->automation = automation_;
    std::error_code exe_ec;
    // On failure the path is left empty and the start goes on; updater_builder() and
    // resource_dir() report it when they are called.
    impl->executable = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
    impl->loop.reset(g_main_loop_new(nullptr, FALSE));
    impl->content = gtk::make_content_manager(*impl);

    App::Impl* raw = impl.get();
    auto app = std::make_shared<App>(std::move(impl));
    // The App has to exist before this link can be set, and it is in place before create_window
    // receives the Impl.
    raw->self = app;
    const WindowConfig& cfg = raw->ctx.config.windows[main_index];
    raw->main_window = gtk::create_window(*raw, cfg);

    // No call of the page can be handled before this returns: the loop has not run.
    if (setup_) {
        Status s = setup_(*app);
        if (!s) {
            // The loop is not running yet, so this records the code and destroys the window if it
            // is still alive.
            raw->end(1);
            return err("the set-up hook failed: {}", s.error());
        }
    }
    // The web view comes after the set-up hook: the engine starts only once the
    // application data directory that holds its files exists, and never for a
    // start-up that fails.
#if AMBREL_AUTOMATION
    if (raw->automation) gtk::allow_automation(*raw);
#endif
    gtk::attach_web_view(*raw, *raw->main_window, cfg);
    return app;
}

// Hands back only the exit code. A caller that has to know about a requested restart needs build()
// and run_loop(), keeping the App to ask it afterwards.
Result<int> Builder::run(Context ctx) {
    AMBREL_TRY_ASSIGN(const std::shared_ptr<App> app, build(std::move(ctx)));
    return app->run_loop();
}

}  // namespace ambrel::shell
