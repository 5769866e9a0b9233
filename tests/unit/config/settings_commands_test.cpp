// The bodies of the settings commands, called directly: the order of the save's checks,
// the allowed values, and the directories the save creates.
#include "app/commands_settings.h"

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace ambrel::testing {
namespace {

class SaveSettingsBody : public ConfigFixture {};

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

    s.pollInterval = 60;
    r = save_client_settings(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "应用数据目录尚未初始化");
    EXPECT_FALSE(accept_usage_agreement().ok());
    EXPECT_EQ(get_client_settings().error(), "应用数据目录尚未初始化");
}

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
            EXPECT_EQ(*load_client_settings(root()), s);
        }
    }
}

}  // namespace
}  // namespace ambrel::testing
