#pragma once
// The fake platform's scripted replies and recorded requests as JSON, for the Windows
// tests, which drive a fake platform in a native server process (fake_platform_server.cpp)
// over a control connection on loopback (fake_platform_remote.cpp). One JSON object per
// line each way; bodies travel as hex, since they need not be UTF-8.

#include <nlohmann/json.hpp>

#include "fake_platform.h"

namespace ambrel::testing::wire {

nlohmann::json to_json(const Reply& r);
Reply reply_from_json(const nlohmann::json& j);

nlohmann::json to_json(const RecordedRequest& r);
RecordedRequest request_from_json(const nlohmann::json& j);

}  // namespace ambrel::testing::wire
