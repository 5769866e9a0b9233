#pragma once
// The page's update commands: whether a newer client is offered (with its notes and
// whether it is mandatory), and installing it. The client's own request reads what only
// this client understands (the X-Rpa-Mandatory header and the notes); the shell's
// updater decides the offer itself, downloads, verifies and installs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "update/updater.h"

namespace ambrel {

/// The version this build carries (the manifest's).
std::string_view running_version();

/// "{endpoint}?channel=stable&current_version={version}", the endpoint without trailing
/// slashes.
std::string desktop_update_url(std::string_view version);

struct DesktopUpdateCheck {
    bool mandatory = false;
    json::Value body;  // null: a 204 reply, or a body that is empty or white space
};

/// The client's own GET of the update URL (not written to the exchange log).
Result<DesktopUpdateCheck> fetch_desktop_update_info(std::string_view url);

/// "升级响应非 JSON: {}".
std::string update_json_error_text(std::string_view parse_error);

/// True for a header value of exactly "true" in any ASCII case, or exactly "1".
bool mandatory_header_value(std::string_view value);

struct DesktopUpdateInfo {
    bool available = false;
    std::string currentVersion;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    bool mandatory = false;
    std::string updateUrl;
};

json::Ordered desktop_update_info_to_json(const DesktopUpdateInfo& info);

/// What the commands reach through the application: a builder of its updater (the
/// manifest's update settings and the running version) and its restart.
struct UpdaterAccess {
    std::function<Result<update::UpdaterBuilder>()> builder;
    std::function<void()> restart;
};

/// Body of `check_desktop_update`.
Result<DesktopUpdateInfo> check_desktop_update(const UpdaterAccess& app);

/// Body of `install_desktop_update`: on success the application is asked to restart and
/// nothing is answered; the error text otherwise.
Status install_desktop_update(const UpdaterAccess& app);

}  // namespace ambrel
