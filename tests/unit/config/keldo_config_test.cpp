// The device configuration: environment first, the stored identity over it where the
// identity has the platform's form, built-in defaults that never pass for a bound device.
#include "config/keldo_config.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "config_fixture.h"
#include "not_unicode.h"

namespace ambrel::testing {
namespace {

// A platform variable left out of this list would let the machine's own environment leak into the
// tests that expect defaults.
constexpr const char* kVariables[] = {"KELDO_API_BASE",   "KELDO_DEVICE_ID",      "KELDO_DEVICE_TOKEN",
                                      "KELDO_SHOP_ID",    "KELDO_REPORT_ENABLED", "KELDO_UPLOAD_ARTIFACTS"};

class KeldoConfigTest : public ConfigFixture {
protected:
    // Every test starts from an environment without the platform variables.
    KeldoConfigTest() {
        // std::nullopt removes the variable rather than emptying it; an empty value would be taken
        // as it is and hide the default.
        for (const char* v : kVariables) cleared.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    // These guards live as long as the fixture, so a ScopedEnv made in a test body ends before
    // they do. Holding them by pointer lets the vector grow without moving the guards.
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

TEST_F(KeldoConfigTest, DefaultsWithoutEnvironmentOrStoredIdentity) {
    KeldoConfig k = keldo_config_from_env();
    // Nothing has been saved under this fresh root, so the call must leave the defaults in place.
    apply_stored_identity(k, root());
    EXPECT_EQ(k.apiBase, build::kApiBase);
    EXPECT_EQ(k.deviceId, "dev-mac-001");
    EXPECT_EQ(k.deviceToken, build::kDevToken);
    EXPECT_EQ(k.shopId, "dev_shop");
    EXPECT_TRUE(k.reportEnabled);
    EXPECT_TRUE(k.uploadArtifacts);
    // The default id begins with "dev-" whereas a bound one begins with "dev_"; that one character
    // keeps an unconfigured machine from passing as bound.
    EXPECT_FALSE(is_bound_device_id(k.deviceId));
    EXPECT_FALSE(is_bound_device_token(k.deviceToken));
    EXPECT_EQ(std::string(build::kApiBase).rfind("https://", 0), 0u);
}

TEST_F(KeldoConfigTest, EnvironmentValuesAreTakenAsTheyAre) {
    ScopedEnv base("KELDO_API_BASE", "");
    ScopedEnv id("KELDO_DEVICE_ID", "");
    ScopedEnv token("KELDO_DEVICE_TOKEN", " kdt_x ");
    ScopedEnv shop("KELDO_SHOP_ID", "shop 1");
    const KeldoConfig k = keldo_config_from_env();
    EXPECT_EQ(k.apiBase, "");
    EXPECT_EQ(k.deviceId, "");  // empty is a value, no fallback
    EXPECT_EQ(k.deviceToken, " kdt_x ");
    EXPECT_EQ(k.shopId, "shop 1");

    // Set over the valid "shop 1" above, yet the result is the built-in default: an unreadable
    // value counts as absent and does not bring back the earlier one.
    ScopedEnv bad("KELDO_SHOP_ID", std::string("shop") + kNotUnicodeValue);  // not Unicode: the default
    EXPECT_EQ(keldo_config_from_env().shopId, "dev_shop");
}

// The words are true, yes, y and 1, matched whole and without trimming, so "true " is off. An
// absent variable means on, but an empty one means off.
TEST(EnvFlag, OnlyTheFourWordsInAnyCaseSwitchOn) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"true", true},   {"TRUE", true},    {"Yes", true},    {"Y", true},
        {"1", true},          {"y", true},      {"0", false},      {"false", false}, {"no", false},
        {"on", false},        {"", false},      {"true ", false},  {" 1", false},
        {std::string("yes") + kNotUnicodeValue, true},  // not Unicode: as if absent
        {"yes\uFFFD", false},                           // what a lossy reading of it would give
    };
    for (const auto& [value, expect] : cases) {
        ScopedEnv env("AMBREL_TEST_FLAG", value);
        EXPECT_EQ(env_flag("AMBREL_TEST_FLAG"), expect) << value.value_or("(absent)");
    }
}

TEST(DesktopUpdatesEndpoint, OneSlashBeforeThePath) {
    const std::pair<const char*, std::string> cases[] = {
        {"https://h.example", "https://h.example/api/v1/rpa/desktop/updates"},
        {"https://h.example//", "https://h.example/api/v1/rpa/desktop/updates"},
        {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base/api/v1/rpa/desktop/updates"},
        {"", "/api/v1/rpa/desktop/updates"},
    };
    for (const auto& [base, expect] : cases) {
        ScopedEnv env("KELDO_API_BASE", base);
        // api_base() hands back the value with its slashes; only the endpoint drops them, however
        // many there are, before adding the path. An empty base stays empty and yields the path
        // alone.
        EXPECT_EQ(api_base(), base);
        EXPECT_EQ(desktop_updates_endpoint(), expect);
    }
    ScopedEnv unset("KELDO_API_BASE", std::nullopt);
    // Holds only while the built-in base has no trailing slash, since the expected text is a plain
    // concatenation.
    EXPECT_EQ(desktop_updates_endpoint(), std::string(build::kApiBase) + "/api/v1/rpa/desktop/updates");
}

// Id and token are judged separately, so the result can mix sources: a stored "dev_stored" with a
// token lacking the prefix gives the stored id and the environment's token.
TEST_F(KeldoConfigTest, StoredIdentityWinsOnlyWhereItHasThePlatformsForm) {
    struct Case {
        const char* name;
        DeviceIdentity stored;
        std::optional<std::string> env_id, env_token;
        std::string id, token;
    } cases[] = {
        {"stored id and token", {"dev_stored", "n", "kdt_stored"}, "dev_env", "kdt_env", "dev_stored", "kdt_stored"},
        {"stored token without the prefix", {"dev_stored", "n", "token"}, std::nullopt, "kdt_env", "dev_stored",
         "kdt_env"},
        {"stored id of the wrong form", {"dev-stored", "n", "kdt_stored"}, "env", std::nullopt, "env", "kdt_stored"},
        {"the prefixes alone pass", {"dev_", "n", build::kTokenPrefix}, std::nullopt, std::nullopt, "dev_",
         build::kTokenPrefix},
        {"empty identity", {}, std::nullopt, std::nullopt, "dev-mac-001", build::kDevToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv id("KELDO_DEVICE_ID", c.env_id);
        ScopedEnv token("KELDO_DEVICE_TOKEN", c.env_token);
        // All cases share one root, so each save replaces the identity left by the case before;
        // the last one saves empty fields to get back to the defaults.
        ASSERT_TRUE(save_device_identity(root(), c.stored.deviceId, c.stored.deviceName, c.stored.deviceToken).ok());
        KeldoConfig k = keldo_config_from_env();
        // Has to follow keldo_config_from_env(), because it overwrites fields that are already
        // filled in.
        apply_stored_identity(k, root());
        EXPECT_EQ(k.deviceId, c.id);
        EXPECT_EQ(k.deviceToken, c.token);
    }
}

TEST_F(KeldoConfigTest, BrokenConfigurationLeavesTheEnvironmentsIdentity) {
    // This token has the right form and would win on its own. Since the configuration cannot be
    // loaded, it is passed over together with the id, and the built-in token remains.
    store_token("kdt_stored");
    write_config(R"({"device":{"deviceId":"dev_stored"}})");  // no version
    ScopedEnv id("KELDO_DEVICE_ID", "dev_env");
    KeldoConfig k = keldo_config_from_env();
    apply_stored_identity(k, root());
    EXPECT_EQ(k.deviceId, "dev_env");
    EXPECT_EQ(k.deviceToken, build::kDevToken);
}

}  // namespace
}  // namespace ambrel::testing
