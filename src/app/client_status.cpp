/*
 * Answers the page's status question in two steps. First a ClientStatus is filled from the data
 * directory, build constants and a device configuration built for this one call; then a
 * compile-time record pairs each member with its JSON key and writes the object. No state is kept
 * between calls, so a changed binding shows in the next answer.
 */
#include "app/client_status.h"

#include "core/json/record.h"

#include "platform/host_path.h"
#include "build_settings.h"
#include "config/keldo_config.h"
#include "config/paths.h"

namespace ambrel {

Result<ClientStatus> client_status_blocking() {
    // Without a data directory the error returns here, before the credential store is asked.
    AMBREL_TRY_ASSIGN(const std::filesystem::path root, app_data_dir());
    // The one question this command asks the credential store (it runs on the blocking
    // pool for that reason).
    KeldoConfig k = device_config(root);

    ClientStatus s;
    s.version = build::kVersion;
    s.projectRoot = host_path::display(root);
    s.defaultTaskPath = "tasks/sample-publish-task.json";
    s.mockTaskPath = "tasks/sample-mock-task.json";
    s.keldoApiBase = k.apiBase;
    s.keldoDeviceId = k.deviceId;
    // Both halves must pass: a stored id without a usable token still fills keldoDeviceId but
    // leaves this false.
    s.keldoBound = is_bound_device_id(k.deviceId) && is_bound_device_token(k.deviceToken);
    s.keldoShopId = k.shopId;
    s.keldoReportEnabled = k.reportEnabled;
    s.keldoUploadArtifacts = k.uploadArtifacts;
    return s;
}

namespace {
// The answer's record, described once; only ever written.
constexpr auto kClientStatusRecord = json::record<ClientStatus>(
    "ClientStatus", json::field<&ClientStatus::version>("version"),
    json::field<&ClientStatus::projectRoot>("projectRoot"),
    json::field<&ClientStatus::defaultTaskPath>("defaultTaskPath"),
    json::field<&ClientStatus::mockTaskPath>("mockTaskPath"),
    json::field<&ClientStatus::keldoApiBase>("keldoApiBase"),
    json::field<&ClientStatus::keldoDeviceId>("keldoDeviceId"), json::field<&ClientStatus::keldoBound>("keldoBound"),
    json::field<&ClientStatus::keldoShopId>("keldoShopId"),
    json::field<&ClientStatus::keldoReportEnabled>("keldoReportEnabled"),
    json::field<&ClientStatus::keldoUploadArtifacts>("keldoUploadArtifacts"));
}  // namespace

// A member added to ClientStatus reaches the page only once kClientStatusRecord lists it too.
json::Ordered client_status_to_json(const ClientStatus& s) { return json::write_record(kClientStatusRecord, s); }

}  // namespace ambrel
