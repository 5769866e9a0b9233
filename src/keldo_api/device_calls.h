#pragma once
// The platform requests that bind this PC and its shops: device registration, binding
// code preview, adding, listing and removing shop bindings. Each gives the reply's data
// untouched (null when absent) or the transport's error text.

#include <cstdint>
#include <string_view>

#include "config/keldo_config.h"
#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// The fixed client version the registration reports (not the application's version).
inline constexpr std::string_view kRegistrationClientVersion = "1.0.0";
inline constexpr std::string_view kRegistrationOs = "windows";

/// POST /devices/bind without authorisation: registers this PC with a binding code.
Result<json::Value> post_device_bind(const KeldoConfig& config, std::string_view binding_code,
                                     std::string_view device_name);

/// POST /bindings/preview without authorisation: what a binding code would bind.
Result<json::Value> post_binding_preview(const KeldoConfig& config, std::string_view binding_code);

/// POST /devices/{deviceId}/bindings: one more shop binding for a registered device.
Result<json::Value> post_device_binding(const KeldoConfig& config, std::string_view binding_code);

/// GET /devices/{deviceId}/bindings.
Result<json::Value> get_device_bindings(const KeldoConfig& config);

/// DELETE /devices/{deviceId}/bindings/{bindingId}.
Result<json::Value> delete_device_binding(const KeldoConfig& config, std::uint64_t binding_id);

}  // namespace ambrel
