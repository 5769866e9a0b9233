// The two window commands through the headless command runner, as the page calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "process.h"
#include "test_support.h"

namespace ambrel::testing {
namespace {

const fs::path kData = AMBREL_SHOP_WINDOWS_TEST_DATA;

std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

TEST(ShopWindowCommands, OpenTwiceWithinASecondStartsOneScript) {
    TempDir data, code, scratch;
    fs::copy_file(kData / "record-script.mjs", code / "worker.mjs");
#ifdef _WIN32
    // Node.js is not to be counted on here: a stand-in in the code root, where the client
    // looks for its runtime first, records the run as the script would.
    fs::copy_file(AMBREL_FAKE_NODE, code / "node.exe");
#endif
    const fs::path record = scratch / "record.jsonl";
    const auto r = run_process({AMBREL_INVOKE, "--data-dir", utf8(data.path()), "--lines"},
                               R"(open_shop_window {"appId":"taobao","sellerNick":"店","platform":"taobao"}
open_shop_window {"appId":"taobao","sellerNick":"店","platform":"taobao"}
open_shop_window {"appId":"taobao","sellerNick":"店"}
open_shop_window {"appId":"taobao","sellerNick":"店","platform":"tmall"}
open_task_window {"taskId":"t.1"}
open_task_window {"taskId":"t-1"}
)",
                               {{"AMBREL_CODE_ROOT", utf8(code.path())}, {"FAKE_SHOP_RECORD", utf8(record)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 {\"ok\":null}\n"
              "2 {\"ok\":null}\n"
              "3 {\"err\":\"invalid args `platform` for command `open_shop_window`: command open_shop_window missing "
              "required key platform\"}\n"
              "4 {\"err\":\"暂不支持此平台窗口\"}\n"
              "5 {\"err\":\"无效的任务编号\"}\n"
              "6 {\"err\":\"本机尚未领取该任务，没有对应的执行窗口\"}\n");
    std::ifstream in(record);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace ambrel::testing
