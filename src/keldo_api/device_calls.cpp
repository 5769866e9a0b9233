/*
 * Builds the JSON bodies and request paths of the binding calls and returns the transport's result
 * as it is. Registration and preview take only apiBase from the config and go out unauthorised;
 * the calls whose path holds config.deviceId use the authorised senders. No state is kept and no
 * argument is checked here.
 */
#include "keldo_api/device_calls.h"

#include "keldo_api/transport.h"

namespace ambrel {

Result<json::Value> post_device_bind(const KeldoConfig& config, std::string_view binding_code,
                                     std::string_view device_name) {
    json::Value body = json::Value::object();
    body["bindingCode"] = binding_code;
    body["clientVersion"] = kRegistrationClientVersion;
    body["deviceName"] = device_name;
    body["os"] = kRegistrationOs;
    return post_json_unauthorized(config.apiBase, "/devices/bind", body);
}

Result<json::Value> post_binding_preview(const KeldoConfig& config, std::string_view binding_code) {
    json::Value body = json::Value::object();
    body["bindingCode"] = binding_code;
    return post_json_unauthorized(config.apiBase, "/bindings/preview", body);
}

Result<json::Value> post_device_binding(const KeldoConfig& config, std::string_view binding_code) {
    json::Value body = json::Value::object();
    body["bindingCode"] = binding_code;
    // The device id goes into the path as it stands; an empty one would give "/devices//bindings",
    // so it must be set first.
    return post_json_authorized(config, fmt::format("/devices/{}/bindings", config.deviceId), body);
}

Result<json::Value> get_device_bindings(const KeldoConfig& config) {
    return send_authorized_without_body(config, "GET", fmt::format("/devices/{}/bindings", config.deviceId));
}

// Device "d1" and binding 42 give "/devices/d1/bindings/42".
Result<json::Value> delete_device_binding(const KeldoConfig& config, std::uint64_t binding_id) {
    return send_authorized_without_body(config, "DELETE",
                                        fmt::format("/devices/{}/bindings/{}", config.deviceId, binding_id));
}

}  // namespace ambrel
