// The bodies of the settings commands: the order of the save's checks, the allowed
// values, and that these commands, which run on the main thread, never ask the
// credential store while client_status asks it once.
#include "app/commands_settings.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/invoke.h"
#include "config_fixture.h"

namespace ambrel::testing {
namespace {

class SaveSettingsBody : public ConfigFixture {};

// One record is repaired a step at a time, so each message shows which check comes next:
// agreement, then ranges, then the data directory.
TEST_F(SaveSettingsBody, PageChecksComeBeforeTheDataDirectory) {
    Settings s;
    s.pollInterval = 15;
    auto r = save_client_settings(s);  // agreement false and out of range, no data directory
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "请先阅读并同意使用协议");

    s.agreementAccepted = true;
    r = save_client_settings(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "设置参数超出允许范围");

    // 60 is an allowed interval and the other fields hold allowed defaults, which leaves the
    // uninitialized directory as the only obstacle.
    s.pollInterval = 60;
    r = save_client_settings(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "应用数据目录尚未初始化");
    EXPECT_FALSE(accept_usage_agreement().ok());
    EXPECT_EQ(get_client_settings().error(), "应用数据目录尚未初始化");
}

// Apart from the last row, each refused row has exactly one value off the list, so every field's
// check is proved by itself. For example {5, 30, 60} fails on the timeout alone, although 60 is a
// valid poll interval.
TEST_F(SaveSettingsBody, AllowedValuesAreExactlyTheListedOnes) {
    use_as_app_data_dir();
    ASSERT_TRUE(accept_usage_agreement().ok());
    struct Case {
        std::uint64_t poll, retention, timeout;
        bool ok;
    } cases[] = {
        {5, 7, 5, true},      {10, 30, 10, true},  {30, 90, 20, true}, {60, 90, 30, true},
        {15, 30, 10, false},  {0, 30, 10, false},  {5, 14, 10, false}, {5, 1, 10, false},
        {5, 30, 60, false},   {5, 30, 0, false},   {61, 91, 31, false},
    };
    for (const auto& c : cases) {
        Settings s;
        s.agreementAccepted = true;
        s.pollInterval = c.poll;
        s.logRetentionDays = c.retention;
        s.timeoutMinutes = c.timeout;
        const auto r = save_client_settings(s);
        EXPECT_EQ(r.ok(), c.ok) << c.poll << " " << c.retention << " " << c.timeout;
        if (!c.ok) {
            EXPECT_EQ(r.error(), "设置参数超出允许范围");
        } else if (r.ok()) {
            // An accepted save is read back from the directory, so success also means that the
            // whole record was stored unchanged.
            EXPECT_EQ(*load_client_settings(root()), s);
        }
    }
}

class SettingsCommandsAndTheStore : public ConfigFixture {
protected:
    // Goes through the command table by name, as a caller of the commands would. The parsed
    // payload is dereferenced unchecked, so args must be valid JSON.
    Reply run(std::string_view command, const std::string& args = "{}") {
        return invoke_command(client_commands(), command, *Payload::parse(args));
    }
};

// Each case lays down a different stored state, then runs the settings commands and client_status
// over it while the fixture's store counts its calls.
TEST_F(SettingsCommandsAndTheStore, SettingsCommandsNeverAskItAndClientStatusAsksOnce) {
    // With both variables absent, the device identity can come only from the files and the store
    // that a case prepares.
    ScopedEnv id("KELDO_DEVICE_ID", std::nullopt), token("KELDO_DEVICE_TOKEN", std::nullopt);
    const std::string save_args =
        R"({"settings":{"agreementAccepted":true,"browserProfileDir":"p","artifactsDir":"a"}})";
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"fresh directory", [] {}},
        {"bound, token in the store",
         [&] {
             write_config(R"({"version":1,"settings":{"agreementAccepted":true},"device":{"deviceId":"dev_1"}})");
             store_token("kdt_in_store");
         }},
        {"an older client's token in the file",
         [&] {
             write_config(R"({"version":1,"settings":{"agreementAccepted":true},)"
                          R"("device":{"deviceId":"dev_1","deviceToken":"kdt_in_file"}})");
         }},
        {"older layout with a token file",
         [&] {
             write_file(data("client-settings.json"), R"({"agreementAccepted":true})");
             write_file(data("device.json"), R"({"deviceId":"dev_1"})");
             write_file(data("device-token"), "kdt_in_token_file");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files, store entry and directory slot are cleared before the case is set up, so nothing
        // of the previous case shows through. The slot needs its reset because it would otherwise
        // refuse the new value.
        fs::remove_all(root() / "data");
        (void)store->remove(device_token_key());
        APP_DATA_DIR.reset_for_testing();
        use_as_app_data_dir();
        c.make();
        // Counters are zeroed after the setup, since clearing and filling the store may themselves
        // count as calls.
        store->reads = store->sets = store->removes = 0;

        // The sequence reads, accepts, saves and reads again, so a file in an older layout is met
        // both before and after it is rewritten. The total is checked once, after all four
        // commands.
        EXPECT_TRUE(run("get_client_settings").ok());
        EXPECT_TRUE(run("accept_usage_agreement").ok());
        const auto saved = run("save_client_settings", save_args);
        EXPECT_TRUE(saved.ok()) << saved.error();
        EXPECT_TRUE(run("get_client_settings").ok());
        EXPECT_EQ(store->calls(), 0);

        // The first round may move a token from a file into the store, one read plus one write,
        // hence the limit of two calls. The second round starts from the state left by the first
        // and must keep the same limits.
        for (int i = 0; i < 2; ++i) {
            store->reads = store->sets = store->removes = 0;
            const auto status = run("client_status");
            ASSERT_TRUE(status.ok()) << status.error();
            // One question; handing a token found in a file to the store may come on top.
            EXPECT_LE(store->reads.load(), 1) << *status;
            EXPECT_LE(store->calls(), 2) << *status;
            const bool bound = status->find("\"keldoBound\":true") != std::string::npos;
            // Still being bound after the save shows that writing the settings did not lose the
            // device or a token waiting in a file. Building a std::string makes this compare the
            // text and not two pointers.
            EXPECT_EQ(bound, c.name != std::string("fresh directory")) << *status;
        }
    }
}

}  // namespace
}  // namespace ambrel::testing
