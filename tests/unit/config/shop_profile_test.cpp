// Shop profile directories and the file-name-safe encoding they are built from.
#include "config/shop_profile.h"

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "core/text.h"
#include "platform/host_path.h"

namespace ambrel::testing {
namespace {

TEST(EncodePath, TwelveCharactersBecomePercentAndUpperCaseHex) {
    const std::pair<char32_t, const char*> escaped[] = {
        {U'\0', "%00"}, {U'"', "%22"}, {U'%', "%25"}, {U'*', "%2A"}, {U'.', "%2E"}, {U'/', "%2F"},
        {U':', "%3A"},  {U'<', "%3C"}, {U'>', "%3E"}, {U'?', "%3F"}, {U'\\', "%5C"}, {U'|', "%7C"},
    };
    for (const auto& [c, text] : escaped) EXPECT_EQ(encode_path_char(c), text) << static_cast<unsigned>(c);
    for (const char32_t c : {U'a', U'Z', U'0', U'-', U'_', U' ', U'\x01', U'\x7f', U'店', U'\u3000', U'😀'}) {
        std::string utf8;
        text::append_utf8(utf8, c);
        EXPECT_EQ(encode_path_char(c), utf8) << static_cast<unsigned>(c);
    }

    const std::pair<std::string, std::string> texts[] = {
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"%2E", "%252E"},  // one-to-one: the percent sign itself is escaped
        {"店铺:A/B", "店铺%3AA%2FB"},
        {"C:\\x|y?*<>\"", "C%3A%5Cx%7Cy%3F%2A%3C%3E%22"},
        {std::string("a\0b", 3), "a%00b"},
        {" -\t", " -\t"},
        {"", ""},
    };
    for (const auto& [in, out] : texts) EXPECT_EQ(encode_path_component(in), out) << in;
}

class ShopProfileDir : public ConfigFixture {};

TEST_F(ShopProfileDir, ConfiguredRootThenOneLevelPerShopKeyPart) {
    auto p = shop_profile_dir(root(), "taobao", "小店:A/B");
    ASSERT_TRUE(p.ok()) << p.error();
    // The default text joined as typed ("data/browser-profiles" keeps its slash), then
    // one level per part with the host's separator.
    EXPECT_EQ(p->native(), (root() / "data/browser-profiles" / "taobao" / u8"小店%3AA%2FB").native());

    // An absolute root elsewhere, given as UTF-8 text as the page sends it.
    TempDir elsewhere;
    const fs::path profiles = elsewhere / u8"配置 1";
    Settings s;
    s.browserProfileDir = host_path::display(profiles);
    ASSERT_TRUE(write_client_settings(root(), s).ok());
    p = shop_profile_dir(root(), "..", ".");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->native(), (profiles / "%2E%2E" / "%2E").native());
    EXPECT_FALSE(fs::exists(profiles));  // nothing is created
}

TEST_F(ShopProfileDir, Failures) {
    write_config("{broken");
    EXPECT_EQ(shop_profile_dir(root(), "", "nick").error(), "店铺信息不完整");  // before the file is read
    EXPECT_EQ(shop_profile_dir(root(), "taobao", "").error(), "店铺信息不完整");
    EXPECT_EQ(shop_profile_dir(root(), "taobao", "nick").error().rfind("解析 client-config 失败: ", 0), 0u);
    // White space is content: the check passes and the broken file is reached.
    EXPECT_EQ(shop_profile_dir(root(), " ", " ").error().rfind("解析 client-config 失败: ", 0), 0u);

    const std::pair<const char*, const char*> dirs[] = {{"  ", "目录不能为空"}, {"a/../b", "目录中不能包含 .."}};
    for (const auto& [dir_text, error] : dirs) {
        Settings s;
        s.browserProfileDir = dir_text;
        ASSERT_TRUE(save_client_config(root(), ClientConfig{1, s, {}}).ok());
        EXPECT_EQ(shop_profile_dir(root(), "taobao", "nick").error(), error);
    }
}

}  // namespace
}  // namespace ambrel::testing
