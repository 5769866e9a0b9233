#pragma once
// Fixtures of the platform client's tests: short time-outs, a private exchange log, and
// a device configuration aimed at the fake platform.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/keldo_config.h"
#include "fake_platform.h"
#include "keldo_api/http_client.h"
#include "test_support.h"

namespace ambrel::testing {

/// A delay that no test waits out: the fake platform ends it when it stops.
inline constexpr std::chrono::milliseconds kNeverInTime = std::chrono::minutes(2);

/// Time-outs of clients built in the scope. A test shortens only the limit it expects to
/// be reached and leaves the others long, so that a slow run (a sanitizer build, a loaded
/// machine) can make it slower but never changes its outcome.
class ScopedTimeouts {
public:
    explicit ScopedTimeouts(std::chrono::milliseconds headers, std::chrono::milliseconds body,
                            std::chrono::milliseconds connect = std::chrono::seconds(5))
        : previous_(http::set_timeouts_for_testing({connect, headers, body})) {}
    ~ScopedTimeouts() { http::set_timeouts_for_testing(previous_); }
    ScopedTimeouts(const ScopedTimeouts&) = delete;
    ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

private:
    http::Timeouts previous_;
};

/// The exchange log of the scope goes to a directory of its own.
class CapturedExchangeLog {
public:
    CapturedExchangeLog();
    ~CapturedExchangeLog();
    CapturedExchangeLog(const CapturedExchangeLog&) = delete;
    CapturedExchangeLog& operator=(const CapturedExchangeLog&) = delete;

    fs::path file() const { return dir_ / "logs" / "keldo-http.log"; }
    /// The file's content; empty when nothing was logged.
    std::string text() const;

private:
    TempDir dir_;
    std::optional<std::vector<fs::path>> previous_;
};

/// A bound configuration for the fake platform.
KeldoConfig config_for(const FakePlatform& platform, std::string token = "kdt_secret-token",
                       std::string device_id = "dev_pc1");

bool contains(const std::string& haystack, const std::string& needle);

}  // namespace ambrel::testing
