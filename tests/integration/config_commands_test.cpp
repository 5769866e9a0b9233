// The settings commands and client_status through the real dispatcher: ambrel-invoke
// as a process on a real directory, with the real Secret Service (run under
// tests/support/with-keyring) holding the device token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/client_config.h"
#include "platform/host_path.h"
#include "process.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

// Drives the settings commands and client_status the way a page would, with one ambrel-invoke
// process per call, and checks the JSON line it prints. The fixture gives a test its own directory
// and clears the stored device token before and after it; invoke runs a command in that directory,
// and save wraps settings text for save_client_settings. State passes between calls through
// data/client-config.json and the credential store, so a test prepares these, calls, then looks at
// the answer, the file and the directories made. Where possible whole answers are compared byte
// for byte, so key order counts.
const char* const kPlatformVariables[] = {"KELDO_API_BASE",   "KELDO_DEVICE_ID",      "KELDO_DEVICE_TOKEN",
                                          "KELDO_SHOP_ID",    "KELDO_REPORT_ENABLED", "KELDO_UPLOAD_ARTIFACTS"};

// The keys stand in the order the program prints them, because the tests compare this as text. A
// changed default or a new setting has to be entered here at its printed place.
const std::string kDefaults =
    R"({"pollInterval":5,"logRetentionDays":30,"autoOpenWindow":true,"humanReminder":true,"timeoutMinutes":10,)"
    R"("agreementAccepted":false,"browserProfileDir":"data/browser-profiles","artifactsDir":"artifacts"})";

// The value goes in as raw JSON, so ok("5") gives {"ok":5} and the newline that ends a printed
// answer.
std::string ok(const std::string& value) { return "{\"ok\":" + value + "}\n"; }
// Does no escaping: the text must already read as it does inside a JSON string, which is why
// quotes in the expected reasons below carry a backslash.
std::string err(const std::string& text) { return "{\"err\":\"" + text + "\"}\n"; }

// A path as the page and the runner's command line carry it: UTF-8 text (std::filesystem's
// string() gives the ANSI code page on Windows), and as a JSON string (Windows paths hold
// backslashes).
std::string text_of(const fs::path& p) { return host_path::display(p); }
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// The text of an answer {"err":TEXT}, empty for any other answer.
std::string error_of(const std::string& answer) {
    // With exceptions turned off, malformed text gives a discarded value. That is not an object,
    // so the next line returns an empty string instead of throwing.
    const auto j = nlohmann::json::parse(answer, nullptr, false);
    // contains has to be asked first: operator[] on a const object may not be used with a missing
    // key.
    return j.is_object() && j.contains("err") && j["err"].is_string() ? j["err"].get<std::string>() : "";
}

// gtest builds a new fixture object for each test, so dir_ is new each time, but the credential
// store is shared by the tests and outlives their processes. That is why the token is cleared on
// both sides of a test.
class ConfigCommands : public ::testing::Test {
protected:
    void SetUp() override { clear_store(); }
    void TearDown() override { clear_store(); }
    // Must return void, because ASSERT_TRUE leaves the function around it with a plain return.
    // remove has to succeed when no token is stored too, which is the usual state here.
    static void clear_store() { ASSERT_TRUE(credential_store()->remove(device_token_key()).ok()); }

    // One call in a fresh process; the platform variables are unset unless given.
    std::string invoke(const std::string& command, const std::string& args = "{}",
                       std::map<std::string, std::string> env = {}) {
        // emplace leaves a key that is already present alone, so the caller's value wins and the
        // rest are entered as empty: with KELDO_SHOP_ID given, the other five are blank. Without
        // this, the environment of whoever runs the tests could change the answers.
        for (const char* v : kPlatformVariables) env.emplace(v, "");
        const auto r = run_process({AMBREL_INVOKE, "--data-dir", text_of(root()), command, args}, "", env,
                                   std::chrono::seconds(30));
        // A command that answers {"err":...} is still expected to exit with 0. Another code means
        // the process itself failed, so its error output is shown.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    std::string save(const std::string& settings) { return invoke("save_client_settings", R"({"settings":)" + settings + "}"); }
    std::string config_text() const { return read_file(root() / "data" / "client-config.json"); }
    const fs::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
};

TEST_F(ConfigCommands, FreshDirectoryAnswersTheDefaultsAndWritesNothing) {
    EXPECT_EQ(invoke("get_client_settings"), ok(kDefaults));
    EXPECT_FALSE(fs::exists(root() / "data" / "client-config.json"));
}

TEST_F(ConfigCommands, AcceptingThenSavingOnlyTheAgreementGivesTheDefaults) {
    std::string accepted = kDefaults;
    // 25 is the length of the text replaced: 19 for the quoted key, 1 for the colon and 5 for
    // false. Everything after it keeps its place in the answer.
    accepted.replace(accepted.find("\"agreementAccepted\":false"), 25, "\"agreementAccepted\":true");
    EXPECT_EQ(invoke("accept_usage_agreement"), ok(accepted));
    // Accepting records the agreement but makes no directories. The save below makes them, the
    // profiles under data and the artifacts directly under the root.
    EXPECT_FALSE(fs::exists(root() / "data" / "browser-profiles"));
    // The call leaves out the other settings, and they are expected back at their defaults.
    EXPECT_EQ(save(R"({"agreementAccepted":true})"), ok(accepted));
    EXPECT_TRUE(fs::is_directory(root() / "data" / "browser-profiles"));
    EXPECT_TRUE(fs::is_directory(root() / "artifacts"));
    EXPECT_EQ(invoke("get_client_settings"), ok(accepted));
}

TEST_F(ConfigCommands, SaveChecksRunInOrderAndTheFirstFailureWritesNothing) {
    // Absolute, with a blank and non-ASCII characters in it. Its parent does not exist yet, so the
    // good save at the end has to create both levels.
    const fs::path abs_profiles = root() / "elsewhere" / u8"配置 1";
    const fs::path blocked = root() / "blocked";
    write_file(blocked, "a file where a directory should be");
    // Followed by the system's words for a path through a file (see posix_error).
    const std::string unusable = "无法使用目录：";
    // A path with U+0000 cannot be made as written (the system would stop at the NUL).
    const std::string not_as_written =
        "无法使用目录：" + std::make_error_code(std::errc::invalid_argument).message();
    // For the case whose path starts with U+0000: what follows the character is this absolute
    // path, which would be created if the character were simply dropped.
    const fs::path after_nul = root() / "after-nul";
    // Starts from values the checks accept, so a case is refused for the fields it adds. An added
    // key may repeat one: "pollInterval":15 after "pollInterval":60 makes a duplicate, and the
    // later value is expected to count, hence the range error.
    auto settings = [](const std::string& fields) {
        return R"({"agreementAccepted":true,"pollInterval":60,"logRetentionDays":90,"timeoutMinutes":30)" +
               (fields.empty() ? "" : "," + fields) + "}";
    };
    // One refused save. Several cases hold two things to object to, and the answer shows which
    // check came first: 15 for pollInterval is reported before p1 is made. A failure at the
    // artifacts directory comes after the profile directory exists, so p2, p3 and p4 are listed as
    // created although nothing was saved.
    struct Case {
        const char* name;
        bool accepted_before;
        std::string settings;
        std::string answer;
        std::vector<fs::path> created;      // directories that must exist afterwards
        std::vector<fs::path> not_created;  // and those that must not
        // When set, `answer` is the start of the error text, and the system's description
        // of this class of error (in its POSIX words) follows it.
        const char* posix_error = nullptr;
    } cases[] = {
        {"agreement in the call before the values", true,
         R"({"agreementAccepted":false,"pollInterval":15,"browserProfileDir":"p1"})", err("请先阅读并同意使用协议"),
         {}, {root() / "p1"}},
        {"pollInterval", true, settings(R"("pollInterval":15,"browserProfileDir":"p1")"), err("设置参数超出允许范围"), {},
         {root() / "p1"}},
        {"logRetentionDays", true, settings(R"("logRetentionDays":14)"), err("设置参数超出允许范围"), {}, {}},
        {"timeoutMinutes", true, settings(R"("timeoutMinutes":60)"), err("设置参数超出允许范围"), {}, {}},
        {"stored agreement before the directories", false, settings(R"("browserProfileDir":"p1")"),
         err("请先在启动时阅读并同意使用协议"), {}, {root() / "p1"}},
        {"profile directory of blanks", true, settings(R"("browserProfileDir":"  ","artifactsDir":"a1")"),
         err("目录不能为空"), {}, {root() / "a1"}},
        {"profile directory climbing out", true, settings(R"("browserProfileDir":"x/../y")"),
         err("目录中不能包含 .."), {}, {}},
        {"profile directory cannot be created", true,
         settings(R"("browserProfileDir":)" + json_string(text_of(blocked / "sub")) + R"(,"artifactsDir":"a2")"),
         unusable, {}, {root() / "a2"}, "Not a directory"},
        {"artifacts directory checked after the profile directory is made", true,
         settings(R"("browserProfileDir":"p2","artifactsDir":"")"), err("目录不能为空"), {root() / "p2"}, {}},
        {"profile directory with U+0000 inside", true,
         settings(R"("browserProfileDir":"zq7nul\u0000tail","artifactsDir":"a3")"), err(not_as_written), {},
         {root() / "zq7nul", root() / "a3"}},
        {"profile directory starting with U+0000", true,
         settings(R"("browserProfileDir":)" + json_string(std::string(1, '\0') + text_of(after_nul)) +
                  R"(,"artifactsDir":"a4")"),
         err(not_as_written), {}, {after_nul, root() / "a4"}},
        {"artifacts directory with U+0000 inside", true,
         settings(R"("browserProfileDir":"p4","artifactsDir":"zq7art\u0000")"), err(not_as_written), {root() / "p4"},
         {root() / "zq7art"}},
        {"artifacts directory cannot be created", true,
         settings(R"("browserProfileDir":"p3","artifactsDir":)" + json_string(text_of(blocked / "a"))), unusable,
         {root() / "p3"}, {}, "Not a directory"},
    };
    // Directories outside data stay from case to case, so a name under created or not_created must
    // not be one that an earlier case made. A new case needs new names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the configuration left by the case before, so that accepted_before alone decides
        // whether an agreement is stored.
        fs::remove_all(root() / "data");
        if (c.accepted_before) {
            ASSERT_NE(invoke("accept_usage_agreement").find("\"ok\""), std::string::npos);
        } else {
            // The file has no settings, so the agreement counts as not accepted, and the save must
            // be refused although the call itself says true.
            write_file(root() / "data" / "client-config.json", R"({"version":1})");
        }
        // Read after the agreement is stored and before the save, so the comparison below catches
        // any rewriting of the file by the refused call.
        const std::string before = config_text();
        const std::string answer = save(c.settings);
        // The system's message for a path through a file varies between systems, so these cases
        // check the fixed start and the class of error. The others are compared whole.
        if (c.posix_error) EXPECT_TRUE(is_system_error(error_of(answer), c.answer, c.posix_error)) << answer;
        else EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(config_text(), before);
        for (const auto& d : c.created) EXPECT_TRUE(fs::is_directory(d)) << d;
        for (const auto& d : c.not_created) EXPECT_FALSE(fs::exists(d)) << d;
    }

    // A configuration that cannot be parsed reaches the page with its own text.
    write_file(root() / "data" / "client-config.json", "{\"version\":1,}");
    // The settings sent are good, so the refusal comes from reading the stored file. In
    // {"version":1,} the key takes columns 2 to 10, the colon 11, the digit 12 and the comma 13,
    // which puts the closing brace at column 14.
    EXPECT_EQ(save(settings("")), err("解析 client-config 失败: trailing comma at line 1 column 14"));
    EXPECT_EQ(invoke("get_client_settings"), err("解析 client-config 失败: trailing comma at line 1 column 14"));

    // A good save: directory texts stored and answered as typed, the absolute one created
    // where it points; keys the page added are not stored.
    fs::remove_all(root() / "data");
    // The stored agreement went with the data directory. Without a new one this save would be
    // refused as in the stored agreement case above.
    ASSERT_NE(invoke("accept_usage_agreement").find("\"ok\""), std::string::npos);
    // The keys are in the order of the answer, so one text serves as the request and as the
    // expected result.
    const std::string good =
        R"({"pollInterval":60,"logRetentionDays":90,"autoOpenWindow":false,"humanReminder":false,"timeoutMinutes":30,)"
        R"("agreementAccepted":true,"browserProfileDir":)" + json_string(text_of(abs_profiles)) +
        R"(,"artifactsDir":" out "})";
    std::string with_extra = good;
    // Position 1 is just after the opening brace, giving {"theme":"dark","pollInterval":60 and so
    // on. The unknown key must not make the save fail.
    with_extra.insert(1, R"("theme":"dark",)");
    EXPECT_EQ(save(with_extra), ok(good));
    EXPECT_TRUE(fs::is_directory(abs_profiles));
    // The blanks around the name belong to the directory, although a name made of blanks alone is
    // refused above.
    EXPECT_TRUE(fs::is_directory(root() / " out "));
    EXPECT_EQ(invoke("get_client_settings"), ok(good));
    EXPECT_EQ(config_text().find("theme"), std::string::npos);
}

TEST_F(ConfigCommands, StoredValuesOutsideTheAllowedOnesAreReadAsTheyAre) {
    write_file(root() / "data" / "client-config.json", R"({"version":1,"settings":{"pollInterval":7}})");
    const auto out = invoke("get_client_settings");
    // rfind with position 0 asks whether the text starts this way. The stored 7 comes back
    // unchanged, and logRetentionDays, missing from the file, comes back as the default 30.
    EXPECT_EQ(out.rfind(R"({"ok":{"pollInterval":7,"logRetentionDays":30,)", 0), 0u) << out;
}

TEST_F(ConfigCommands, SettingsArgumentErrorsComeFromTheDispatcher) {
    // Raw arguments, and the reason expected after the common start of the message. The reasons
    // are written as they appear inside the JSON answer, with quotes escaped, because err adds no
    // escaping. In the last case an array is read by position, so true arrives where a u64 is
    // expected.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "command save_client_settings missing required key settings"},
        {R"({"settings":null})", "invalid type: null, expected struct Settings"},
        {R"({"settings":"{}"})", "invalid type: string \\\"{}\\\", expected struct Settings"},
        {R"({"settings":{"agreementAccepted":true,"pollInterval":"5"}})",
         "invalid type: string \\\"5\\\", expected u64"},
        {R"({"settings":{"agreementAccepted":true,"pollInterval":-5}})", "invalid value: integer `-5`, expected u64"},
        {R"({"settings":{"agreementAccepted":true,"timeoutMinutes":1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"settings":[true]})", "invalid type: boolean `true`, expected u64"},
    };
    for (const auto& [args, reason] : cases) {
        EXPECT_EQ(invoke("save_client_settings", args),
                  err("invalid args `settings` for command `save_client_settings`: " + reason))
            << args;
    }
    EXPECT_FALSE(fs::exists(root() / "data" / "client-config.json"));
}

TEST_F(ConfigCommands, ClientStatusShowsTheConnectionButNeverTheToken) {
    const std::string data_dir = json_string(text_of(root()));
    // rest continues the same object, so it has to begin with a comma and bring the closing brace.
    // The API base stays fixed because no case sets KELDO_API_BASE.
    auto status = [&](const std::string& id, bool bound, const std::string& rest) {
        return ok(R"({"version":"0.0.2","projectRoot":)" + data_dir +
                  R"(,"defaultTaskPath":"tasks/sample-publish-task.json","mockTaskPath":"tasks/sample-mock-task.json",)"
                  R"("keldoApiBase":"https://rpa.keldo.example","keldoDeviceId":")" + id + R"(","keldoBound":)" +
                  (bound ? "true" : "false") + rest);
    };
    const std::string defaults_rest = R"(,"keldoShopId":"dev_shop","keldoReportEnabled":true,"keldoUploadArtifacts":true})";
    // Holds the token in the file itself, the form from which client_status moves it into the
    // store.
    const std::string stored_file =
        R"({"version":1,"device":{"deviceId":"dev_stored","deviceName":"n","deviceToken":"kdt_stored-91"}})";
    // keldoBound is expected to be true when the id starts with dev_ and the token with kdt_:
    // dev_env with kdt_env-33 is bound, dev-env or token-33 is not, and the bare prefixes are
    // enough. A stored identity goes before the environment's, and a configuration that cannot be
    // parsed leaves the environment's in use instead of giving an error.
    struct Case {
        const char* name;
        std::optional<std::string> config_file;  // written before the call
        std::map<std::string, std::string> env;
        std::string answer;
        std::vector<std::string> secrets;  // texts that must not appear
    } cases[] = {
        {"nothing stored, nothing in the environment", std::nullopt, {}, status("dev-mac-001", false, defaults_rest),
         {"dev-token"}},
        {"stored identity of the platform's form", stored_file, {}, status("dev_stored", true, defaults_rest),
         {"kdt_stored-91"}},
        {"stored identity wins over the environment's", stored_file,
         {{"KELDO_DEVICE_ID", "dev_env"}, {"KELDO_DEVICE_TOKEN", "kdt_env-33"}}, status("dev_stored", true, defaults_rest),
         {"kdt_stored-91", "kdt_env-33"}},
        {"environment identity of the right form", std::nullopt,
         {{"KELDO_DEVICE_ID", "dev_env"}, {"KELDO_DEVICE_TOKEN", "kdt_env-33"}}, status("dev_env", true, defaults_rest),
         {"kdt_env-33"}},
        {"environment id of the wrong form", std::nullopt,
         {{"KELDO_DEVICE_ID", "dev-env"}, {"KELDO_DEVICE_TOKEN", "kdt_env-33"}}, status("dev-env", false, defaults_rest),
         {"kdt_env-33"}},
        {"environment token of the wrong form", std::nullopt,
         {{"KELDO_DEVICE_ID", "dev_env"}, {"KELDO_DEVICE_TOKEN", "token-33"}}, status("dev_env", false, defaults_rest),
         {"token-33"}},
        {"exactly the two prefixes", std::nullopt, {{"KELDO_DEVICE_ID", "dev_"}, {"KELDO_DEVICE_TOKEN", "kdt_"}},
         status("dev_", true, defaults_rest), {}},
        {"the other switches and the shop", std::nullopt,
         {{"KELDO_SHOP_ID", "shop-9"}, {"KELDO_REPORT_ENABLED", "0"}, {"KELDO_UPLOAD_ARTIFACTS", "Yes"}},
         status("dev-mac-001", false, R"(,"keldoShopId":"shop-9","keldoReportEnabled":false,"keldoUploadArtifacts":true})"),
         {}},
        {"unparsable configuration: the environment's identity", std::string("{\"device\":{}}"),
         {{"KELDO_DEVICE_ID", "dev_env"}, {"KELDO_DEVICE_TOKEN", "kdt_env-33"}}, status("dev_env", true, defaults_rest),
         {"kdt_env-33"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with stored_file leaves its token in the store, so the store and the data
        // directory are both emptied before the next one.
        clear_store();
        fs::remove_all(root() / "data");
        if (c.config_file) write_file(root() / "data" / "client-config.json", *c.config_file);
        const std::string out = invoke("client_status", "{}", c.env);
        EXPECT_EQ(out, c.answer);
        // The comparison above would fail on a leaked token as well; this says which text
        // appeared.
        for (const auto& s : c.secrets) EXPECT_EQ(out.find(s), std::string::npos) << s;
    }

    // The moved token now lives only in the store, and the next status still finds it.
    clear_store();
    fs::remove_all(root() / "data");
    write_file(root() / "data" / "client-config.json", stored_file);
    // This call answers and also moves the token, so it has to come before the look at the file
    // below.
    EXPECT_EQ(invoke("client_status"), status("dev_stored", true, defaults_rest));
    EXPECT_EQ(config_text().find("kdt_stored-91"), std::string::npos);
    // A new process, and the file no longer holds the token, so bound can be true here just by way
    // of the store.
    EXPECT_EQ(invoke("client_status"), status("dev_stored", true, defaults_rest));
}

}  // namespace
}  // namespace ambrel::testing
