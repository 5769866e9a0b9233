// The Settings record: its reading rules and its written form.
#include "config/settings.h"

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace ambrel::testing {
namespace {

// Gives the default record with one change applied, so an expectation names only the fields that
// differ. The parameter is a plain function pointer, so the lambdas passed in cannot capture.
Settings with(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

// Positions point at the last character read when the problem was known. In the repeated
// pollInterval case the second key occupies columns 19 to 32, so column 32 means the refusal comes
// at its closing quote, before the value 10 is looked at.
TEST(SettingsReading, FollowsTheRecordRules) {
    // Every field differs from its default, so a field that was skipped in reading cannot pass
    // unnoticed.
    const Settings all{60, 90, false, false, 30, true, "/srv/profiles", "out"};
    struct Case {
        const char* text;
        std::optional<Settings> expect;
        const char* error;
    } cases[] = {
        {"{}", Settings{}, nullptr},
        {R"({"pollInterval":60,"logRetentionDays":90,"autoOpenWindow":false,"humanReminder":false,)"
         R"("timeoutMinutes":30,"agreementAccepted":true,"browserProfileDir":"/srv/profiles","artifactsDir":"out"})",
         all, nullptr},
        // Keys match exactly; others are skipped whatever they hold; values are not range-tested.
        {R"({"pollInterval":7,"PollInterval":99,"page":{"a":[1,null]},"x":null})",
         with([](Settings& s) { s.pollInterval = 7; }), nullptr},
        {R"({"timeoutMinutes":18446744073709551615})",
         with([](Settings& s) { s.timeoutMinutes = 18446744073709551615u; }), nullptr},
        {R"({"pollInterval":5,"pollInterval":10})", std::nullopt,
         "duplicate field `pollInterval` at line 1 column 32"},
        // The positional form: declaration order, shorter keeps defaults, longer is refused.
        {"[10,7]", with([](Settings& s) { s.pollInterval = 10;
             s.logRetentionDays = 7; }), nullptr},
        {R"([60,90,false,false,30,true,"/srv/profiles","out"])", all, nullptr},
        {R"([60,90,false,false,30,true,"/srv/profiles","out",1])", std::nullopt,
         "trailing characters at line 1 column 50"},
        {R"("5")", std::nullopt, "invalid type: string \"5\", expected struct Settings at line 1 column 3"},
        {"5", std::nullopt, "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected struct Settings at line 1 column 4"},
        {"null", std::nullopt, "invalid type: null, expected struct Settings at line 1 column 4"},
        // Numbers: only non-negative integers that fit 64 bits; null for no field.
        {R"({"pollInterval":-1})", std::nullopt, "invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {R"({"pollInterval":1.5})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
        {R"({"logRetentionDays":"30"})", std::nullopt,
         "invalid type: string \"30\", expected u64 at line 1 column 24"},
        {R"({"timeoutMinutes":null})", std::nullopt, "invalid type: null, expected u64 at line 1 column 22"},
        {R"({"timeoutMinutes":18446744073709551616})", std::nullopt,
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 38"},
        {R"({"autoOpenWindow":null})", std::nullopt, "invalid type: null, expected a boolean at line 1 column 22"},
        {R"({"humanReminder":1})", std::nullopt,
         "invalid type: integer `1`, expected a boolean at line 1 column 18"},
        {R"({"artifactsDir":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 20"},
    };
    for (const auto& c : cases) {
        const auto r = deserialize_settings(c.text);
        // The presence of an expected record picks the branch. The assertions stop the test before
        // a result is dereferenced or asked for an error it does not hold.
        if (c.expect) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.expect) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

// The same repeated key that deserialize_settings refuses is accepted here and yields 10. The
// messages match those of the text reader up to the missing line and column.
TEST(SettingsReading, ValueHandedOverWholeHasNoPositionAndKeepsTheLastDuplicate) {
    auto read = [](const char* text) {
        auto node = json::parse(text);
        // A fatal assertion cannot be used in a lambda that returns a value, so a parse failure is
        // only recorded here.
        EXPECT_TRUE(node.ok());
        return settings_from_value(*node);
    };
    // Had the first duplicate been kept, the interval would be 5.
    const auto dup = read(R"({"pollInterval":5,"pollInterval":10})");
    ASSERT_TRUE(dup.ok()) << dup.error();
    EXPECT_EQ(dup->pollInterval, 10u);

    const auto null = read("null");
    ASSERT_FALSE(null.ok());
    EXPECT_EQ(null.error(), "invalid type: null, expected struct Settings");
    const auto quoted = read(R"({"pollInterval":"5"})");
    ASSERT_FALSE(quoted.ok());
    EXPECT_EQ(quoted.error(), "invalid type: string \"5\", expected u64");
}

// The text is compared whole because order is part of the form: the generic JSON value sorts its
// keys, which would put agreementAccepted first.
TEST(SettingsWriting, EightKeysInDeclarationOrder) {
    EXPECT_EQ(serialize_settings(default_settings()).dump(),
              R"({"pollInterval":5,"logRetentionDays":30,"autoOpenWindow":true,"humanReminder":true,)"
              R"("timeoutMinutes":10,"agreementAccepted":false,"browserProfileDir":"data/browser-profiles",)"
              R"("artifactsDir":"artifacts"})");
    // Interval 7, retention 1 and timeout 0 are values the save command refuses, yet they survive
    // the round trip: neither writing nor reading applies the ranges. The trailing blank, the
    // non-ASCII name and the empty text must come back unchanged too.
    const Settings s{7, 1, false, true, 0, true, "配置/目录 ", ""};
    const auto back = deserialize_settings(serialize_settings(s).dump());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace ambrel::testing
