// Shop and task browser windows with real scripts: a fake code root holding a recording
// stand-in for the worker script, the stand-alone scripts or the Node.js runtime.
#include "desktop/shop_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_settings.h"
#include "config/code_root.h"
#include "config/paths.h"
#include "config/shop_profile.h"
#include "core/clock.h"
#include "core/json/value.h"
#include "test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kData = AMBREL_SHOP_WINDOWS_TEST_DATA;

// A path's text in UTF-8, the form the scripts are given and report back.
std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The host's separator between the parts the client joins (the parts keep their own).
#ifdef _WIN32
constexpr std::string_view kSep = "\\";
#else
constexpr std::string_view kSep = "/";
#endif

// `root` and `parts` joined by the host's rule, as the client writes a profile text.
std::string joined(const fs::path& root, std::initializer_list<std::string_view> parts) {
    std::string out = utf8(root);
    for (const std::string_view part : parts) out.append(kSep).append(part);
    return out;
}

std::atomic<std::int64_t> g_now{1'700'000'000};
clock::TimePoint fake_now() { return clock::TimePoint(std::chrono::seconds(g_now.load())); }

class ShopWindows : public ::testing::Test {
protected:
    void SetUp() override {
        APP_DATA_DIR.reset_for_testing();
        APP_DATA_DIR.store(data_.path());
        CODE_ROOT.reset_for_testing();
        CODE_ROOT.store(code_.path());
        // Each test starts far from the previous test's launches.
        g_now += 1000;
    }
    void TearDown() override {
        APP_DATA_DIR.reset_for_testing();
        CODE_ROOT.reset_for_testing();
    }

    void install(const fs::path& from, const std::string& name) {
        fs::copy_file(from, code_ / name, fs::copy_options::overwrite_existing);
    }
    void with_worker_script() {
        install(kData / "record-script.mjs", "worker.mjs");
        with_runtime();
    }
    void with_standalone_scripts() {
        install(kData / "record-script.mjs", "open-shop-window.mjs");
        install(kData / "record-script.mjs", "close-shop-window.mjs");
        with_runtime();
    }
    // The Node.js runtime that runs the scripts: here the one on the program search path;
    // on Windows a stand-in in the code root, where the client looks first, that records
    // what it is given as record-script.mjs does.
    void with_runtime() {
#ifdef _WIN32
        install(AMBREL_FAKE_NODE, worker_names::kNodeExe);
#endif
    }
    // A runtime of the code root that records its own arguments.
    void with_fake_node() {
#ifdef _WIN32
        install(AMBREL_FAKE_NODE, worker_names::kNodeExe);
#else
        install(kData / "fake-node.sh", worker_names::kNodeExe);
#endif
    }

    std::vector<json> records() const {
        std::vector<json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    std::size_t runs() const { return records().size(); }

    void write_task(const std::string& id, const std::string& content) {
        fs::create_directories(data_ / "tasks" / "inbox");
        testing::write_file(data_ / "tasks" / "inbox" / (id + ".json"), content);
    }

    std::string shop_profile(std::string_view app, std::string_view seller) const {
        return profile_text(*shop_profile_dir(data_.path(), app, seller));
    }

    TempDir data_, code_, scratch_;
    fs::path record_ = scratch_ / "record.jsonl";
    ScopedEnv record_env_{"FAKE_SHOP_RECORD", utf8(record_)};
    ScopedEnv code_root_env_{"AMBREL_CODE_ROOT", std::nullopt};
    ScopedEnv exit_env_{"FAKE_SHOP_EXIT", std::nullopt};
    ScopedEnv stderr_env_{"FAKE_SHOP_STDERR_HEX", std::nullopt};
    clock::ScopedSource clock_{&fake_now};
};

TEST_F(ShopWindows, PlatformSelectsTheHomePageExactly) {
    with_worker_script();
    struct Case {
        const char* platform;
        const char* url;  // nullptr: refused
    };
    const Case cases[] = {
        {"taobao", build::kShopHomeTaobao},
        {"pdd", build::kShopHomePdd},
        {"pinduoduo", build::kShopHomePdd},
        {"douyin", build::kShopHomeDouyin},
        {"doudian", build::kShopHomeDouyin},
        {"Taobao", nullptr},
        {" taobao", nullptr},
        {"taobao ", nullptr},
        {"", nullptr},
        {"jd", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        g_now += 10;
        const std::size_t before = runs();
        const Status s = open_shop_window_blocking("taobao", "店铺", c.platform);
        if (!c.url) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), "暂不支持此平台窗口");
            // The platform is tested before the shop: an empty appId does not change the text.
            EXPECT_EQ(open_shop_window_blocking("", "", c.platform).error(), "暂不支持此平台窗口");
            EXPECT_EQ(runs(), before);
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.error();
        ASSERT_EQ(runs(), before + 1);
        EXPECT_EQ(records().back()["argv"].back(), c.url);
    }
    EXPECT_EQ(std::string_view(build::kShopHomeTaobao), "https://myseller.taobao.com/");
    EXPECT_EQ(std::string_view(build::kShopHomePdd), "https://mms.pinduoduo.com/");
    EXPECT_EQ(std::string_view(build::kShopHomeDouyin), "https://fxg.jinritemai.com/");
}

TEST_F(ShopWindows, ShopErrorsComeFromTheProfileDirectory) {
    with_worker_script();
    EXPECT_EQ(open_shop_window_blocking("", "店铺", "taobao").error(), "店铺信息不完整");
    EXPECT_EQ(open_shop_window_blocking("taobao", "", "taobao").error(), "店铺信息不完整");
    EXPECT_EQ(runs(), 0u);
    APP_DATA_DIR.reset_for_testing();
    EXPECT_EQ(open_shop_window_blocking("taobao", "店铺", "taobao").error(), "应用数据目录尚未初始化");
    EXPECT_EQ(open_task_window_blocking("t-1").error(), "应用数据目录尚未初始化");
}

TEST_F(ShopWindows, ScriptChoices) {
    const std::string root = utf8(code_.path());
    const std::string profile = shop_profile("taobao", "店:A/B");
    // The configured folder keeps its own separator; the shop's parts are joined on.
    EXPECT_EQ(profile, joined(data_.path(), {"data/browser-profiles", "taobao", "店%3AA%2FB"}));

    // 1: the worker script of the code root, with the code root's variable.
    with_worker_script();
    ASSERT_TRUE(open_shop_window_blocking("taobao", "店:A/B", "taobao").ok());
    ASSERT_TRUE(close_task_shop_window(data_.path(), "t-1").error() == "本机没有该任务的执行配置，无法关闭浏览器");
    // The task's folder as written in its file, joined onto the data directory.
    write_task("t-1", R"({"runtime":{"browserProfileDir":"data/browser-profiles/taobao/店%3AA%2FB"}})");
    const std::string task_profile = joined(data_.path(), {"data/browser-profiles/taobao/店%3AA%2FB"});
    ASSERT_TRUE(close_task_shop_window(data_.path(), "t-1").ok());
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], json({{"script", "worker.mjs"},
                          {"argv", {"shop-open", "--profile", profile, "--url", build::kShopHomeTaobao}},
                          {"cwd", root},
                          {"codeRoot", root}}));
    EXPECT_EQ(r[1], json({{"script", "worker.mjs"},
                          {"argv", {"shop-close", "--profile", task_profile}},
                          {"cwd", root},
                          {"codeRoot", root}}));

    // 2: without a worker script, the stand-alone opener and closer.
    fs::remove(code_ / "worker.mjs");
    with_standalone_scripts();
    g_now += 10;
    ASSERT_TRUE(open_shop_window_blocking("taobao", "店:A/B", "taobao").ok());
    ASSERT_TRUE(close_task_shop_window(data_.path(), "t-1").ok());
    r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2], json({{"script", "open-shop-window.mjs"},
                          {"argv", {"--profile", profile, "--url", build::kShopHomeTaobao}},
                          {"cwd", root},
                          {"codeRoot", root}}));
    EXPECT_EQ(r[3], json({{"script", "close-shop-window.mjs"},
                          {"argv", {"--profile", task_profile}},
                          {"cwd", root},
                          {"codeRoot", root}}));

    // 3: with neither, the development scripts through tsx in the development project
    // directory, and no code-root variable (the Node.js runtime is the code root's).
    fs::remove(code_ / "open-shop-window.mjs");
    fs::remove(code_ / "close-shop-window.mjs");
    with_fake_node();
    g_now += 10;
    ASSERT_TRUE(open_shop_window_blocking("taobao", "店:A/B", "taobao").ok());
    ASSERT_TRUE(close_task_shop_window(data_.path(), "t-1").ok());
    r = records();
    ASSERT_EQ(r.size(), 6u);
    const std::string dev = utf8(fs::canonical(dev_project_root()));
    EXPECT_EQ(r[4], json({{"script", "node"},
                          {"argv",
                           {"--import", "tsx", "scripts/open-shop-window.mts", "--profile", profile, "--url",
                            build::kShopHomeTaobao}},
                          {"cwd", dev},
                          {"codeRoot", nullptr}}));
    EXPECT_EQ(r[5], json({{"script", "node"},
                          {"argv", {"--import", "tsx", "scripts/close-shop-window.mts", "--profile", task_profile}},
                          {"cwd", dev},
                          {"codeRoot", nullptr}}));
}

TEST_F(ShopWindows, ALaunchWithinOneSecondOfTheSameProfileStartsNothing) {
    with_worker_script();
    const auto open = [](const char* seller) { return open_shop_window_blocking("taobao", seller, "taobao"); };
    const std::int64_t t = g_now;

    ASSERT_TRUE(open("A").ok());
    ASSERT_TRUE(open("A").ok());  // the same second
    EXPECT_EQ(runs(), 1u);
    g_now = t + 1;
    ASSERT_TRUE(open("A").ok());  // one second later: still the same launch
    EXPECT_EQ(runs(), 1u);
    g_now = t + 2;
    ASSERT_TRUE(open("A").ok());  // two seconds after the recorded launch
    EXPECT_EQ(runs(), 2u);
    g_now = t + 3;  // a skipped call leaves the record: every second call runs
    ASSERT_TRUE(open("A").ok());
    g_now = t + 4;
    ASSERT_TRUE(open("A").ok());
    EXPECT_EQ(runs(), 3u);

    // A, B, A in the same second: every launch replaced the record, so all three run.
    g_now = t + 100;
    ASSERT_TRUE(open("A").ok());
    ASSERT_TRUE(open("B").ok());
    ASSERT_TRUE(open("A").ok());
    EXPECT_EQ(runs(), 6u);

    // A clock that went back counts as no time passed.
    g_now = t + 50;
    ASSERT_TRUE(open("A").ok());
    EXPECT_EQ(runs(), 6u);

    // A task window of the same profile text right after the shop's window (its folder
    // written with the separators the shop's parts were joined with).
    const std::string same = "data/browser-profiles" + std::string(kSep) + "taobao" + std::string(kSep) + "A";
    write_task("t-1", json({{"runtime", {{"browserProfileDir", same}}}}).dump());
    ASSERT_TRUE(open_task_window_blocking("t-1").ok());
    EXPECT_EQ(runs(), 6u);
    // The same directory written differently is another profile.
    write_task("t-2", R"({"runtime":{"browserProfileDir":"data//browser-profiles/taobao/A"}})");
    ASSERT_TRUE(open_task_window_blocking("t-2").ok());
    ASSERT_EQ(runs(), 7u);
    EXPECT_EQ(records().back()["argv"],
              json({"shop-open", "--profile", joined(data_.path(), {"data//browser-profiles/taobao/A"})}));
}

TEST_F(ShopWindows, TwoLaunchesAtOnceRunOneScript) {
    with_worker_script();
    ScopedEnv slow("FAKE_SHOP_SLEEP_MS", "500");
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&] { ok += open_shop_window_blocking("taobao", "同时", "taobao").ok(); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(runs(), 1u);
}

TEST_F(ShopWindows, AFailingScriptAnswersItsErrorOutputAndStillCountsAsTheLaunch) {
    with_worker_script();
    {
        ScopedEnv code("FAKE_SHOP_EXIT", "1");
        ScopedEnv text("FAKE_SHOP_STDERR_HEX",
                       "e6b58fe8a788e599a8e590afe58aa8e5a4b1e8b4a50a20");  // "浏览器启动失败\n "
        const Status s = open_shop_window_blocking("taobao", "A", "taobao");
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "浏览器启动失败\n ");
    }
    ASSERT_TRUE(open_shop_window_blocking("taobao", "A", "taobao").ok());  // retried within the window
    EXPECT_EQ(runs(), 1u);

    {
        ScopedEnv code("FAKE_SHOP_EXIT", "2");
        const Status s = open_shop_window_blocking("taobao", "B", "taobao");
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "");
    }
    {
        ScopedEnv code("FAKE_SHOP_EXIT", "3");
        ScopedEnv text("FAKE_SHOP_STDERR_HEX", "61ff62");
        EXPECT_EQ(open_shop_window_blocking("taobao", "C", "taobao").error(),
                  "a\xEF\xBF\xBD"
                  "b");
    }
    {
        // The closer runs every time and fails the same way.
        write_task("t-1", R"({"runtime":{"browserProfileDir":"profiles/x"}})");
        ScopedEnv code("FAKE_SHOP_EXIT", "4");
        ScopedEnv text("FAKE_SHOP_STDERR_HEX", "636c6f7365");
        EXPECT_EQ(close_task_shop_window(data_.path(), "t-1").error(), "close");
        EXPECT_EQ(close_task_shop_window(data_.path(), "t-1").error(), "close");
    }
    EXPECT_EQ(runs(), 5u);
}

TEST_F(ShopWindows, TaskWindowReadsTheTasksProfileDirectory) {
    with_worker_script();
    for (const char* bad : {"", "t.1", "t/1", "../t", "任务"}) {
        EXPECT_EQ(open_task_window_blocking(bad).error(), "无效的任务编号") << bad;
    }
    EXPECT_EQ(open_task_window_blocking("never-claimed").error(), "本机尚未领取该任务，没有对应的执行窗口");

    struct Case {
        const char* content;
        std::string error;
    };
    const std::string not_json = "{\"runtime\": ";
    const Case cases[] = {
        {"{\"runtime\":{\"browserProfileDir\":7}}", "任务没有浏览器配置目录"},
        {"{\"runtime\":{}}", "任务没有浏览器配置目录"},
        {"{\"runtime\":[\"data\"]}", "任务没有浏览器配置目录"},
        {"[]", "任务没有浏览器配置目录"},
        {"{\"runtime\":{\"browserProfileDir\":\" \\u3000\"}}", "目录不能为空"},
        {"{\"runtime\":{\"browserProfileDir\":\"a/../b\"}}", "目录中不能包含 .."},
        {not_json.c_str(), ambrel::json::parse_value(not_json).error()},
    };
    for (const Case& c : cases) {
        write_task("t-1", c.content);
        EXPECT_EQ(open_task_window_blocking("t-1").error(), c.error) << c.content;
        EXPECT_EQ(close_task_shop_window(data_.path(), "t-1").error(), c.error) << c.content;
    }
    EXPECT_EQ(runs(), 0u);

    // An absolute directory is taken as it is.
#ifdef _WIN32
    const std::string absolute = "C:\\abs\\profile dir";
#else
    const std::string absolute = "/abs/profile dir";
#endif
    write_task("t-1", json({{"runtime", {{"browserProfileDir", absolute}}}}).dump());
    ASSERT_TRUE(open_task_window_blocking("t-1").ok());
    EXPECT_EQ(records().back()["argv"], json({"shop-open", "--profile", absolute}));
}

TEST_F(ShopWindows, AMissingNodeRuntimeGivesTheSystemsText) {
    with_worker_script();
    fs::remove(code_ / worker_names::kNodeExe);  // no runtime in the code root either
    TempDir empty_path;
    ScopedEnv path("PATH", empty_path.path().string());
    EXPECT_TRUE(testing::is_system_error(open_shop_window_blocking("taobao", "A", "taobao").error(), "", "No such file or directory"));
    write_task("t-1", R"({"runtime":{"browserProfileDir":"profiles/x"}})");
    EXPECT_TRUE(testing::is_system_error(close_task_shop_window(data_.path(), "t-1").error(), "", "No such file or directory"));
}

}  // namespace
}  // namespace ambrel
