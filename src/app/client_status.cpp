#include "app/client_status.h"

#include "platform/host_path.h"
#include "build_settings.h"
#include "config/keldo_config.h"
#include "config/paths.h"

namespace ambrel {

Result<ClientStatus> client_status_blocking() {
    AMBREL_TRY_ASSIGN(const std::filesystem::path root, app_data_dir());
    // The one question this command asks the credential store (it runs on the blocking
    // pool for that reason).
    KeldoConfig k = keldo_config_from_env();
    apply_stored_identity(k, root);

    ClientStatus s;
    s.version = build::kVersion;
    s.projectRoot = host_path::display(root);
    s.defaultTaskPath = "tasks/sample-publish-task.json";
    s.mockTaskPath = "tasks/sample-mock-task.json";
    s.keldoApiBase = k.apiBase;
    s.keldoDeviceId = k.deviceId;
    s.keldoBound = is_bound_device_id(k.deviceId) && is_bound_device_token(k.deviceToken);
    s.keldoShopId = k.shopId;
    s.keldoReportEnabled = k.reportEnabled;
    s.keldoUploadArtifacts = k.uploadArtifacts;
    return s;
}

json::Ordered client_status_to_json(const ClientStatus& s) {
    json::Ordered o = json::Ordered::object();
    o["version"] = s.version;
    o["projectRoot"] = s.projectRoot;
    o["defaultTaskPath"] = s.defaultTaskPath;
    o["mockTaskPath"] = s.mockTaskPath;
    o["keldoApiBase"] = s.keldoApiBase;
    o["keldoDeviceId"] = s.keldoDeviceId;
    o["keldoBound"] = s.keldoBound;
    o["keldoShopId"] = s.keldoShopId;
    o["keldoReportEnabled"] = s.keldoReportEnabled;
    o["keldoUploadArtifacts"] = s.keldoUploadArtifacts;
    return o;
}

}  // namespace ambrel
