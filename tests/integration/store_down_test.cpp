// The device token while the credential store is unavailable, through the real
// dispatcher against the fake platform: no token may be lost and the device stays bound
// for as long as a token exists. A token only a file holds stays in that file and is read
// from it; a newly issued token the store refuses serves the rest of the process, the
// client log says so, and no file ever holds it.
//
// Runs twice (see CMakeLists.txt): with the in-memory store refusing everything, and with
// AMBREL_TEST_STORE=system and no D-Bus session at all, where the real Secret Service
// cannot be reached.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/invoke.h"
#include "config/client_config.h"
#include "config/paths.h"
#include "fake_platform.h"
#include "keldo_api/exchange_log.h"
#include "platform/memory_credential_store.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

const std::string kApi = "/api/v1/rpa";
std::string bindings_path(const std::string& device) { return kApi + "/devices/" + device + "/bindings"; }
std::string tasks_path(const std::string& device) { return kApi + "/devices/" + device + "/tasks"; }

bool system_store_run() {
    const char* v = std::getenv("AMBREL_TEST_STORE");
    return v && std::string_view(v) == "system";
}

class StoreDown : public ::testing::Test {
protected:
    void SetUp() override {
        APP_DATA_DIR.reset_for_testing();
        APP_DATA_DIR.store(dir_.path());
        if (system_store_run()) {
            set_credential_store(nullptr);
        } else {
            auto memory = std::make_shared<MemoryCredentialStore>();
            memory->fail_reads = memory->fail_sets = memory->fail_removes = true;
            set_credential_store(memory);
        }
        // Only meaningful while the store really cannot be used.
        ASSERT_FALSE(credential_store()->read(device_token_key()).ok());
        ASSERT_FALSE(credential_store()->set(device_token_key(), "kdt_probe").ok());
        previous_log_ = override_exchange_log_dirs(std::vector<fs::path>{dir_ / "http-log"});
    }
    void TearDown() override {
        override_exchange_log_dirs(previous_log_);
        set_credential_store(nullptr);
        APP_DATA_DIR.reset_for_testing();
    }

    json::Value run(std::string_view command, const std::string& args = "{}") {
        const auto reply = invoke_command(client_commands(), command, *Payload::parse(args));
        if (!reply) return json::Value{{"err", reply.error()}};
        return json::Value{{"ok", *json::parse_value(*reply)}};
    }
    void expect_bound_as(const std::string& device_id) {
        const auto status = run("client_status");
        EXPECT_EQ(status["ok"]["keldoDeviceId"], device_id) << status.dump();
        EXPECT_EQ(status["ok"]["keldoBound"], true) << status.dump();
    }
    void settings_commands_succeed() {
        for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
                 {"get_client_settings", "{}"},
                 {"accept_usage_agreement", "{}"},
                 {"save_client_settings", R"({"settings":{"agreementAccepted":true,"pollInterval":60}})"}}) {
            const auto r = run(command, args);
            EXPECT_TRUE(r.contains("ok")) << command << ": " << r.dump();
        }
    }
    // The bearer token of the platform call list_device_bindings makes for `device`.
    std::string bearer_sent(const std::string& device) {
        platform_.on("GET", bindings_path(device), Reply::ok(R"({"items":[]})"));
        EXPECT_TRUE(run("list_device_bindings").contains("ok"));
        const auto reqs = platform_.requests("GET", bindings_path(device));
        return reqs.empty() ? std::string() : reqs.back().header("Authorization").value_or("");
    }
    std::vector<fs::path> files_containing(const std::string& needle) const {
        std::vector<fs::path> found;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
            if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos) found.push_back(e.path());
        return found;
    }
    fs::path data(const std::string& name) const { return dir_ / "data" / name; }

    TempDir dir_;
    std::optional<std::vector<fs::path>> previous_log_;
    FakePlatform platform_;
    ScopedEnv base_{"KELDO_API_BASE", platform_.base_url()};
    ScopedEnv id_{"KELDO_DEVICE_ID", std::nullopt};
    ScopedEnv token_{"KELDO_DEVICE_TOKEN", std::nullopt};
};

TEST_F(StoreDown, TokenInAnOlderClientsFileStaysThereThroughEverySave) {
    write_file(data("client-config.json"),
               R"({"version":1,"settings":{"agreementAccepted":true},)"
               R"("device":{"deviceId":"dev_5","deviceName":"n","deviceToken":"kdt_older-5"}})");
    expect_bound_as("dev_5");
    settings_commands_succeed();
    expect_bound_as("dev_5");
    const std::string file = read_file(data("client-config.json"));
    EXPECT_NE(file.find("\"deviceToken\": \"kdt_older-5\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"pollInterval\": 60"), std::string::npos) << file;
    EXPECT_EQ(bearer_sent("dev_5"), "Bearer kdt_older-5");
}

TEST_F(StoreDown, TokenFileOfTheOlderLayoutIsReadUntilTheStoreHoldsIt) {
    write_file(data("device.json"), R"({"deviceId":"dev_6","deviceName":"旧"})");
    write_file(data("device-token"), "kdt_layout-6\n");
    expect_bound_as("dev_6");
    expect_bound_as("dev_6");
    settings_commands_succeed();
    expect_bound_as("dev_6");
    EXPECT_EQ(read_file(data("device-token")), "kdt_layout-6\n");
    EXPECT_EQ(files_containing("kdt_layout-6"), std::vector<fs::path>{data("device-token")});
    EXPECT_EQ(bearer_sent("dev_6"), "Bearer kdt_layout-6");
}

TEST_F(StoreDown, NewTokenTheStoreRefusesServesTheProcessAndIsLoggedButNeverWritten) {
    const std::string token = "kdt_new-refused-77";
    platform_.on("POST", kApi + "/devices/bind",
                 Reply::ok(R"({"deviceId":"dev_77","deviceToken":")" + token + R"(","shop":"s"})"));
    EXPECT_EQ(run("confirm_binding", R"({"bindingCode":"CODE","deviceName":"收银台"})"),
              json::Value({{"ok", {{"deviceId", "dev_77"}, {"shop", "s"}}}}));
    expect_bound_as("dev_77");
    settings_commands_succeed();
    expect_bound_as("dev_77");
    EXPECT_EQ(bearer_sent("dev_77"), "Bearer " + token);

    std::string log;
    for (const auto& e : fs::directory_iterator(data("client-logs"))) log += read_file(e.path());
    EXPECT_NE(log.find("凭据存储拒绝保存设备令牌"), std::string::npos) << log;
    EXPECT_EQ(files_containing(token), std::vector<fs::path>{});

    // Unbinding the last shop ends the binding for the process too.
    platform_.on_sequence(
        "GET", bindings_path("dev_77"),
        {Reply::ok(R"({"items":[{"bindingId":3,"status":"ACTIVE"}]})"), Reply::ok(R"({"items":[]})")});
    platform_.on("GET", tasks_path("dev_77"), Reply::ok(R"({"activeTasks":[]})"));
    platform_.on("DELETE", bindings_path("dev_77") + "/3", Reply::ok(R"({"removed":true})"));
    EXPECT_TRUE(run("unbind_shop", R"({"bindingId":3})").contains("ok"));
    EXPECT_EQ(run("client_status")["ok"]["keldoBound"], false);
}

}  // namespace
}  // namespace ambrel::testing
