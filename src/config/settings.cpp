#include "config/settings.h"

namespace ambrel {

Settings default_settings() { return Settings{}; }

Status read_into(const json::Node& n, const json::Context& ctx, Settings& out) {
    return json::read_record(n, ctx, "Settings",
                             {json::field("pollInterval", out.pollInterval),
                              json::field("logRetentionDays", out.logRetentionDays),
                              json::field("autoOpenWindow", out.autoOpenWindow),
                              json::field("humanReminder", out.humanReminder),
                              json::field("timeoutMinutes", out.timeoutMinutes),
                              json::field("agreementAccepted", out.agreementAccepted),
                              json::field("browserProfileDir", out.browserProfileDir),
                              json::field("artifactsDir", out.artifactsDir)});
}

Result<Settings> deserialize_settings(std::string_view text) { return json::read_text<Settings>(text); }

Result<Settings> settings_from_value(const json::Node& value) {
    Settings s;
    AMBREL_TRY(read_into(value, json::Context::value(), s));
    return s;
}

json::Ordered serialize_settings(const Settings& s) {
    json::Ordered o = json::Ordered::object();
    o["pollInterval"] = s.pollInterval;
    o["logRetentionDays"] = s.logRetentionDays;
    o["autoOpenWindow"] = s.autoOpenWindow;
    o["humanReminder"] = s.humanReminder;
    o["timeoutMinutes"] = s.timeoutMinutes;
    o["agreementAccepted"] = s.agreementAccepted;
    o["browserProfileDir"] = s.browserProfileDir;
    o["artifactsDir"] = s.artifactsDir;
    return o;
}

}  // namespace ambrel
