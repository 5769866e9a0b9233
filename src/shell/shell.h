#pragma once
// The application shell: one frameless window with a web view that shows the embedded
// page, the page's bridge to the client's commands and to the shell's own plugin
// commands, and the main loop. Only the shell's .cpp files include GTK or WebKit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/shell_handles.h"
#include "core/result.h"
#include "shell/context.h"

namespace ambrel::shell {

/// The version of the shell itself, answered by the app plugin's version query.
inline constexpr std::string_view kShellVersion = "1.0.0";

class App;

/// A plugin: the commands of one namespace ("process" answers "plugin:process|exit").
/// Plugin commands run on the main thread and answer at once.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    /// The answer of `command`, or nullopt when this plugin does not offer it.
    virtual std::optional<Result<nlohmann::json>> handle(std::string_view command, const nlohmann::json& args,
                                                         App& app, WindowHandle& window) = 0;
    /// For commands that wait on the network: takes the call (true) and answers it later
    /// through `answer`, from any thread; the main loop goes on meanwhile.
    virtual bool handle_later(std::string_view /*command*/, const nlohmann::json& /*args*/, App& /*app*/,
                              std::function<void(Result<nlohmann::json>)>& /*answer*/) {
        return false;
    }
};

/// The updater plugin: check, download, install and download_and_install with the
/// manifest's update settings (its endpoints, public key and plain-HTTP admission).
std::unique_ptr<Plugin> updater_plugin();
/// The process plugin: exit (with a code, 0 when omitted) and restart.
std::unique_ptr<Plugin> process_plugin();

using SetupHook = std::function<Status(App&)>;
/// The handler of the client's own commands: false when it does not know the name.
using InvokeHandler = std::function<bool(CommandMessage)>;

/// The running application (the handle the commands get).
class App : public AppHandle, public std::enable_shared_from_this<App> {
public:
    ~App() override;
    std::shared_ptr<WindowHandle> window(std::string_view label) override;
    /// Thread-safe; carried out on the main loop after the current call has returned.
    void exit(int code) override;
    /// Ends the application like exit(0), then starts the program again (the installed
    /// executable, which an update may have replaced).
    void restart() override;
    /// The updater with the manifest's update settings and the running version; it
    /// installs over the executable this process was started from.
    Result<update::UpdaterBuilder> updater_builder() override;
    /// The path of the executable this process was started from, taken at start-up (an
    /// installed update replaces the file under that path).
    const std::filesystem::path& executable() const;

    const Context& context() const;
    /// The folder of files shipped beside the program (`resources` beside the
    /// executable), when it exists.
    Result<std::filesystem::path> resource_dir() const;

    /// Runs the main loop until the application ends; the exit code.
    int run_loop();
    /// Set once the application has been asked to end.
    std::optional<int> exit_code() const;
    bool restart_requested() const;

    // Used by the shell tests and benchmarks, which drive the page from the main thread.
    /// Runs the loop until `done` holds or `timeout` passes; the last answer of `done`.
    bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    /// True once the page has finished loading (waits up to `timeout`).
    bool wait_for_page(std::chrono::milliseconds timeout);
    /// Runs `body` as the body of an async JavaScript function in the page and answers
    /// the JSON text of what it returns (awaiting a promise), or the exception's text.
    Result<std::string> evaluate(std::string_view body,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// A PNG of the web view's visible part.
    Status snapshot(const std::filesystem::path& png);
    /// Asks for a new logical size of window `main` (the page holds no such setter).
    Status resize(Size size);

    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

class Builder {
public:
    Builder();
    Builder& plugin(std::unique_ptr<Plugin> p);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    /// Called on the main loop each time the page has finished loading.
    Builder& on_page_load(std::function<void(App&)> hook);
#if AMBREL_AUTOMATION
    /// Lets a WebDriver session (WebKitWebDriver) drive the window.
    Builder& automation(bool allowed);
#endif

    /// Creates the windows of the context, loads their start pages and runs the
    /// set-up hook once, before any call of the page is handled. A failing hook ends
    /// the application: its windows are destroyed and the error is returned.
    Result<std::shared_ptr<App>> build(Context ctx);
    /// build(), then the main loop until the application ends; the exit code.
    Result<int> run(Context ctx);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    InvokeHandler handler_;
    std::function<void(App&)> on_load_;
    bool automation_ = false;
};

}  // namespace ambrel::shell
