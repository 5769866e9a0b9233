// The configuration file: odd files, the written form, saves that fail part-way, the
// credential store kept in line, and the one-time migration of the older layout.
#include "config/client_config.h"

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace ambrel::testing {
namespace {

// Runs loading, saving, updating and migration of the client configuration against real files in
// temporary directories and a credential store whose failures can be switched on. A typical test
// seeds files, calls one of those functions, then compares the returned record, the exact file
// text and the stored token, which is normally kept out of the file. One store serves all
// directories of a test, so a case that leaves a token or a failure switch behind affects the next
// unless it is reset. Expected records are written as changes to the defaults, through lambdas
// that capture nothing.
ClientConfig config_with(void (*change)(ClientConfig&)) {
    ClientConfig c;
    change(c);
    return c;
}

class ClientConfigFile : public ConfigFixture {};

// The columns show where reading stopped. In {"version":-1} column 13 is the last digit; a
// duplicate is reported at the closing quote of the second key, column 22 for version; a missing
// field is noticed only at the closing brace, column 15. In [1,{},{},4] column 10 is the first
// element too many. Duplicates fail only for known keys: unknown ones may repeat at any level. Any
// version that fits u32 is accepted and read as 1, which is why 7 equals the default record.
TEST_F(ClientConfigFile, OddFilesLoadOrFailAsTheRecordRulesSay) {
    struct Case {
        const char* name;
        std::string text;
        // Set when the load must succeed. When empty, the load must fail and error holds the
        // expected text.
        std::optional<ClientConfig> expect;
        const char* error;  // after "解析 client-config 失败: "
    } cases[] = {
        {"only version", R"({"version":1})", ClientConfig{}, nullptr},
        {"version 7 is read as 1", R"({"version":7})", ClientConfig{}, nullptr},
        {"largest version", R"({"version":4294967295})", ClientConfig{}, nullptr},
        {"missing version", R"({"settings":{}})", std::nullopt, "missing field `version` at line 1 column 15"},
        {"negative version", R"({"version":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {"version 2^32", R"({"version":4294967296})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":1}", std::nullopt, "expected value at line 1 column 1"},
        {"second value", R"({"version":1} {"version":1})", std::nullopt, "trailing characters at line 1 column 15"},
        {"settings null", R"({"version":1,"settings":null})", std::nullopt,
         "invalid type: null, expected struct Settings at line 1 column 28"},
        {"device null", R"({"version":1,"device":null})", std::nullopt,
         "invalid type: null, expected struct DeviceIdentity at line 1 column 26"},
        {"not a record", R"("version")", std::nullopt,
         "invalid type: string \"version\", expected struct ClientConfig at line 1 column 9"},
        {"duplicate version", R"({"version":1,"version":1})", std::nullopt,
         "duplicate field `version` at line 1 column 22"},
        {"duplicate settings key", R"({"version":1,"settings":{"artifactsDir":"a","artifactsDir":"b"}})",
         std::nullopt, "duplicate field `artifactsDir` at line 1 column 58"},
        {"duplicate device key", R"({"version":1,"device":{"deviceId":"a","deviceId":"b"}})", std::nullopt,
         "duplicate field `deviceId` at line 1 column 48"},
        {"extra keys at every level, even twice",
         R"({"version":1,"extra":1,"extra":[2],"settings":{"pollInterval":7,"theme":"dark"},)"
         R"("device":{"deviceId":"dev_1","deviceName":"前台","serial":{"a":null}}})",
         config_with([](ClientConfig& c) {
             // The unknown keys theme and serial leave no trace, and the device token stays empty
             // because neither the file nor the store has one.
             c.settings.pollInterval = 7;
             c.device = {"dev_1", "前台", ""};
         }),
         nullptr},
        {"positional, version only", "[1]", ClientConfig{}, nullptr},
        {"positional, empty", "[]", std::nullopt,
         "invalid length 0, expected struct ClientConfig with 3 elements at line 1 column 2"},
        {"positional at every level", R"([3,[10,7],["dev_1","前台"]])", config_with([](ClientConfig& c) {
             // The inner arrays fill fields in declaration order and may stop early: [10,7] sets
             // the first two settings and the rest keep their defaults. The leading 3 is the
             // version, read as 1.
             c.settings.pollInterval = 10;
             c.settings.logRetentionDays = 7;
             c.device = {"dev_1", "前台", ""};
         }),
         nullptr},
        {"positional, too long", R"([1,{},{},4])", std::nullopt, "trailing characters at line 1 column 10"},
        {"positional device, too long", R"([1,{},["a","b","",""]])", std::nullopt,
         "trailing characters at line 1 column 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row replaces the file, so no row depends on the one before.
        write_config(c.text);
        const auto r = load_client_config(root());
        if (c.expect) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, *c.expect);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), std::string("解析 client-config 失败: ") + c.error);
            // Never replaced by defaults: the file stays as it was.
            EXPECT_EQ(read_file(config_file()), c.text);
        }
    }
}

TEST_F(ClientConfigFile, WrittenFormIsTwoSpacePrettyInDeclarationOrderWithoutTheToken) {
    const ClientConfig c = config_with([](ClientConfig& x) {
        // The backslash and the quotes make the writer escape: the value D:\profiles "a" must
        // appear in the file as D:\\profiles \"a\".
        x.settings.browserProfileDir = "D:\\profiles \"a\"";
        x.device = {"dev_7", "前台电脑", "kdt_secret"};
    });
    ASSERT_TRUE(save_client_config(root(), c).ok());
    // The whole text is compared, including the missing newline at the end. The deviceToken key is
    // still written, but with an empty value.
    EXPECT_EQ(read_file(config_file()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"settings\": {\n"
              "    \"pollInterval\": 5,\n"
              "    \"logRetentionDays\": 30,\n"
              "    \"autoOpenWindow\": true,\n"
              "    \"humanReminder\": true,\n"
              "    \"timeoutMinutes\": 10,\n"
              "    \"agreementAccepted\": false,\n"
              "    \"browserProfileDir\": \"D:\\\\profiles \\\"a\\\"\",\n"
              "    \"artifactsDir\": \"artifacts\"\n"
              "  },\n"
              "  \"device\": {\n"
              "    \"deviceId\": \"dev_7\",\n"
              "    \"deviceName\": \"前台电脑\",\n"
              "    \"deviceToken\": \"\"\n"
              "  }\n"
              "}");
    // The real token went to the store instead.
    EXPECT_EQ(stored_token(), "kdt_secret");
    // The text is first written to this temporary file, which is then renamed into place, so
    // nothing may be left under its name.
    EXPECT_FALSE(fs::exists(data("client-config.tmp")));
    const auto back = load_client_config(root());
    ASSERT_TRUE(back.ok()) << back.error();
    // Equal to the saved record, token included, because loading fills the empty field from the
    // store.
    EXPECT_EQ(*back, c);
}

TEST_F(ClientConfigFile, NextSaveDropsExtraKeysAndWritesVersionOne) {
    write_config(R"({"version":7,"extra":true,"settings":{"pollInterval":7,"theme":"x"},"device":{"deviceId":"dev_1","more":1}})");
    // Writes back the settings just read, so every difference in the file comes from the save
    // itself. The device part is not passed in, yet its deviceId must survive: the save reads the
    // existing file first.
    ASSERT_TRUE(write_client_settings(root(), *load_client_settings(root())).ok());
    EXPECT_EQ(read_file(config_file()), file_form(config_with([](ClientConfig& c) {
                  c.settings.pollInterval = 7;
                  c.device.deviceId = "dev_1";
              })));
}

TEST_F(ClientConfigFile, UnreadableOrBrokenFileStopsEveryOperationBeforeItWrites) {
    // Older files beside a broken configuration are never migrated either.
    write_file(data("client-settings.json"), R"({"pollInterval":60})");
    store_token("kdt_kept");
    struct Case {
        const char* name;
        // Puts the configuration path into the bad state. For the unreadable case that is a
        // directory where the file should be.
        std::function<void()> make;
        std::string error;        // the whole text, or the part before the system's
        const char* posix_error;  // nullptr, or the system's words on POSIX
    } cases[] = {
        {"broken", [&] { write_config(R"({"version":1,)"); },
         "解析 client-config 失败: EOF while parsing a value at line 1 column 13", nullptr},
        {"unreadable", [&] { fs::create_directories(config_file()); }, "读取 client-config 失败: ", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One case leaves a file at this path and another a directory, so whatever is there goes
        // first.
        fs::remove_all(config_file());
        c.make();
        // The write time also reveals a save that would put back identical content.
        const auto before = fs::last_write_time(config_file());
        const std::string error = load_client_config(root()).error();
        // The system's wording differs between platforms, so that case is checked by prefix and,
        // on POSIX, by the system's words; the other is compared whole.
        if (c.posix_error) EXPECT_TRUE(is_system_error(error, c.error, c.posix_error));
        else EXPECT_EQ(error, c.error);
        // The same text from every operation.
        EXPECT_EQ(load_client_settings(root()).error(), error);
        // Saving settings has to read the file first to keep the device part, so it stops at the
        // same error instead of replacing a broken file with a fresh one.
        EXPECT_EQ(write_client_settings(root(), Settings{}).error(), error);
        EXPECT_EQ(save_device_identity(root(), "dev_1", "n", "kdt_new").error(), error);
        EXPECT_EQ(clear_device_identity(root()).error(), error);
        EXPECT_EQ(fs::last_write_time(config_file()), before);
        // Still the old token after both identity operations: the file is read before the store is
        // touched, so a failed read changes neither.
        EXPECT_EQ(stored_token(), "kdt_kept");
        EXPECT_TRUE(fs::exists(data("client-settings.json")));
        EXPECT_FALSE(fs::exists(data("legacy-backup")));
    }
}

TEST_F(ClientConfigFile, FailedSaveLeavesThePreviousFileAndTheStoreAlone) {
    const ClientConfig old = config_with([](ClientConfig& c) { c.device = {"dev_old", "old", "kdt_old"}; });
    const ClientConfig next = config_with([](ClientConfig& c) { c.device = {"dev_new", "new", "kdt_new"}; });
    struct Case {
        const char* name;
        // block puts an obstacle in the way of the save and unblock clears it, so that the next
        // case can start with a good save.
        std::function<void()> block;
        std::function<void()> unblock;
        const char* prefix;
        const char* posix_error;
    } cases[] = {
        {"temporary file cannot be created", [&] { fs::create_directories(data("client-config.tmp/x")); },
         [&] { fs::remove_all(data("client-config.tmp")); }, "写入 client-config 失败: ", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives every case the same starting point: the old record in the file and its token in
        // the store.
        ASSERT_TRUE(save_client_config(root(), old).ok());
        c.block();
        EXPECT_TRUE(is_system_error(save_client_config(root(), next).error(), c.prefix, c.posix_error));
        EXPECT_EQ(read_file(config_file()), file_form(old));
        // If the new token reached the store although the file was not replaced, the old device id
        // would be paired with a token that belongs to another identity.
        EXPECT_EQ(stored_token(), "kdt_old");
        c.unblock();
    }

    // The rename: a directory where the file should be.
    TempDir other;
    // Nothing blocks the temporary file in this directory, so the save gets as far as replacing
    // the target.
    fs::create_directories(other / "data" / "client-config.json" / "x");
    EXPECT_TRUE(is_system_error(save_client_config(other.path(), next).error(), "", "Is a directory"));
    // The store is shared between the directories, so it still holds the token of the last save
    // that worked.
    EXPECT_EQ(stored_token(), "kdt_old");

    // The data directory itself: a file in its place gives the system's text alone.
    TempDir third;
    write_file(third / "data", "not a directory");
    const auto r = save_client_config(third.path(), next);
    ASSERT_FALSE(r.ok());
    // No step on client-config itself was reached, so its name must not appear in the message.
    EXPECT_EQ(r.error().find("client-config"), std::string::npos) << r.error();
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(stored_token(), "kdt_old");
}

class DeviceIdentityStore : public ConfigFixture {};

TEST_F(DeviceIdentityStore, TokenLivesInTheStoreAndFollowsEverySave) {
    ASSERT_TRUE(save_device_identity(root(), "dev_1", "前台", "kdt_abc").ok());
    EXPECT_EQ(stored_token(), "kdt_abc");
    EXPECT_EQ(read_file(config_file()).find("kdt_abc"), std::string::npos);
    // The file has no token, so the one seen here was joined in from the store.
    EXPECT_EQ(load_client_config(root())->device, (DeviceIdentity{"dev_1", "前台", "kdt_abc"}));

    // A settings save keeps the identity, token included.
    ASSERT_TRUE(write_client_settings(root(), Settings{}).ok());
    EXPECT_EQ(stored_token(), "kdt_abc");

    // A token without the prefix is not kept anywhere; id and name are.
    ASSERT_TRUE(save_device_identity(root(), "dev_2", "后台", "abc").ok());
    // The earlier kdt_abc has to go as well; otherwise dev_2 would be loaded with the token of
    // dev_1.
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_EQ(load_client_config(root())->device, (DeviceIdentity{"dev_2", "后台", ""}));

    // Puts a token back into the store, so that the clearing below has something to remove.
    ASSERT_TRUE(save_device_identity(root(), "dev_3", "x", "kdt_def").ok());
    ASSERT_TRUE(clear_device_identity(root()).ok());
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_EQ(load_client_config(root())->device, DeviceIdentity{});
    ASSERT_TRUE(clear_device_identity(root()).ok());  // nothing left to remove is fine
}

TEST_F(DeviceIdentityStore, RefusedTokenLivesInThisProcessAndInNoFile) {
    store->fail_sets = true;
    // A store that refuses the token does not fail the save. The result is ok and tells of the
    // refusal through refused and reason, so callers have to look at both levels.
    const auto step = save_device_identity(root(), "dev_1", "n", "kdt_abc");
    ASSERT_TRUE(step.ok()) << step.error();
    EXPECT_TRUE(step->refused);
    EXPECT_EQ(step->reason, "credential store refused the entry");
    EXPECT_EQ(read_file(config_file()).find("kdt_abc"), std::string::npos);
    // Neither the file nor the store has this token; the load finds it in the memory of the
    // process.
    EXPECT_EQ(load_client_config(root())->device, (DeviceIdentity{"dev_1", "n", "kdt_abc"}));
    // Every later read-modify-write keeps it, and so does a store that comes back.
    ASSERT_TRUE(write_client_settings(root(), Settings{}).ok());
    store->fail_sets = false;
    EXPECT_EQ(load_client_config(root())->device, (DeviceIdentity{"dev_1", "n", "kdt_abc"}));
    EXPECT_EQ(read_file(config_file()).find("kdt_abc"), std::string::npos);

    // The next identity save that the store takes ends it.
    const auto stored = save_device_identity(root(), "dev_2", "n", "kdt_def");
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored->refused);
    EXPECT_EQ(load_client_config(root())->device.deviceToken, "kdt_def");

    // A removal the store refuses: the entry is still there, but this process no longer
    // reads it back as the device's token.
    store->fail_removes = true;
    ASSERT_TRUE(clear_device_identity(root()).ok());
    EXPECT_EQ(stored_token(), "kdt_def");
    EXPECT_EQ(load_client_config(root())->device, DeviceIdentity{});

    // A store that cannot be read means no token, not a failure.
    TempDir other;
    store->fail_reads = true;
    // The store still holds kdt_def, but with reads failing the load succeeds with an empty token.
    const auto r = load_client_config(other.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->device.deviceToken, "");
}

TEST_F(DeviceIdentityStore, OnlyTheIdentityReadAsksTheStoreAndOnlyOnce) {
    // The token sits in the configuration file itself here, so the first identity read has
    // something to move.
    const std::string older_client =
        R"({"version":1,"settings":{"agreementAccepted":true},"device":{"deviceId":"dev_1","deviceToken":"kdt_file"}})";
    struct Case {
        const char* name;
        // Takes the directory as a parameter because each case gets a fresh one.
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"fresh directory", [](const fs::path&) {}},
        {"current file", [](const fs::path& d) { write_file(d / "data" / "client-config.json", R"({"version":1})"); }},
        {"an older client's token in the file",
         [&](const fs::path& d) { write_file(d / "data" / "client-config.json", older_client); }},
        {"older layout with a token file",
         [](const fs::path& d) {
             write_file(d / "data" / "device.json", R"({"deviceId":"dev_9"})");
             write_file(d / "data" / "device-token", "kdt_legacy");
         }},
        {"broken file", [](const fs::path& d) { write_file(d / "data" / "client-config.json", "{"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        c.make(d.path());
        // Reset after the files are made, so that only the operations below are counted.
        store->reads = store->sets = store->removes = 0;
        (void)load_client_settings(d.path());
        (void)load_client_config_file(d.path());
        (void)write_client_settings(d.path(), Settings{});
        (void)update_client_config(d.path(), [](ClientConfig& x) -> Status {
            // Changes the identity as well as a setting: even renaming the device must not touch
            // the store, since only loading the identity does.
            x.settings.pollInterval = 60;
            x.device.deviceName = "renamed";
            return {};
        });
        // Holds for the broken file too, where the calls above fail. Their results are ignored
        // because only the number of store calls matters here.
        EXPECT_EQ(store->calls(), 0);
        // The identity read: one question to the store at most (an older client's token
        // is handed over instead of asking).
        (void)load_client_config(d.path());
        EXPECT_LE(store->reads.load(), 1);
        // Bounds all calls together, not just reads: a token found in the configuration file must
        // cost a single set, not a read followed by a set.
        EXPECT_LE(store->calls(), 1);
    }
}

TEST_F(DeviceIdentityStore, TokenOfAnOlderClientMovesFromTheFileIntoTheStore) {
    const std::string older =
        R"({"version":1,"settings":{"pollInterval":30},"device":{"deviceId":"dev_1","deviceName":"n","deviceToken":"kdt_old"}})";
    const ClientConfig expect = config_with([](ClientConfig& c) {
        c.settings.pollInterval = 30;
        c.device = {"dev_1", "n", "kdt_old"};
    });

    // While the store refuses it, the file keeps the token: it is its only copy. Every
    // read-modify-write keeps it there, and every load still finds it.
    write_config(older);
    store->fail_sets = true;
    auto r = load_client_config(root());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expect);
    // Byte for byte the same: a load that cannot hand the token over does not rewrite the file.
    EXPECT_EQ(read_file(config_file()), older);
    ASSERT_TRUE(write_client_settings(root(), expect.settings).ok());
    ASSERT_TRUE(update_client_config(root(), [](ClientConfig& c) -> Status {
                    // An update may change the identity's other fields, but a token it sets is
                    // ignored. The assertions below find the old token in the file and no trace of
                    // this one.
                    c.device.deviceToken = "kdt_not_the_changes_to_set";
                    return {};
                }).ok());
    // The spaced form shows that the file really was rewritten, and with the token kept. This is
    // the exception to the rule that the field is written empty.
    EXPECT_NE(read_file(config_file()).find("\"deviceToken\": \"kdt_old\""), std::string::npos);
    EXPECT_EQ(read_file(config_file()).find("kdt_not_the_changes_to_set"), std::string::npos);
    r = load_client_config(root());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expect);

    store->fail_sets = false;
    // No save is needed for the move: the next load finds the token in the file, stores it and
    // blanks the field.
    r = load_client_config(root());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expect);
    EXPECT_EQ(stored_token(), "kdt_old");
    EXPECT_EQ(read_file(config_file()), file_form(expect));  // token written empty
    // The file no longer has the token, so this load must get it from the store.
    EXPECT_EQ(*load_client_config(root()), expect);

    // A token without the prefix is served once and dropped, together with a stale entry.
    write_config(R"({"version":1,"device":{"deviceToken":"legacy"}})");
    r = load_client_config(root());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->device.deviceToken, "legacy");
    // The stale entry is kdt_old from the steps above. Left in place, it would become the token of
    // a device it does not belong to on the next load.
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_EQ(read_file(config_file()), file_form(ClientConfig{}));
}

class Migration : public ConfigFixture {
protected:
    // The two older JSON files are expected here with their content unchanged. The token file is
    // only checked to be gone.
    fs::path backup(const char* name) const { return data("legacy-backup") / name; }
};

TEST_F(Migration, AllThreeOlderFilesBecomeOneConfiguration) {
    const std::string settings = R"({"pollInterval":30,"artifactsDir":"out","agreementAccepted":true})";
    // The token inside device.json is ignored in favour of the separate token file, and the
    // unknown key x does no harm.
    const std::string device = R"({"deviceId":"dev_9","deviceName":"收银台","deviceToken":"kdt_ignored","x":1})";
    write_file(data("client-settings.json"), settings);
    write_file(data("device.json"), device);
    // The newline at the end is not part of the token and must be trimmed.
    write_file(data("device-token"), "kdt_from_file\n");
    // A stale backup of the same name is replaced.
    write_file(backup("device.json"), "old backup");

    const auto r = load_client_config(root());
    ASSERT_TRUE(r.ok()) << r.error();
    const ClientConfig expect = config_with([](ClientConfig& c) {
        c.settings.pollInterval = 30;
        c.settings.artifactsDir = "out";
        c.settings.agreementAccepted = true;
        c.device = {"dev_9", "收银台", "kdt_from_file"};
    });
    EXPECT_EQ(*r, expect);
    // The new file has an empty token field from the start; the migrated token goes straight to
    // the store.
    EXPECT_EQ(read_file(config_file()), file_form(expect));
    EXPECT_EQ(stored_token(), "kdt_from_file");
    // The backup is the original text, so keys that the migration ignores are still there to be
    // read.
    EXPECT_EQ(read_file(backup("client-settings.json")), settings);
    EXPECT_EQ(read_file(backup("device.json")), device);
    EXPECT_FALSE(fs::exists(data("client-settings.json")));
    EXPECT_FALSE(fs::exists(data("device.json")));
    EXPECT_FALSE(fs::exists(data("device-token")));

    // Once the configuration exists the older files are never read again.
    write_file(data("client-settings.json"), R"({"pollInterval":60})");
    // The poll interval remains 30, not the 60 written just now, and the assertion below shows
    // that the new file was not moved away either.
    EXPECT_EQ(*load_client_config(root()), expect);
    EXPECT_TRUE(fs::exists(data("client-settings.json")));
}

TEST_F(Migration, EdgeCasesOfTheOlderLayout) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // under data/
        // A token placed in the store before the load. When empty, any entry is removed instead,
        // because the previous case may have left one.
        std::optional<std::string> store_before;
        // Also serves as the expected file and store content: file_form gives the text with a
        // blank token, and the token itself is looked up in the store.
        ClientConfig expect;
    } cases[] = {
        {"only the token file, with blanks around the token",
         {{"device-token", "\u3000 kdt_trim\t\r\n"}}, std::nullopt,
         config_with([](ClientConfig& c) { c.device.deviceToken = "kdt_trim"; })},
        {"settings that are not JSON still move; defaults are used",
         {{"client-settings.json", "{pollInterval:60"}}, std::nullopt, ClientConfig{}},
        {"a numeric deviceId becomes empty",
         {{"device.json", R"({"deviceId":42,"deviceName":"台"})"}}, std::nullopt,
         config_with([](ClientConfig& c) { c.device.deviceName = "台"; })},
        {"device.json that is not an object", {{"device.json", "[\"dev_1\"]"}}, std::nullopt, ClientConfig{}},
        {"a token in the store wins over the token file",
         {{"device-token", "kdt_file"}}, "kdt_store",
         config_with([](ClientConfig& c) { c.device.deviceToken = "kdt_store"; })},
        {"a token file without the prefix gives no token", {{"device-token", "token"}}, std::nullopt,
         ClientConfig{}},
        {"a token file that is not UTF-8 gives no token", {{"device-token", "kdt_\xff"}}, std::nullopt,
         ClientConfig{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        for (const auto& [name, content] : c.files) write_file(d / "data" / name, content);
        if (c.store_before) store_token(*c.store_before);
        else (void)store->remove(device_token_key());

        // Each case is one first load. Blanks around a token are trimmed, the wide space U+3000
        // included; broken JSON or a field of the wrong type falls back to defaults instead of
        // failing. This is more lenient than the current file, where the same faults stop the
        // load.
        const auto r = load_client_config(d.path());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.expect);
        // Written even when nothing usable was found, so the older files are not looked at again.
        EXPECT_EQ(read_file(d / "data" / "client-config.json"), file_form(c.expect));
        for (const auto& [name, content] : c.files) {
            // Older files go whether or not they gave anything: a token file without the prefix is
            // removed too.
            EXPECT_FALSE(fs::exists(d / "data" / name)) << name;
            if (name != "device-token") {
                EXPECT_EQ(read_file(d / "data" / "legacy-backup" / name), content);
            }
        }
        // An empty expected token means that the store must have no entry at all, not an entry
        // with empty text.
        EXPECT_EQ(stored_token(), c.expect.device.deviceToken.empty()
                                      ? std::nullopt
                                      : std::optional<std::string>(c.expect.device.deviceToken));
    }
}

TEST_F(Migration, FreshDirectoryWritesNothing) {
    store_token("kdt_store");  // still read: the identity's token comes from the store
    // Loads twice to show that the first load leaves nothing behind that would change the second.
    for (int i = 0; i < 2; ++i) {
        const auto r = load_client_config(root());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, config_with([](ClientConfig& c) { c.device.deviceToken = "kdt_store"; }));
    }
    // Not even the data directory is created by a load that has nothing to migrate.
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Migration, FailedSaveLeavesTheOlderFilesForTheNextLoad) {
    write_file(data("device.json"), R"({"deviceId":"dev_1"})");
    // A directory under the temporary file's name makes the save fail, and with it the migration
    // that needs the save.
    fs::create_directories(data("client-config.tmp"));
    // A plain load can return a write error, because migrating the older layout is part of
    // loading.
    EXPECT_TRUE(is_system_error(load_client_config(root()).error(), "写入 client-config 失败: ", "Is a directory"));
    EXPECT_TRUE(fs::exists(data("device.json")));
    // The older files are moved only after the new configuration is in place. In the other order,
    // a failed save would leave no configuration and hide the files from the next load.
    EXPECT_FALSE(fs::exists(data("legacy-backup")));

    // With the obstacle gone, the next load starts the migration again from the untouched files.
    fs::remove(data("client-config.tmp"));
    EXPECT_EQ(load_client_config(root())->device.deviceId, "dev_1");
    EXPECT_TRUE(fs::exists(backup("device.json")));
}

TEST_F(Migration, TokenFileStaysAndIsReadWhileTheStoreDoesNotHoldItsToken) {
    struct Case {
        const char* name;
        bool store_unreadable;  // else the store is reachable but refuses to take the token
    } cases[] = {{"store refuses", false}, {"store unreachable", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const fs::path token_file = d / "data" / "device-token";
        // The blanks are there to show later that the file was left byte for byte, not rewritten
        // with the trimmed token.
        write_file(token_file, " kdt_only_copy\n");
        write_file(d / "data" / "device.json", R"({"deviceId":"dev_1"})");
        store->fail_sets = true;
        store->fail_reads = c.store_unreadable;
        // The two passes take different paths. The first migrates device.json and creates the
        // configuration; the second starts from that configuration and must still find the token
        // in its old file.
        for (int i = 0; i < 2; ++i) {
            const auto r = load_client_config(d.path());
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->device, (DeviceIdentity{"dev_1", "", "kdt_only_copy"}));
            EXPECT_EQ(read_file(token_file), " kdt_only_copy\n");
        }
        // Read-modify-writes of the settings leave it alone too.
        ASSERT_TRUE(write_client_settings(d.path(), Settings{}).ok());
        EXPECT_TRUE(fs::exists(token_file));
        // The token must not slip into the configuration either: it stays in its own file until
        // the store has it.
        EXPECT_EQ(read_file(d / "data" / "client-config.json").find("kdt_only_copy"), std::string::npos);

        // Once the store takes it, the file goes.
        store->fail_sets = false;
        store->fail_reads = false;
        EXPECT_EQ(load_client_config(d.path())->device.deviceToken, "kdt_only_copy");
        EXPECT_EQ(stored_token(), "kdt_only_copy");
        // Removed only now that the store holds the token, so at no point is there no copy of it.
        EXPECT_FALSE(fs::exists(token_file));
        // With the token file gone, this second load shows that the store alone is enough.
        EXPECT_EQ(load_client_config(d.path())->device.deviceToken, "kdt_only_copy");
        (void)store->remove(device_token_key());
    }
}

TEST_F(Migration, SettingsOnlyLoadMigratesAndLeavesTheTokenFileForTheIdentityRead) {
    write_file(data("client-settings.json"), R"({"pollInterval":30})");
    write_file(data("device-token"), "kdt_later");
    const auto settings = load_client_settings(root());
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(settings->pollInterval, 30u);
    EXPECT_TRUE(fs::exists(backup("client-settings.json")));
    EXPECT_TRUE(fs::exists(data("device-token")));
    // Migrating for a settings read does not involve the store, which is why the token file had to
    // stay.
    EXPECT_EQ(store->calls(), 0);

    // The first identity read finishes the migration: it takes the token from the file, stores it
    // and deletes the file.
    EXPECT_EQ(load_client_config(root())->device.deviceToken, "kdt_later");
    EXPECT_EQ(stored_token(), "kdt_later");
    EXPECT_FALSE(fs::exists(data("device-token")));

    // A new identity replaces what an older token file held.
    write_file(data("device-token"), "kdt_stale");
    (void)store->remove(device_token_key());
    // Clearing has to delete the token file as well. Otherwise the next identity read would find
    // kdt_stale there and give the cleared device a token again.
    ASSERT_TRUE(clear_device_identity(root()).ok());
    EXPECT_FALSE(fs::exists(data("device-token")));
    EXPECT_EQ(load_client_config(root())->device, DeviceIdentity{});
}

}  // namespace
}  // namespace ambrel::testing
