/*
 * Builds the platform configuration in two layers: environment variables with built-in defaults,
 * then the stored identity on top. device_config runs them in that order, so a stored id or token
 * in the platform's form wins over the environment. Nothing is kept between calls, so each one
 * sees the current variables and file.
 */
#include "config/keldo_config.h"

#include <optional>

#include "build_settings.h"
#include "config/client_config.h"
#include "core/text.h"
#include "platform/env.h"

namespace ambrel {

static_assert(std::string_view(build::kTokenPrefix).size() == 4, "the token prefix has four characters");
static_assert(!std::string_view(build::kDevToken).starts_with(build::kTokenPrefix),
              "the placeholder token must never pass for a bound device's token");

namespace {

// A variable's value when it is present and valid Unicode, taken as it is (an empty
// value counts as a value).
std::optional<std::string> env_text(const char* name) {
    auto v = env::get(name);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::string env_or(const char* name, std::string_view fallback) {
    auto v = env_text(name);
    return v ? std::move(*v) : std::string(fallback);
}

}  // namespace

bool is_bound_device_id(std::string_view id) { return id.starts_with("dev_"); }

bool is_bound_device_token(std::string_view token) { return token.starts_with(build::kTokenPrefix); }

bool env_flag(const char* name) {
    const auto v = env_text(name);
    // Absent and not valid UTF-8 both give true here, but a variable set to an empty text goes on
    // to the comparison and gives false. Blanks are not trimmed, so " true" is false as well.
    if (!v) return true;
    std::string lower = *v;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "true" || lower == "yes" || lower == "1" || lower == "y";
}

std::string api_base() { return env_or("KELDO_API_BASE", build::kApiBase); }

std::string desktop_updates_endpoint() {
    // Trailing slashes are dropped so that the path below, which brings its own, is joined by
    // exactly one: "base//" becomes "base/api/v1/rpa/desktop/updates".
    std::string base = api_base();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/v1/rpa/desktop/updates";
}

KeldoConfig keldo_config_from_env() {
    KeldoConfig k;
    k.apiBase = api_base();
    // This default has a hyphen after "dev", so is_bound_device_id gives false for it.
    k.deviceId = env_or("KELDO_DEVICE_ID", "dev-mac-001");
    k.deviceToken = env_or("KELDO_DEVICE_TOKEN", build::kDevToken);
    k.shopId = env_or("KELDO_SHOP_ID", "dev_shop");
    k.reportEnabled = env_flag("KELDO_REPORT_ENABLED");
    k.uploadArtifacts = env_flag("KELDO_UPLOAD_ARTIFACTS");
    return k;
}

void apply_stored_identity(KeldoConfig& k, const std::filesystem::path& app_data_dir) {
    auto c = load_client_config(app_data_dir);
    if (!c) return;
    if (is_bound_device_id(c->device.deviceId)) k.deviceId = c->device.deviceId;
    if (is_bound_device_token(c->device.deviceToken)) k.deviceToken = c->device.deviceToken;
}

KeldoConfig device_config(const std::filesystem::path& app_data_dir) {
    KeldoConfig k = keldo_config_from_env();
    apply_stored_identity(k, app_data_dir);
    return k;
}

}  // namespace ambrel
