// The plugins that start-up registers: the process plugin (the page's own exit and
// restart, which the client's running-task guard does not see) and the updater.
#include <fmt/format.h>

#include "shell/shell.h"

namespace ambrel::shell {

namespace {

class ProcessPlugin : public Plugin {
public:
    std::string_view name() const override { return "process"; }
    std::optional<Result<nlohmann::json>> handle(std::string_view command, const nlohmann::json& args, App& app,
                                                 WindowHandle&) override {
        if (command == "exit") {
            int code = 0;
            if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
                const auto& c = args["code"];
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

class UpdaterPlugin : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    std::optional<Result<nlohmann::json>> handle(std::string_view command, const nlohmann::json&, App&,
                                                 WindowHandle&) override {
        return Result<nlohmann::json>(err("plugin:updater|{}: updates are not available in this build", command));
    }
};

}  // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace ambrel::shell
