/*
 * Converts Settings to and from JSON through one field table, kSettingsRecord, so that reading and
 * writing cannot drift apart in their keys. A member added to the struct reaches the JSON only
 * once it is listed there too, at the same position, since the table's order stands for the
 * declaration order.
 */
#include "config/settings.h"

namespace ambrel {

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

// Assigns the whole record, so whatever `out` held before is replaced, not extended.
void to_json(json::Ordered& out, const Settings& s) { out = json::write_record(kSettingsRecord, s); }

Result<Settings> deserialize_settings(std::string_view text) { return json::read_text<Settings>(text); }

Result<Settings> settings_from_value(const json::Node& value) {
    // Starts from the member defaults; a reading error returns before this partly filled object
    // can reach the caller.
    Settings s;
    AMBREL_TRY(read_into(value, json::Context::value(), s));
    return s;
}

json::Ordered serialize_settings(const Settings& s) { return json::write_record(kSettingsRecord, s); }

}  // namespace ambrel
