// The plugins that start-up registers: the process plugin (the page's own exit and
// restart, which the client's running-task guard does not see) and the updater.
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/blocking_pool.h"
#include "update/updater.h"

#include "shell/shell.h"

namespace ambrel::shell {

namespace {

// Answers in place, on the thread that calls handle. A command it does not know gives nullopt,
// which handle_call turns into "not available in this shell".
class ProcessPlugin : public Plugin {
public:
    std::string_view name() const override { return "process"; }
    std::optional<Result<nlohmann::json>> handle(std::string_view command, const nlohmann::json& args, App& app,
                                                 WindowHandle&) override {
        if (command == "exit") {
            int code = 0;
            // A missing or null code leaves 0. The contains test has to come first, because
            // operator[] on a const object must not be given a key that is absent.
            if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
                const auto& c = args["code"];
                // Refused before exit is reached, so a code such as 1.5 or "2" leaves the
                // application running.
                if (!c.is_number_integer()) return Result<nlohmann::json>(err_text("exit code must be an integer"));
                code = c.get<int>();
            }
            app.exit(code);
            return Result<nlohmann::json>(nlohmann::json(nullptr));
        }
        if (command == "restart") {
            app.restart();
            return Result<nlohmann::json>(nlohmann::json(nullptr));
        }
        return std::nullopt;
    }
};

// The updater's commands wait on the network, so they run on the blocking pool and answer
// when done. A downloaded package (already verified) waits here for `install`.
class UpdaterPlugin : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    std::optional<Result<nlohmann::json>> handle(std::string_view, const nlohmann::json&, App&,
                                                 WindowHandle&) override {
        // Nothing is left to do here: handle_call offers each command to handle_later first, and
        // only names refused there get this far.
        return std::nullopt;
    }

    bool handle_later(std::string_view command, const nlohmann::json&, App& app,
                      std::function<void(Result<nlohmann::json>)>& answer) override {
        // The view points at a string of the caller that may be gone when the pool runs the task,
        // so the task gets its own copy.
        const std::string cmd(command);
        if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install") return false;
        // The task holds a share of the application, which keeps it alive until the work ends. The
        // answer may be called from the pool's thread, since on_ipc_message posts the reply to the
        // main thread.
        blocking_pool().spawn([this, cmd, app = app.shared_from_this(), answer]() noexcept {
            try {
                answer(run(cmd, *app));
            } catch (const std::exception& e) {
                // An exception must not leave the noexcept task, as that would end the process; as
                // an error it still gives the page its answer.
                answer(err("plugin:updater|{} failed unexpectedly: {}", cmd, e.what()));
            }
        });
        return true;
    }

private:
    struct Downloaded {
        update::Release release;
        std::string package;
    };

    Result<nlohmann::json> run(const std::string& cmd, App& app) {
        if (cmd == "install") {
            std::optional<Downloaded> pending;
            {
                std::lock_guard lock(mutex_);
                // Taking the package out under the lock means two installs cannot both get it: the
                // second finds nothing. A failed install has used it up too, so the page must
                // download again.
                pending = std::exchange(downloaded_, std::nullopt);
            }
            if (!pending) return err_text("no update has been downloaded");
            AMBREL_TRY_ASSIGN(const update::Updater updater, updater_of(app));
            AMBREL_TRY(updater.install(pending->release, pending->package));
            return nlohmann::json(nullptr);
        }
        AMBREL_TRY_ASSIGN(const update::Updater updater, updater_of(app));
        AMBREL_TRY_ASSIGN(const std::optional<update::Release> offered, updater.check());
        if (cmd == "check") {
            // For "check", no update is a normal result, null; the commands that need a release
            // report it as an error below.
            if (!offered) return nlohmann::json(nullptr);
            return nlohmann::json{{"version", offered->version},
                                  {"currentVersion", app.context().package.version.text()},
                                  {"notes", offered->notes},
                                  {"pubDate", offered->pub_date}};
        }
        if (!offered) return err_text("no update is available");
        AMBREL_TRY_ASSIGN(std::string package, updater.download(*offered));
        if (cmd == "download") {
            // The lock covers only the store, not the download before it. A newer package replaces
            // the older one, which stays if the download fails.
            std::lock_guard lock(mutex_);
            downloaded_ = Downloaded{*offered, std::move(package)};
            return nlohmann::json(nullptr);
        }
        // Only download_and_install gets here; it uses its own package and leaves a stored one
        // untouched.
        AMBREL_TRY(updater.install(*offered, package));
        return nlohmann::json(nullptr);
    }

    // Built anew for each command, so no updater is shared between pool threads.
    static Result<update::Updater> updater_of(App& app) {
        AMBREL_TRY_ASSIGN(const update::UpdaterBuilder builder, app.updater_builder());
        return builder.build();
    }

    // Guards downloaded_, which tasks on different pool threads may reach at once.
    std::mutex mutex_;
    std::optional<Downloaded> downloaded_;
};

}  // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace ambrel::shell
