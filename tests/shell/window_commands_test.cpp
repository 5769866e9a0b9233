// The window commands against recording stand-ins of the shell's handles: which
// window request each action makes, and what is refused before any request is made.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/invoke.h"
#include "tasks/task_state.h"

namespace ambrel {
namespace {

class FakeWindow : public WindowHandle {
public:
    std::string label() const override { return "main"; }
    Status close() override { return act("close"); }
    Status minimize() override { return act("minimize"); }
    Status maximize() override { return act("maximize"); }
    Status unmaximize() override { return act("unmaximize"); }
    Result<bool> is_maximized() const override {
        if (refuse) return err_text("the shell refused");
        return maximized;
    }
    Status request_user_attention() override { return act("attention"); }

    // A refused request returns before it is recorded, so `requests` holds accepted ones only.
    Status act(const std::string& what) {
        if (refuse) return err_text("the shell refused");
        requests.push_back(what);
        return {};
    }
    bool maximized = false;
    bool refuse = false;
    std::vector<std::string> requests;
};

class FakeApp : public AppHandle {
public:
    // A label other than "main" gives null, and so does "main" once a test has reset the pointer.
    std::shared_ptr<WindowHandle> window(std::string_view label) override {
        return label == "main" ? main : nullptr;
    }
    // Only records the code, so the test process goes on and can check it.
    void exit(int code) override { exits.push_back(code); }
    std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
    std::vector<int> exits;
};

class WindowCommands : public ::testing::Test {
protected:
    // The flag is global and outlives the fixture; left set, it would make a later test's close or
    // decline be refused.
    void TearDown() override { TASK_RUNNING = false; }
    // `args` must be valid JSON text, since the parse result is unwrapped unchecked. The window
    // passed as the caller is whatever `app->main` holds at that moment, null included.
    Reply call(const std::string& name, const std::string& args = "{}") {
        return invoke_command(client_commands(), name, Payload::parse(args).value(), app, app->main);
    }
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

TEST_F(WindowCommands, EachActionMakesItsRequest) {
    struct Case {
        const char* action;
        bool maximized;
        const char* request;
    };
    // "maximize" appears twice because the window's current state picks the request: a maximized
    // window gets "unmaximize".
    const Case cases[] = {{"close", false, "close"},
                          {"minimize", false, "minimize"},
                          {"maximize", false, "maximize"},
                          {"maximize", true, "unmaximize"}};
    for (const auto& c : cases) {
        // One window serves all the cases. Without clearing, the second would compare {"close",
        // "minimize"} with {"minimize"}.
        app->main->requests.clear();
        app->main->maximized = c.maximized;
        const auto r = call("control_window", std::string(R"({"action":")") + c.action + "\"}");
        ASSERT_TRUE(r.ok()) << c.action << ": " << r.error();
        EXPECT_EQ(*r, "null");
        EXPECT_EQ(app->main->requests, std::vector<std::string>{c.request}) << c.action;
    }
}

TEST_F(WindowCommands, RefusalsTouchNothing) {
    TASK_RUNNING = true;
    EXPECT_EQ(call("control_window", R"({"action":"close"})").error(), "任务仍在运行，请先停止任务或最小化窗口");
    EXPECT_EQ(call("decline_usage_agreement").error(), "任务正在运行，无法退出");
    // Minimize passes while a task runs, and is the single request the final check expects.
    EXPECT_TRUE(call("control_window", R"({"action":"minimize"})").ok());
    TASK_RUNNING = false;
    // Action names are matched by exact case, so "Close" is refused although "close" is known.
    for (const char* action : {"Close", "MINIMIZE", "restore", ""})
        EXPECT_EQ(call("control_window", std::string(R"({"action":")") + action + "\"}").error(), "无效的窗口操作");
    EXPECT_EQ(call("control_window", R"({"action":1})").error(),
              "invalid args `action` for command `control_window`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(app->main->requests, std::vector<std::string>{"minimize"});
    EXPECT_TRUE(app->exits.empty());
}

TEST_F(WindowCommands, TheShellsRefusalIsTheAnswer) {
    app->main->refuse = true;
    // The state query and the request refuse with the same text, so the answer is the same
    // whichever fails.
    EXPECT_EQ(call("control_window", R"({"action":"maximize"})").error(), "the shell refused");
    EXPECT_EQ(call("control_window", R"({"action":"close"})").error(), "the shell refused");
    EXPECT_EQ(call("request_attention").error(), "the shell refused");
}

TEST_F(WindowCommands, AttentionGoesToWindowMainOfTheApplication) {
    EXPECT_EQ(*call("request_attention"), "null");
    EXPECT_EQ(app->main->requests, std::vector<std::string>{"attention"});
    // This empties both the caller that `call` passes and the lookup of "main"; the command
    // answers with an error.
    app->main = nullptr;
    EXPECT_EQ(call("request_attention").error(), "窗口不存在");
}

TEST_F(WindowCommands, DeclineAsksForExitZero) {
    EXPECT_EQ(*call("decline_usage_agreement"), "null");
    EXPECT_EQ(app->exits, std::vector<int>{0});
}

}  // namespace
}  // namespace ambrel
