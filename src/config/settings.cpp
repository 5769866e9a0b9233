#include "config/settings.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "config/client_config.h"
#include "config/paths.h"

namespace ambrel {

namespace fs = std::filesystem;

Settings default_settings() { return Settings{}; }

namespace {
// The record, described once: the reader and the writer below both follow it.
constexpr auto kSettingsRecord = json::record<Settings>(
    "Settings", json::field<&Settings::pollInterval>("pollInterval"),
    json::field<&Settings::logRetentionDays>("logRetentionDays"),
    json::field<&Settings::autoOpenWindow>("autoOpenWindow"), json::field<&Settings::humanReminder>("humanReminder"),
    json::field<&Settings::timeoutMinutes>("timeoutMinutes"),
    json::field<&Settings::agreementAccepted>("agreementAccepted"),
    json::field<&Settings::browserProfileDir>("browserProfileDir"),
    json::field<&Settings::artifactsDir>("artifactsDir"));
}  // namespace

Status read_into(const json::Node& n, const json::Context& ctx, Settings& out) {
    return json::read_record(n, ctx, kSettingsRecord, out);
}

void to_json(json::Ordered& out, const Settings& s) { out = json::write_record(kSettingsRecord, s); }

Result<Settings> deserialize_settings(std::string_view text) { return json::read_text<Settings>(text); }

Result<Settings> settings_from_value(const json::Node& value) {
    Settings s;
    AMBREL_TRY(read_into(value, json::Context::value(), s));
    return s;
}

json::Ordered serialize_settings(const Settings& s) { return json::write_record(kSettingsRecord, s); }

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
    auto dir = resolve_data_subdir(root, text);
    if (!dir) return std::move(dir).take_error();
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // A file where the directory should be is as unusable as a failed creation.
    if (!ec && !fs::is_directory(*dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return directory_unusable_error(ec);
    return {};
}

}  // namespace

Result<Settings> save_client_settings(const Settings& s) {
    if (!s.agreementAccepted) return err_text("请先阅读并同意使用协议");
    if (!within_allowed_values(s)) return err_text("设置参数超出允许范围");
    auto root = app_data_dir();
    if (!root) return std::move(root).take_error();
    // The stored agreement check, the directories and the write form one cycle under
    // the configuration lock, so a concurrent binding or unbinding is not overwritten.
    auto saved = update_client_config(*root, [&](ClientConfig& c) -> Status {
        if (!c.settings.agreementAccepted) return err_text("请先在启动时阅读并同意使用协议");
        AMBREL_TRY(create_configured_dir(*root, s.browserProfileDir));
        AMBREL_TRY(create_configured_dir(*root, s.artifactsDir));
        c.settings = s;
        return {};
    });
    if (!saved) return std::move(saved).take_error();
    return s;
}

Result<Settings> accept_usage_agreement() {
    auto root = app_data_dir();
    if (!root) return std::move(root).take_error();
    auto saved = update_client_config(*root, [](ClientConfig& c) -> Status {
        c.settings.agreementAccepted = true;
        return {};
    });
    if (!saved) return std::move(saved).take_error();
    return saved->settings;
}

Result<Settings> get_client_settings() {
    auto root = app_data_dir();
    if (!root) return std::move(root).take_error();
    return load_client_settings(*root);
}

}  // namespace ambrel
