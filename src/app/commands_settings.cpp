// The client's configuration as the page sees it: the settings commands, which run
// inside the dispatcher, and the client status, whose body reads the credential store
// and so runs on the blocking pool.
#include "app/client_status.h"
#include "app/commands.h"
#include "config/settings.h"

namespace ambrel {

Result<Answer> respond_settings(Result<Settings> settings) {
    if (!settings) return std::move(settings).take_error();
    return serialize_settings(*settings);
}

ArgSpec settings_command_arg() { return record_arg<Settings>("settings"); }

std::vector<Command> settings_commands() {
    return {
        {"get_client_settings", RunMode::Sync, {},
         [](const Args&, const CallContext&) { return respond_settings(get_client_settings()); }},
        {"save_client_settings", RunMode::Sync, {settings_command_arg()},
         [](const Args& args, const CallContext&) {
             return respond_settings(save_client_settings(args.record<Settings>("settings")));
         }},
        {"accept_usage_agreement", RunMode::Sync, {},
         [](const Args&, const CallContext&) { return respond_settings(accept_usage_agreement()); }},
        {"client_status", RunMode::AsyncBlocking, {},
         [](const Args&, const CallContext&) -> Result<Answer> {
             auto status = client_status_blocking();
             if (!status) return std::move(status).take_error();
             return client_status_to_json(*status);
         }},
    };
}

}  // namespace ambrel
