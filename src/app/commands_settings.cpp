// The client's configuration as the page sees it: the settings commands, which run
// inside the dispatcher, and the client status, whose body reads the credential store
// and so runs on the blocking pool.
#include "app/commands_settings.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "app/client_status.h"
#include "app/commands.h"
#include "config/client_config.h"
#include "config/paths.h"

namespace ambrel {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
bool one_of(std::uint64_t v, const std::array<std::uint64_t, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool within_allowed_values(const Settings& s) {
    return one_of(s.pollInterval, std::array<std::uint64_t, 4>{5, 10, 30, 60}) &&
           one_of(s.logRetentionDays, std::array<std::uint64_t, 3>{7, 30, 90}) &&
           one_of(s.timeoutMinutes, std::array<std::uint64_t, 4>{5, 10, 20, 30});
}

Status create_configured_dir(const fs::path& root, std::string_view text) {
    AMBREL_TRY_ASSIGN(const fs::path dir, resolve_data_subdir(root, text));
    // The system would stop reading the path at a U+0000 and make (or find) some other
    // directory; a path that cannot be made as written is unusable.
    if (dir.native().find(fs::path::value_type{0}) != fs::path::string_type::npos)
        return directory_unusable_error(std::make_error_code(std::errc::invalid_argument));
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A file where the directory should be is as unusable as a failed creation.
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return directory_unusable_error(ec);
    return {};
}

}  // namespace

Result<Settings> save_client_settings(const Settings& s) {
    if (!s.agreementAccepted) return err_text("请先阅读并同意使用协议");
    if (!within_allowed_values(s)) return err_text("设置参数超出允许范围");
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    // The stored agreement check, the directories and the write form one cycle under
    // the configuration lock, so a concurrent binding or unbinding is not overwritten.
    const auto store_settings = [&](ClientConfig& c) -> Status {
        if (!c.settings.agreementAccepted) return err_text("请先在启动时阅读并同意使用协议");
        AMBREL_TRY(create_configured_dir(root, s.browserProfileDir));
        AMBREL_TRY(create_configured_dir(root, s.artifactsDir));
        c.settings = s;
        return {};
    };
    AMBREL_TRY(update_client_config(root, store_settings));
    return s;
}

Result<Settings> accept_usage_agreement() {
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    AMBREL_TRY_ASSIGN(ClientConfig saved, update_client_config(root, [](ClientConfig& c) -> Status {
                          c.settings.agreementAccepted = true;
                          return {};
                      }));
    return std::move(saved.settings);
}

Result<Settings> get_client_settings() {
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    return load_client_settings(root);
}

Result<Answer> respond_settings(Result<Settings> settings) {
    AMBREL_TRY_ASSIGN(const Settings s, std::move(settings));
    return serialize_settings(s);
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
             AMBREL_TRY_ASSIGN(const ClientStatus status, client_status_blocking());
             return client_status_to_json(status);
         }},
    };
}

}  // namespace ambrel
