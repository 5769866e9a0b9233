#include "keldo_test_support.h"

#include <gtest/gtest.h>

#include <memory>

#include "keldo_api/exchange_log.h"

namespace ambrel::testing {

namespace {

// No test of this program may write into the repository's logs/, even one that forgets
// to capture the log: the whole program logs into a directory of its own.
class PrivateLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        override_exchange_log_dirs(std::vector<fs::path>{dir_->path()});
    }
    void TearDown() override {
        override_exchange_log_dirs(std::nullopt);
        dir_.reset();
    }

private:
    std::unique_ptr<TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const g_log_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateLogEnvironment);

}  // namespace

CapturedExchangeLog::CapturedExchangeLog()
    : previous_(override_exchange_log_dirs(std::vector<fs::path>{dir_.path()})) {}

CapturedExchangeLog::~CapturedExchangeLog() { override_exchange_log_dirs(previous_); }

std::string CapturedExchangeLog::text() const {
    std::error_code ec;
    return fs::exists(file(), ec) ? read_file(file()) : std::string();
}

KeldoConfig config_for(const FakePlatform& platform, std::string token, std::string device_id) {
    KeldoConfig k;
    k.apiBase = platform.base_url();
    k.deviceId = std::move(device_id);
    k.deviceToken = std::move(token);
    k.shopId = "dev_shop";
    return k;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace ambrel::testing
