// Binding and unbinding as the client does it for real: ambrel-invoke as a process,
// the real Secret Service (run under tests/support/with-keyring), the fake platform on
// loopback. The device token must reach the credential store and nothing else: not the
// answer, not standard output or error, not the configuration file, not the exchange log.
#include <gtest/gtest.h>

#include "config/client_config.h"
#include "fake_platform.h"
#include "platform/host_path.h"
#include "process.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

constexpr const char* kToken = "kdt_live-secret-7f3a";
const std::string kBindings = "/api/v1/rpa/devices/dev_77/bindings";

class BindingWithKeyring : public ::testing::Test {
protected:
    ProcessResult invoke(const std::string& command, const std::string& args) {
        // Paths as UTF-8 text (std::filesystem's string() gives the ANSI code page on Windows).
        return run_process({AMBREL_INVOKE, "--data-dir", host_path::display(data_), "--http-log-dir",
                            host_path::display(logs_.path()), command, args},
                           "",
                           {{"KELDO_API_BASE", platform_.base_url()},
                            {"KELDO_DEVICE_ID", ""},
                            {"KELDO_DEVICE_TOKEN", ""}},
                           std::chrono::seconds(30));
    }
    std::string everything_written(const std::vector<ProcessResult>& runs) {
        std::string all;
        for (const auto& r : runs) all += r.out + r.err;
        all += read_file(data_ / "data" / "client-config.json");
        all += read_file(logs_ / "logs" / "keldo-http.log");
        return all;
    }

    TempDir dir_, logs_;
    fs::path data_ = dir_ / "app-data";
    FakePlatform platform_;
};

TEST_F(BindingWithKeyring, TokenLivesOnlyInTheCredentialStore) {
    ASSERT_TRUE(credential_store()->remove(device_token_key()).ok());
    platform_.on("POST", "/api/v1/rpa/devices/bind",
                 Reply::ok(std::string(R"({"deviceId":"dev_77","deviceToken":")") + kToken + R"(","shop":"s"})"));
    platform_.on_sequence("GET", kBindings,
                          {Reply::ok(R"({"items":[{"bindingId":3,"appId":"taobao","sellerNick":"s","status":"ACTIVE"}]})"),
                           Reply::ok(R"({"items":[{"bindingId":3,"appId":"taobao","sellerNick":"s","status":"ACTIVE"}]})"),
                           Reply::ok(R"({"items":[]})")});
    platform_.on("GET", "/api/v1/rpa/devices/dev_77/tasks", Reply::ok(R"({"items":[],"activeTasks":[]})"));
    platform_.on("DELETE", kBindings + "/3", Reply::ok(R"({"removed":true})"));

    std::vector<ProcessResult> runs;
    runs.push_back(invoke("confirm_binding", R"({"bindingCode":"CODE-1","deviceName":"收银台"})"));
    EXPECT_EQ(runs.back().out, "{\"ok\":{\"deviceId\":\"dev_77\",\"shop\":\"s\"}}\n") << runs.back().err;

    // The next process finds the token in the store and sends it as its bearer token.
    auto stored = credential_store()->read(device_token_key());
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, std::optional<std::string>(kToken));
    runs.push_back(invoke("list_device_bindings", "{}"));
    EXPECT_EQ(runs.back().out.rfind("{\"ok\":{\"items\":[{", 0), 0u) << runs.back().out << runs.back().err;
    EXPECT_EQ(platform_.requests("GET", kBindings).at(0).header("Authorization"), std::string("Bearer ") + kToken);

    const std::string config = read_file(data_ / "data" / "client-config.json");
    EXPECT_NE(config.find("\"deviceId\": \"dev_77\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"deviceName\": \"收银台\""), std::string::npos) << config;

    // Unbinding the last shop forgets the identity, the store entry included.
    runs.push_back(invoke("unbind_shop", R"({"bindingId":3})"));
    EXPECT_EQ(runs.back().out, "{\"ok\":{\"removed\":true}}\n") << runs.back().err;
    stored = credential_store()->read(device_token_key());
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_FALSE(stored->has_value());
    EXPECT_NE(read_file(data_ / "data" / "client-config.json").find("\"deviceId\": \"\""), std::string::npos);

    const std::string written = everything_written(runs);
    EXPECT_EQ(written.find(kToken), std::string::npos);
    EXPECT_EQ(written.find("CODE-1"), std::string::npos);  // the binding code is masked in the log too
    EXPECT_NE(written.find("\"deviceToken\":\"********\""), std::string::npos);  // the log did record the reply
    for (const auto& r : runs) EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace ambrel::testing
