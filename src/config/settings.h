#pragma once
// The operator's settings: the record with its defaults and its JSON forms. The record
// lives inside the client configuration file; the page's settings commands are in
// app/commands_settings.cpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/record.h"
#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// Fields in declaration order: the order of the JSON keys and of the positional form.
struct Settings {
    std::uint64_t pollInterval = 5;
    std::uint64_t logRetentionDays = 30;
    bool autoOpenWindow = true;
    bool humanReminder = true;
    std::uint64_t timeoutMinutes = 10;
    bool agreementAccepted = false;
    std::string browserProfileDir = "data/browser-profiles";
    std::string artifactsDir = "artifacts";

    bool operator==(const Settings&) const = default;
};

Settings default_settings();

/// The record reader (object or positional array; "struct Settings" for anything else).
Status read_into(const json::Node& n, const json::Context& ctx, Settings& out);
/// The record writer (the keys of `serialize_settings`), for records that hold Settings.
void to_json(json::Ordered& out, const Settings& s);

/// One whole JSON text read as Settings; errors carry the line and column.
Result<Settings> deserialize_settings(std::string_view text);

/// A value handed over whole (a command argument) read as Settings.
Result<Settings> settings_from_value(const json::Node& value);

/// The eight keys in declaration order, every one always present.
json::Ordered serialize_settings(const Settings& s);

}  // namespace ambrel
