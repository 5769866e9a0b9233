#pragma once
// What the client is and how it is connected, as the page asks for it. The device
// token decides whether the device counts as bound but is never part of the answer.

#include <string>

#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// Fields in the order of the answer's keys.
struct ClientStatus {
    std::string version;
    std::string projectRoot;
    std::string defaultTaskPath;
    std::string mockTaskPath;
    std::string keldoApiBase;
    std::string keldoDeviceId;
    bool keldoBound = false;
    std::string keldoShopId;
    bool keldoReportEnabled = true;
    bool keldoUploadArtifacts = true;
};

/// Body of `client_status`: the device configuration built afresh from the environment
/// and the stored identity; "应用数据目录尚未初始化" before start-up set the directory.
Result<ClientStatus> client_status_blocking();

/// The record's keys in declaration order.
json::Ordered client_status_to_json(const ClientStatus& s);

}  // namespace ambrel
