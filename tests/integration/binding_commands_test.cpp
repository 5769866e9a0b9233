// The binding commands through the real dispatcher, against the fake platform over
// loopback, with the configuration file in a temp dir and an in-memory credential store.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/commands_binding.h"
#include "app/invoke.h"
#include "config/client_config.h"
#include "config/paths.h"
#include "fake_platform.h"
#include "keldo_api/exchange_log.h"
#include "platform/memory_credential_store.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

constexpr const char* kApi = "/api/v1/rpa";
const std::string kBindPath = std::string(kApi) + "/devices/bind";
const std::string kPreviewPath = std::string(kApi) + "/bindings/preview";

std::string bindings_path(const std::string& device) { return std::string(kApi) + "/devices/" + device + "/bindings"; }
std::string tasks_path(const std::string& device) { return std::string(kApi) + "/devices/" + device + "/tasks"; }

// Each test gets its own directory, credential store and fake platform, while the data directory,
// store and log directories that the commands see are process-wide and have to be put back
// afterwards.
class BindingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        APP_DATA_DIR.reset_for_testing();
        APP_DATA_DIR.store(dir_.path());
        set_credential_store(store_);
        // The earlier directories are kept so that TearDown can restore them for whatever runs
        // next in this process.
        previous_log_ = override_exchange_log_dirs(std::vector<fs::path>{dir_ / "http-log"});
    }
    void TearDown() override {
        override_exchange_log_dirs(previous_log_);
        // Detaches the store before the fixture's own reference to it goes away.
        set_credential_store(nullptr);
        APP_DATA_DIR.reset_for_testing();
    }

    /// The command's answer: {"ok":VALUE} or {"err":"TEXT"} as one line.
    json::Value run(std::string_view command, const std::string& args = "{}") {
        auto payload = Payload::parse(args);
        EXPECT_TRUE(payload.ok()) << args;
        // Goes through the same command table and text payload as a real call, so argument parsing
        // is tested along with the command. A successful reply must itself be JSON, because it is
        // parsed and dereferenced below without a check.
        const auto reply = invoke_command(client_commands(), command, std::move(*payload));
        if (!reply) return json::Value{{"err", reply.error()}};
        return json::Value{{"ok", *json::parse_value(*reply)}};
    }

    // The name is fixed, so a test can tell whether a command changed it. A failed ASSERT leaves
    // only this helper, and the calling test carries on.
    void store_identity(const std::string& id, const std::string& token) {
        ASSERT_TRUE(save_device_identity(dir_.path(), id, "旧电脑", token).ok());
    }
    // A configuration that does not load is recorded as a failure and answered as an empty
    // identity, so the caller's comparisons still run.
    DeviceIdentity stored_identity() {
        auto c = load_client_config(dir_.path());
        EXPECT_TRUE(c.ok()) << c.error();
        return c ? c->device : DeviceIdentity{};
    }

    TempDir dir_;
    // The fixture keeps its own pointer so that tests can look into the store directly, without
    // going through the code under test.
    std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
    std::optional<std::vector<fs::path>> previous_log_;
    FakePlatform platform_;
    // Must stay below platform_: members are built in order of declaration, and this one needs the
    // fake platform's address.
    ScopedEnv base_{"KELDO_API_BASE", platform_.base_url()};
    ScopedEnv id_{"KELDO_DEVICE_ID", std::nullopt};
    ScopedEnv token_{"KELDO_DEVICE_TOKEN", std::nullopt};
};

// Trimming covers the ideographic space U+3000 as well as blanks, tabs and newlines. A code of
// blanks only is not refused by the client: it goes out as an empty string and the platform
// decides. Nothing is bound yet, so no Authorization header is sent.
TEST_F(BindingCommands, PreviewTrimsTheCodeAndAnswersTheDataUnchanged) {
    platform_.on("POST", kPreviewPath, Reply::ok(R"({"shopName":"店","appId":"taobao"})"));
    EXPECT_EQ(run("preview_binding_code", R"({"bindingCode":"\u3000 ABC-1\t\n"})"),
              json::Value({{"ok", {{"appId", "taobao"}, {"shopName", "店"}}}}));
    EXPECT_EQ(run("preview_binding_code", R"({"bindingCode":"   "})")["ok"]["appId"], "taobao");
    const auto reqs = platform_.requests("POST", kPreviewPath);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"bindingCode":"ABC-1"})");
    EXPECT_EQ(reqs[1].body, R"({"bindingCode":""})");
    EXPECT_FALSE(reqs[0].header("Authorization").has_value());
}

// With no stored identity, confirm_binding registers the device. The new token has to reach the
// credential store while staying out of the answer, the configuration file and the exchange log.
TEST_F(BindingCommands, FirstConfirmRegistersAndKeepsTheTokenFromThePage) {
    platform_.on("POST", kBindPath,
                 Reply::ok(R"({"deviceId":"dev_42","deviceToken":"kdt_new-secret","binding":{"bindingId":1}})"));
    const auto answer = run("confirm_binding", R"({"bindingCode":" CODE ","deviceName":"\u3000前台 电脑 "})");
    // Only deviceToken is taken out of the reply; other members, such as the nested binding, pass
    // through.
    EXPECT_EQ(answer, json::Value({{"ok", {{"binding", {{"bindingId", 1}}}, {"deviceId", "dev_42"}}}}));

    const auto reqs = platform_.requests("POST", kBindPath);
    ASSERT_EQ(reqs.size(), 1u);
    // Compared as text, so the order of the keys counts too. The name loses its outer spaces but
    // keeps the one in the middle.
    EXPECT_EQ(reqs[0].body, R"({"bindingCode":"CODE","clientVersion":"1.0.0","deviceName":"前台 电脑","os":"windows"})");
    EXPECT_FALSE(reqs[0].header("Authorization").has_value());

    const auto id = stored_identity();
    EXPECT_EQ(id.deviceId, "dev_42");
    EXPECT_EQ(id.deviceName, "前台 电脑");
    EXPECT_EQ(id.deviceToken, "kdt_new-secret");
    EXPECT_EQ(store_->peek(device_token_key()), "kdt_new-secret");
    const std::string file = read_file(dir_ / "data" / "client-config.json");
    EXPECT_EQ(file.find("kdt_new-secret"), std::string::npos) << file;
    EXPECT_EQ(read_file(dir_ / "http-log" / "logs" / "keldo-http.log").find("kdt_new-secret"), std::string::npos);
}

// A stored identity switches confirm_binding to the device's own bindings path with its bearer
// token. The given deviceName is neither sent nor saved, and a deviceToken in this reply is passed
// on, as only a registration reply has it removed.
TEST_F(BindingCommands, BoundDeviceAddsABindingWithItsToken) {
    store_identity("dev_7", "kdt_old");
    platform_.on("POST", bindings_path("dev_7"), Reply::ok(R"({"bindingId":9,"deviceToken":"passed through"})"));
    EXPECT_EQ(run("confirm_binding", R"({"bindingCode":"C2","deviceName":"x"})"),
              json::Value({{"ok", {{"bindingId", 9}, {"deviceToken", "passed through"}}}}));
    const auto reqs = platform_.requests();
    // Counts requests to all paths, so it also shows that no registration was attempted.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer kdt_old");
    EXPECT_EQ(reqs[0].body, R"({"bindingCode":"C2"})");
    EXPECT_EQ(stored_identity().deviceName, "旧电脑");
}

// A rejected token shows itself either by code 40101, whatever the message, or by the message
// DEVICE_TOKEN_INVALID, whatever the code, and also inside an HTTP 401. Then the same call
// registers the device again with the trimmed code and name. Code 40102 or a plain 403 is answered
// as an error and the old identity stays.
TEST_F(BindingCommands, RejectedTokenRegistersAfreshOtherFailuresAreAnswered) {
    struct Case {
        Reply add_reply;
        bool registers;
        std::string error;  // when it does not register
    };
    const std::vector<Case> cases = {
        {Reply::api_error(40101, "token expired"), true, ""},
        {Reply::api_error(7, "DEVICE_TOKEN_INVALID"), true, ""},
        {Reply::json(401, R"({"code":40101,"message":"DEVICE_TOKEN_INVALID"})"), true, ""},
        {Reply::api_error(40102, "BINDING_CODE_USED"), false, "Keldo API 40102: BINDING_CODE_USED"},
        {Reply::json(403, "forbidden"), false, "Keldo HTTP 403 Forbidden: forbidden"},
    };
    for (const auto& c : cases) {
        // Stored again on each pass, because a case that registers leaves dev_8 behind.
        store_identity("dev_7", "kdt_old");
        platform_.on("POST", bindings_path("dev_7"), c.add_reply);
        platform_.on("POST", kBindPath, Reply::ok(R"({"deviceId":"dev_8","deviceToken":"kdt_fresh"})"));
        // The fake platform's record grows over the whole loop, so each case is judged by the
        // difference.
        const std::size_t before = platform_.requests("POST", kBindPath).size();
        const auto answer = run("confirm_binding", R"({"bindingCode":" C3 ","deviceName":" 新名字 "})");
        const auto binds = platform_.requests("POST", kBindPath);
        if (c.registers) {
            EXPECT_EQ(answer, json::Value({{"ok", {{"deviceId", "dev_8"}}}})) << c.add_reply.body;
            ASSERT_EQ(binds.size(), before + 1);
            EXPECT_EQ(binds.back().body, R"({"bindingCode":"C3","clientVersion":"1.0.0","deviceName":"新名字","os":"windows"})");
            EXPECT_EQ(stored_identity(), (DeviceIdentity{"dev_8", "新名字", "kdt_fresh"}));
        } else {
            EXPECT_EQ(answer, json::Value({{"err", c.error}}));
            EXPECT_EQ(binds.size(), before);
            EXPECT_EQ(stored_identity().deviceId, "dev_7");
        }
    }
}

// A numeric token, an empty or absent id, an array and null must all give the same error. Neither
// half of the identity may be saved, or later calls would find a device that is only partly
// registered.
TEST_F(BindingCommands, RegistrationReplyWithoutAUsableIdentitySavesNothing) {
    for (const char* data : {R"({"deviceId":"dev_1","deviceToken":5})", R"({"deviceId":"","deviceToken":"kdt_x"})",
                             R"({"deviceToken":"kdt_x"})", R"(["dev_1","kdt_x"])", "null"}) {
        platform_.on("POST", kBindPath, Reply::ok(data));
        EXPECT_EQ(run("confirm_binding", R"({"bindingCode":"C","deviceName":"n"})"),
                  json::Value({{"err", "绑定响应缺少 deviceId 或 deviceToken"}}))
            << data;
        EXPECT_FALSE(fs::exists(dir_ / "data" / "client-config.json")) << data;
        EXPECT_EQ(store_->size(), 0u);
    }
}

// The token lacks the "kdt_" that the other tests' tokens begin with. The id is still written to
// the configuration, but the token does not reach the store, and without it the device does not
// count as bound.
TEST_F(BindingCommands, IdentityOfTheWrongFormIsSavedButDoesNotBind) {
    platform_.on("POST", kBindPath, Reply::ok(R"({"deviceId":"dev_5","deviceToken":"tok-without-prefix"})"));
    EXPECT_EQ(run("confirm_binding", R"({"bindingCode":"C","deviceName":"n"})"), json::Value({{"ok", {{"deviceId", "dev_5"}}}}));
    EXPECT_EQ(stored_identity().deviceId, "dev_5");
    EXPECT_EQ(store_->size(), 0u);
    // Not bound on the next call, so it registers again.
    EXPECT_EQ(run("confirm_binding", R"({"bindingCode":"C","deviceName":"n"})")["ok"]["deviceId"], "dev_5");
    EXPECT_EQ(platform_.requests("POST", kBindPath).size(), 2u);
    EXPECT_TRUE(platform_.requests("POST", bindings_path("dev_5")).empty());
}

// The existing configuration cannot be parsed, so saving the identity fails after the platform has
// already answered. The token must not be left in the store without a configuration that goes with
// it.
TEST_F(BindingCommands, FailedSaveIsAnsweredAndTheTokenGoesNowhere) {
    write_file(dir_ / "data" / "client-config.json", "{not json");
    platform_.on("POST", kBindPath, Reply::ok(R"({"deviceId":"dev_5","deviceToken":"kdt_lost"})"));
    const auto answer = run("confirm_binding", R"({"bindingCode":"C","deviceName":"n"})");
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    // A result of 0 from rfind starting at 0 means that the text begins with this prefix. What
    // follows is left open.
    EXPECT_EQ(answer["err"].get<std::string>().rfind("解析 client-config 失败: ", 0), 0u) << answer.dump();
    EXPECT_EQ(store_->size(), 0u);
}

// The arguments are valid for each command, so the error can only come from the absent data
// directory. It has to come before any network traffic.
TEST_F(BindingCommands, WithoutTheDataDirectoryNothingIsSent) {
    APP_DATA_DIR.reset_for_testing();
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"preview_binding_code", R"({"bindingCode":"C"})"},
             {"confirm_binding", R"({"bindingCode":"C","deviceName":"n"})"},
             {"list_device_bindings", "{}"},
             {"unbind_shop", R"({"bindingId":1})"}})
        EXPECT_EQ(run(cmd, args), json::Value({{"err", "应用数据目录尚未初始化"}})) << cmd;
    EXPECT_TRUE(platform_.requests().empty());
}

// The second reply replaces the first for the same path. A 503 is reported as a failed connection,
// with the full address and the status but without the body "down", unlike the 403 and 404 answers
// tested elsewhere, which quote the body.
TEST_F(BindingCommands, ListAnswersTheDataOrTheError) {
    store_identity("dev_7", "kdt_old");
    platform_.on("GET", bindings_path("dev_7"), Reply::ok(R"({"items":[{"bindingId":1}],"total":1})"));
    EXPECT_EQ(run("list_device_bindings"), json::Value({{"ok", {{"items", {{{"bindingId", 1}}}}, {"total", 1}}}}));
    platform_.on("GET", bindings_path("dev_7"), Reply::json(503, "down"));
    EXPECT_EQ(run("list_device_bindings"),
              json::Value({{"err", "当前连接克尔多服务失败\n" + platform_.base_url() + bindings_path("dev_7") + "\nHTTP 503"}}));
}

// Starts from a bound device with no active task and a deletion that succeeds, so a test overrides
// only the step it is about. The list of bindings has no default here: each test has to supply
// one.
class Unbind : public BindingCommands {
protected:
    void SetUp() override {
        BindingCommands::SetUp();
        store_identity("dev_7", "kdt_old");
        platform_.on("GET", tasks_path("dev_7"), Reply::ok(R"({"items":[],"activeTasks":[]})"));
        platform_.on("DELETE", bindings_path("dev_7") + "/5", Reply::ok(R"({"removed":5})"));
    }
    std::size_t deletes() { return platform_.requests("DELETE", bindings_path("dev_7") + "/5").size(); }
};

// The id must match as an integer: for 5, neither the string "5" nor 5.0 will do. Lists that are
// absent, null or of the wrong type end in the same error as an empty one.
TEST_F(Unbind, UnknownBindingIsRefusedBeforeAnythingIsDeleted) {
    for (const char* list : {R"({"items":[{"bindingId":"5"},{"bindingId":5.0},{"bindingId":6}]})", R"({"items":{}})",
                             R"({"other":[]})", "null", R"({"items":[]})"}) {
        platform_.on("GET", bindings_path("dev_7"), Reply::ok(list));
        EXPECT_EQ(run("unbind_shop", R"({"bindingId":5})"), json::Value({{"err", "未找到店铺绑定"}})) << list;
    }
    // The binding is looked up before the tasks, so an unknown id stops the command after one
    // request.
    EXPECT_TRUE(platform_.requests("GET", tasks_path("dev_7")).empty());
    EXPECT_EQ(deletes(), 0u);
}

// A shop is the pair appId and sellerNick, compared strictly: "s" differs from "S", and 1 from
// 1.0. Two absent keys count as equal, so a task that names no shop blocks a binding that names
// none.
TEST_F(Unbind, ActiveTaskOfTheSameShopRefuses) {
    struct Case {
        std::string binding, task;
        bool refused;
    };
    const std::vector<Case> cases = {
        {R"("appId":"taobao","sellerNick":"s")", R"("appId":"taobao","sellerNick":"s","taskId":"t")", true},
        {"", R"("taskId":"t")", true},  // both lack the keys: the same shop
        {R"("appId":"taobao","sellerNick":"s")", R"("appId":"taobao","sellerNick":"S")", false},
        {R"("appId":1,"sellerNick":"s")", R"("appId":1.0,"sellerNick":"s")", false},
        {R"("appId":1,"sellerNick":"s")", R"("appId":1,"sellerNick":"s")", true},
    };
    for (const auto& c : cases) {
        // Avoids a trailing comma: an empty binding gives {"bindingId":5}, which is still valid
        // JSON.
        const std::string sep = c.binding.empty() ? "" : ",";
        platform_.on("GET", bindings_path("dev_7"), Reply::ok(R"({"items":[{"bindingId":5)" + sep + c.binding + "}]}"));
        // The leading task {"x":1} names no shop. For a binding with keys it does not match, so
        // the search has to go on to the second task.
        platform_.on("GET", tasks_path("dev_7"), Reply::ok(R"({"activeTasks":[{"x":1},{)" + c.task + "}]}"));
        const auto before = deletes();
        const auto answer = run("unbind_shop", R"({"bindingId":5})");
        if (c.refused) {
            EXPECT_EQ(answer, json::Value({{"err", "该店铺有执行中的任务，请先停止任务"}})) << c.task;
            EXPECT_EQ(deletes(), before);
        } else {
            // The list asked for after the deletion is this same one, whose item has no status and
            // so counts as active. That keeps the identity, and the next case still finds dev_7
            // bound.
            EXPECT_EQ(answer, json::Value({{"ok", {{"removed", 5}}}})) << c.task;
            EXPECT_EQ(deletes(), before + 1);
        }
    }
    // The shop filters go out empty, so the matching is done in the client on activeTasks.
    EXPECT_EQ(platform_.requests("GET", tasks_path("dev_7")).at(0).query, "page=1&pageSize=20&status=&appId=&sellerNick=");
}

// After a deletion the bindings are listed again, and the identity is kept only if one still
// counts as active. A status string must equal "active" apart from case, so "activ" and "actives"
// fail. An absent or non-string status, or an item that is no object, counts as active. A list
// that is empty, of the wrong type or cannot be fetched clears the identity, and the answer is the
// deletion's reply in each case.
TEST_F(Unbind, RemainingBindingsDecideWhetherTheIdentityIsCleared) {
    const std::string first = R"({"items":[{"bindingId":5,"status":"ACTIVE"}]})";
    struct Case {
        Reply relist;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {Reply::ok(R"({"items":[{"bindingId":6,"status":"aCtIvE"}]})"), true},
        {Reply::ok(R"({"items":[{"bindingId":6}]})"), true},
        {Reply::ok(R"({"items":[{"bindingId":6,"status":1}]})"), true},
        {Reply::ok(R"({"items":["not an object"]})"), true},
        {Reply::ok(R"({"items":[{"status":"INACTIVE"},{"status":"activ"},{"status":"actives"}]})"), false},
        {Reply::ok(R"({"items":[]})"), false},
        {Reply::ok(R"({"items":"none"})"), false},
        {Reply::json(500, "down"), false},
    };
    for (const auto& c : cases) {
        // Needed on each pass, as a case that clears the identity would leave the next one
        // unbound.
        store_identity("dev_7", "kdt_old");
        // The first reply serves the lookup before the deletion, the second the listing after it.
        platform_.on_sequence("GET", bindings_path("dev_7"), {Reply::ok(first), c.relist});
        EXPECT_EQ(run("unbind_shop", R"({"bindingId":5})"), json::Value({{"ok", {{"removed", 5}}}})) << c.relist.body;
        const auto id = stored_identity();
        if (c.keeps) {
            EXPECT_EQ(id.deviceId, "dev_7") << c.relist.body;
            EXPECT_EQ(store_->peek(device_token_key()), "kdt_old");
        } else {
            EXPECT_EQ(id, DeviceIdentity{}) << c.relist.body;
            // Clearing has to cover both places: the configuration's fields and the token in the
            // store.
            EXPECT_FALSE(store_->peek(device_token_key()).has_value());
        }
    }
}

// No failed unbind may cost the device its identity, so it is checked after both failures.
TEST_F(Unbind, PlatformFailuresAreAnsweredUnchanged) {
    platform_.on("GET", bindings_path("dev_7"), Reply::ok(R"({"items":[{"bindingId":5}]})"));
    platform_.on("DELETE", bindings_path("dev_7") + "/5", Reply::api_error(3, "BUSY"));
    EXPECT_EQ(run("unbind_shop", R"({"bindingId":5})"), json::Value({{"err", "Keldo API 3: BUSY"}}));
    // The deletion is still set to answer BUSY, so getting the 404 shows that the tasks are asked
    // for first and that their failure ends the command.
    platform_.on("GET", tasks_path("dev_7"), Reply::json(404, "gone"));
    EXPECT_EQ(run("unbind_shop", R"({"bindingId":5})"), json::Value({{"err", "Keldo HTTP 404 Not Found: gone"}}));
    EXPECT_EQ(stored_identity().deviceId, "dev_7");
}

// The rule that decides above whether the identity survives, tested on its own. One active item
// among others is enough. Only case is forgiven: a trailing space or a fullwidth letter makes a
// different word. A null status, or an item that is just a number, counts as active.
TEST(HasActiveTask, StatusRules) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"[]", false},
        {R"([{"status":"ACTIVE"}])", true},
        {R"([{"status":"inactive"},{"status":"Active"}])", true},
        {R"([{"status":"ACTIVE "}])", false},
        {R"([{"status":"ＡCTIVE"}])", false},
        {R"([{"status":null}])", true},
        {"[3]", true},
        {R"([{"status":"DISABLED"}])", false},
    };
    for (const auto& [items, active] : cases) EXPECT_EQ(has_active_task(*json::parse_value(items)), active) << items;
}

// The comparison behind the shop match. A plain cast would make -1 equal to 18446744073709551615,
// which is 2^64 - 1, and a numeric comparison would make 1 equal to 1.0; both must differ, inside
// arrays too. The spelling itself does not count: 1e2 and 100.0 are the same floating-point value.
TEST(SameJsonValue, NoNumericConversions) {
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"1", "1", true},      {"1", "1.0", false},         {"1.0", "1.0", true},  {"-1", "18446744073709551615", false},
        {"0", "-0", false},    {"\"a\"", "\"a\"", true},     {"null", "null", true}, {"[1,{\"a\":2}]", "[1,{\"a\":2}]", true},
        {"[1]", "[1.0]", false}, {"{\"a\":1}", "{\"a\":1,\"b\":2}", false}, {"true", "1", false}, {"1e2", "100.0", true},
    };
    for (const auto& [a, b, same] : cases)
        EXPECT_EQ(same_json_value(*json::parse_value(a), *json::parse_value(b)), same) << a << " vs " << b;
}

}  // namespace
}  // namespace ambrel::testing
