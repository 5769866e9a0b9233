#pragma once
// The device configuration of one platform call: where the platform is and who this
// device is. Built afresh for every command from the environment and the stored
// identity; never cached, never written to a file.

#include <filesystem>
#include <string>
#include <string_view>

namespace ambrel {

struct KeldoConfig {
    std::string apiBase;
    std::string deviceId;
    std::string deviceToken;
    std::string shopId;
    bool reportEnabled = true;
    bool uploadArtifacts = true;
};

/// The environment's configuration (KELDO_API_BASE, KELDO_DEVICE_ID, KELDO_DEVICE_TOKEN,
/// KELDO_SHOP_ID, KELDO_REPORT_ENABLED, KELDO_UPLOAD_ARTIFACTS) with the built-in defaults.
KeldoConfig keldo_config_from_env();

/// Replaces deviceId and deviceToken of `k` by the stored identity's where each has the
/// platform's form. A configuration that cannot be loaded changes nothing.
void apply_stored_identity(KeldoConfig& k, const std::filesystem::path& app_data_dir);

/// The device configuration of one command, built afresh: the environment's, then the
/// stored identity of `app_data_dir`. It asks the credential store once.
KeldoConfig device_config(const std::filesystem::path& app_data_dir);

/// The switch form of an environment variable: absent gives true; otherwise true only
/// for "true", "yes", "1" or "y" in any case.
bool env_flag(const char* name);

/// KELDO_API_BASE, or the built-in base URL.
std::string api_base();

/// The desktop update endpoint under the base URL.
std::string desktop_updates_endpoint();

/// The platform's form of a device id ("dev_" first) and of a device token (the fixed
/// token prefix first).
bool is_bound_device_id(std::string_view id);
bool is_bound_device_token(std::string_view token);

}  // namespace ambrel
