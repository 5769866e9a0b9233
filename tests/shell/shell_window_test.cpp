// The real shell with the real embedded page in a real window (run under Xvfb with a
// window manager, see CMakeLists.txt), driven through JavaScript evaluated in the page.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "core/json/value.h"
#include "fake_platform.h"
#include "process.h"
#include "shell/startup.h"
#include "tasks/task_state.h"
#include "test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

// One data directory for the whole program: the application data directory is set
// once per process. Nothing touches the user's real one.
class DataHome : public ::testing::Environment {
public:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "home");
        setenv("XDG_DATA_HOME", (dir.path() / "data-home").c_str(), 1);
        setenv("HOME", (dir.path() / "home").c_str(), 1);
        setenv("AMBREL_CODE_ROOT", dir.path().c_str(), 1);
    }
    TempDir dir;
};
DataHome* const data_home = dynamic_cast<DataHome*>(::testing::AddGlobalTestEnvironment(new DataHome));

class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        TASK_RUNNING = false;
        auto ctx = build_context_on_thread();
        ASSERT_TRUE(ctx.ok()) << ctx.error();
        adjust(*ctx);
        auto app = builder().build(std::move(*ctx));
        ASSERT_TRUE(app.ok()) << app.error();
        app_ = *app;
        ASSERT_TRUE(app_->wait_for_page(20s));
        // The data directory is new: the page first asks for the usage agreement, which is
        // accepted as an operator does (once: the directory is the whole program's). A
        // dispatcher without the client's commands leaves the page at the agreement, with
        // the refusal of its settings shown.
        ASSERT_TRUE(until([&] {
            const std::string state = js(R"(
                if (!document.body.classList.contains('startup-locked')) return 'unlocked';
                const view = document.getElementById('startupAgreement');
                if (!view) return 'loading';
                if (!view.querySelector('.inline-error').hidden) return 'refused';
                const accept = document.getElementById('acceptAgreement');
                if (!accept.disabled) accept.click();
                return 'accepting')");
            return state == "\"unlocked\"" || state == "\"refused\"";
        }));
    }
    void TearDown() override {
        TASK_RUNNING = false;
        app_.reset();
    }
    virtual shell::Builder builder() { return make_builder(); }
    virtual void adjust(shell::Context&) {}

    // The JSON text of what `body` returns, or "ERROR: " and the exception.
    std::string js(const std::string& body) {
        auto r = app_->evaluate(body);
        return r ? *r : "ERROR: " + r.error();
    }

    // One call through the page's own bridge: {"ok":VALUE} or {"err":TEXT}.
    json call(const std::string& cmd, const json& args = json::object()) {
        const std::string text = js("try { return {ok: await window.__AMBREL_SHELL__.core.invoke(" + json(cmd).dump() +
                                    ", " + args.dump() + ")}; } catch (e) { return {err: e}; }");
        auto v = json::parse(text, nullptr, false);
        return v.is_discarded() ? json{{"raw", text}} : v;
    }
    json ok(const std::string& cmd, const json& args = json::object()) {
        json r = call(cmd, args);
        EXPECT_TRUE(r.contains("ok")) << cmd << " -> " << r.dump();
        return r.value("ok", json());
    }
    std::string error_of(const std::string& cmd, const json& args = json::object()) {
        json r = call(cmd, args);
        return r.contains("err") ? r["err"].get<std::string>() : "(answered " + r.dump() + ")";
    }
    json window(const std::string& query) { return ok("plugin:window|" + query); }
    // A call that ends the application: the page may be gone before the answer
    // reaches it, but no call may answer an error.
    void call_that_ends(const std::string& cmd, const json& args = json::object()) {
        json r = call(cmd, args);
        const bool page_gone = r.contains("raw") && r["raw"].get<std::string>().starts_with("ERROR: ");
        const bool answered_null = r == json{{"ok", nullptr}};
        EXPECT_TRUE(answered_null || page_gone) << cmd << " -> " << r.dump();
    }

    // Polls `pred` while the main loop runs.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            app_->iterate_until([] { return false; }, 30ms);
        }
        return pred();
    }
    void settle(std::chrono::milliseconds d) { app_->iterate_until([] { return false; }, d); }
    bool ended(int code) {
        return until([&] { return app_->exit_code() == code; });
    }

    const json normal_size = {{"width", 1440}, {"height", 1000}};
    std::shared_ptr<shell::App> app_;
};

TEST_F(Shell, TheWindowOpensFramelessAtItsSizeWithItsTitle) {
    EXPECT_EQ(window("inner_size"), normal_size);
    EXPECT_EQ(window("is_decorated"), false);
    EXPECT_EQ(window("title"), "安布瑞尔");
    EXPECT_EQ(window("is_resizable"), true);
    EXPECT_EQ(window("is_maximized"), false);
    EXPECT_EQ(window("is_visible"), true);
    EXPECT_EQ(ok("plugin:app|version"), app_->context().config.version);
    EXPECT_EQ(ok("plugin:app|name"), "安布瑞尔");
    EXPECT_EQ(ok("plugin:app|identifier"), "com.qm.ambrel");
}

TEST_F(Shell, TheWindowShrinksToItsMinimumAndNoFurther) {
    ASSERT_TRUE(app_->resize({600, 400}).ok());
    EXPECT_TRUE(until([&] { return window("inner_size") == json{{"width", 1000}, {"height", 720}}; }))
        << window("inner_size");
    ASSERT_TRUE(app_->resize({1100, 800}).ok());
    EXPECT_TRUE(until([&] { return window("inner_size") == json{{"width", 1100}, {"height", 800}}; }));
}

TEST_F(Shell, MaximizeTwiceReturnsToTheNormalSize) {
    EXPECT_EQ(ok("control_window", {{"action", "maximize"}}), nullptr);
    ASSERT_TRUE(until([&] { return window("is_maximized") == true; }));
    // No maximum size: the window takes the screen (the new size may follow the state).
    EXPECT_TRUE(until([&] { return window("inner_size")["width"].get<int>() > 1440; })) << window("inner_size");
    EXPECT_EQ(ok("control_window", {{"action", "maximize"}}), nullptr);
    ASSERT_TRUE(until([&] { return window("is_maximized") == false; }));
    EXPECT_TRUE(until([&] { return window("inner_size") == normal_size; })) << window("inner_size");
}

TEST_F(Shell, ControlWindowRefusesWhatItDoesNotKnow) {
    EXPECT_EQ(error_of("control_window", {{"action", "Close"}}), "无效的窗口操作");
    EXPECT_EQ(error_of("control_window", {{"action", ""}}), "无效的窗口操作");
    EXPECT_EQ(error_of("control_window"),
              "invalid args `action` for command `control_window`: command control_window missing required key action");
    settle(200ms);
    EXPECT_EQ(window("is_visible"), true);
    EXPECT_EQ(window("is_minimized"), false);
}

TEST_F(Shell, CloseIsRefusedWhileATaskRunsButMinimizeIsNot) {
    TASK_RUNNING = true;
    EXPECT_EQ(error_of("control_window", {{"action", "close"}}), "任务仍在运行，请先停止任务或最小化窗口");
    settle(300ms);
    EXPECT_FALSE(app_->exit_code().has_value());
    EXPECT_EQ(window("is_visible"), true);

    EXPECT_EQ(ok("control_window", {{"action", "minimize"}}), nullptr);
    EXPECT_TRUE(until([&] { return window("is_minimized") == true; }));
}

TEST_F(Shell, CloseWithoutATaskEndsTheApplication) {
    call_that_ends("control_window", {{"action", "close"}});
    EXPECT_TRUE(ended(0));
    EXPECT_EQ(app_->window("main"), nullptr);
}

TEST_F(Shell, DeclineIsRefusedWhileATaskRunsAndOtherwiseExitsWithZero) {
    TASK_RUNNING = true;
    EXPECT_EQ(error_of("decline_usage_agreement"), "任务正在运行，无法退出");
    settle(200ms);
    EXPECT_FALSE(app_->exit_code().has_value());
    TASK_RUNNING = false;
    call_that_ends("decline_usage_agreement");
    EXPECT_TRUE(ended(0));
}

TEST_F(Shell, TheProcessPluginsExitPassesTheTaskGuard) {
    TASK_RUNNING = true;
    call_that_ends("plugin:process|exit", {{"code", 3}});
    EXPECT_TRUE(ended(3));
}

TEST_F(Shell, RequestAttentionAnswersNull) { EXPECT_EQ(ok("request_attention"), nullptr); }

TEST_F(Shell, OwnCommandsAreMatchedExactly) {
    EXPECT_EQ(error_of("no_such_command"), "Command no_such_command not found");
    EXPECT_EQ(error_of("Control_window", {{"action", "minimize"}}), "Command Control_window not found");
    // A binary body reaches the command as such.
    EXPECT_EQ(js("try { await window.__AMBREL_SHELL__.core.invoke('control_window', new Uint8Array([1])); }"
                 " catch (e) { return e; }"),
              json("invalid args `action` for command `control_window`: command control_window expected a value for "
                   "key action but the IPC call used a bytes payload")
                  .dump());
}

TEST_F(Shell, PluginCommandsAreCheckedAgainstThePermissionSet) {
    for (const char* setter : {"close", "minimize", "maximize", "toggle_maximize", "request_user_attention", "set_size"}) {
        const std::string key = std::string("plugin:window|") + setter;
        EXPECT_EQ(error_of(key), key + " not allowed: no permission grants it to window \"main\"");
    }
    EXPECT_EQ(error_of("plugin:window|fly"), "Command plugin:window|fly not found");
    EXPECT_EQ(error_of("plugin:nope|version"), "Command plugin:nope|version not found");
    EXPECT_EQ(error_of("plugin:menu|new"), "plugin:menu|new is not available in this shell");
    EXPECT_EQ(ok("plugin:path|join", {{"paths", {"/a", "b", "../c"}}}), "/a/c");
    EXPECT_EQ(ok("plugin:window|get_all_windows"), json::array({"main"}));
    EXPECT_EQ(error_of("plugin:window|is_maximized", {{"label", "other"}}), "window other not found");
    // Nothing above touched the window.
    settle(200ms);
    EXPECT_EQ(window("is_maximized"), false);
    EXPECT_EQ(window("is_minimized"), false);
    EXPECT_FALSE(app_->exit_code().has_value());
}

// Every window command the page holds is one the shell offers; those that only read
// state leave the window as it was.
TEST_F(Shell, EveryGrantedWindowCommandIsOffered) {
    int offered = 0;
    for (const auto& key : app_->context().authority->allowed_keys()) {
        if (!key.starts_with("plugin:window|") || key == "plugin:window|internal_toggle_maximize") continue;
        const json r = call(key);
        ASSERT_FALSE(r.contains("raw")) << key << " -> " << r.dump();
        if (r.contains("err")) {
            EXPECT_EQ(r["err"].get<std::string>().find("is not available"), std::string::npos) << key;
        }
        ++offered;
    }
    EXPECT_EQ(offered, 28);
    EXPECT_EQ(window("inner_position"), window("outer_position"));  // no frame
    EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}), window("primary_monitor"));
    settle(200ms);
    EXPECT_EQ(window("is_maximized"), false);
    EXPECT_EQ(window("is_minimized"), false);
    EXPECT_EQ(window("inner_size"), normal_size);
}

TEST_F(Shell, PagesAreServedWithThePolicyAndTheFallbacks) {
    const auto& ctx = app_->context();
    const std::string policy = shell::content_security_policy(ctx.config.csp, ctx.assets->global_hashes());
    EXPECT_EQ(js("return (await fetch('/index.html')).headers.get('Content-Security-Policy')"), json(policy).dump());
    EXPECT_EQ(js("const t = await (await fetch('/nope')).text(); return t.includes('<title>塔里欧</title>')"), "true");
    EXPECT_EQ(js("const r = await fetch('/styles.css'); return [r.headers.get('Content-Type'), "
                 "(await r.text()).startsWith(':root')]"),
              R"(["text/css",true])");
    EXPECT_EQ(js("return (await fetch('/main.js')).headers.get('Content-Security-Policy')"), "null");
    // The policy holds: an inline script added by the page does not run.
    EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                 "document.body.append(s); await new Promise(r => setTimeout(r, 50)); return window.__inline === undefined"),
              "true");
}

TEST_F(Shell, ThePageCannotLeaveItsOrigin) {
    js("location.href = 'http://127.0.0.1:9/'; return 0");
    settle(300ms);
    EXPECT_EQ(js("return location.origin + location.pathname"), "\"ambrel://localhost/index.html\"");
    EXPECT_EQ(js("return window.open('http://127.0.0.1:9/') === null"), "true");
    EXPECT_EQ(ok("request_attention"), nullptr);
}

TEST_F(Shell, TheFrameIsDrawnAndDriven) {
    EXPECT_EQ(js("return [...document.querySelectorAll('[data-icon]')].every(e => "
                 "e.querySelectorAll('svg.icon').length === 1 && e.querySelector('path, rect, circle'))"),
              "true");
    EXPECT_EQ(js("return ['tasksPage', 'shopsPage', 'settingsPage'].map(id => document.getElementById(id).hidden)"),
              "[false,true,true]");
    js("document.querySelector('[data-page=settings]').click(); return 0");
    EXPECT_EQ(js("return ['tasksPage', 'shopsPage', 'settingsPage'].map(id => document.getElementById(id).hidden)"),
              "[true,true,false]");
    EXPECT_EQ(js("return document.querySelector('.nav-item.active').dataset.page"), "\"settings\"");
    const std::string version = app_->context().config.version;
    EXPECT_TRUE(until([&] {
        return js("return document.getElementById('versionLabel').textContent.endsWith(' v" + version + "')") == "true";
    }));

    js("document.querySelector('[data-window=maximize]').click(); return 0");
    EXPECT_TRUE(until([&] { return window("is_maximized") == true; }));
}

TEST_F(Shell, DoubleClickOnTheTitleBarTogglesMaximize) {
    EXPECT_EQ(js("return document.querySelector('.titlebar').hasAttribute('data-ambrel-drag-region')"), "true");
    const std::string dbl = "const t = document.querySelector('.connection');"
                            "t.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, detail: 2}));"
                            "return 0";
    js(dbl);
    EXPECT_TRUE(until([&] { return window("is_maximized") == true; }));
    js(dbl);
    EXPECT_TRUE(until([&] { return window("is_maximized") == false; }));
    // The window buttons in the bar are not part of the region.
    js("document.querySelector('[data-window=minimize] svg').dispatchEvent("
       "new MouseEvent('mousedown', {bubbles: true, button: 0, detail: 2})); return 0");
    settle(300ms);
    EXPECT_EQ(window("is_maximized"), false);
}

// A real pointer on the X display: press on the title bar and drag, then double-click.
TEST_F(Shell, ThePointerDragsTheWindowByItsTitleBar) {
    const json start = window("outer_position");
    const int x = start["x"].get<int>() + 700, y = start["y"].get<int>() + 25;
    const auto pointer = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        // Written by the pointer's thread, polled by the main loop here.
        std::atomic<bool> done{false};
        std::thread t([&] {
            testing::run_process(args, "", {}, 20s);
            done = true;
        });
        EXPECT_TRUE(until([&] { return done.load(); }, 30s));
        t.join();
    };
    pointer({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "sleep", "0.4", "mousemove",
             std::to_string(x + 60), std::to_string(y + 30), "sleep", "0.2", "mousemove", std::to_string(x + 200),
             std::to_string(y + 100), "sleep", "0.4", "mouseup", "1"});
    EXPECT_TRUE(until([&] { return window("outer_position") == json{{"x", start["x"].get<int>() + 200},
                                                                     {"y", start["y"].get<int>() + 100}}; }))
        << start << " -> " << window("outer_position");
    EXPECT_EQ(window("inner_size"), normal_size);

    pointer({"mousemove", std::to_string(x + 200), std::to_string(y + 100), "click", "--repeat", "2", "--delay", "80",
             "1"});
    EXPECT_TRUE(until([&] { return window("is_maximized") == true; }));
}

TEST_F(Shell, EventsReachTheirListeners) {
    EXPECT_EQ(js("const got = new Promise(r => window.__AMBREL_SHELL__.event.listen('ping', e => r(e.payload)));"
                 "await new Promise(r => setTimeout(r, 0));"
                 "await window.__AMBREL_SHELL__.event.emit('ping', {n: 7}); return await got"),
              R"({"n":7})");
    EXPECT_EQ(error_of("plugin:event|emit", {{"event", "bad name"}}),
              "invalid event name: only letters, digits, '-', '/', ':' and '_' are allowed");
}

// The updater plugin with the manifest's endpoint moved to a platform on loopback.
class ShellWithUpdateEndpoint : public Shell {
protected:
    void adjust(shell::Context& ctx) override {
        ctx.config.plugins["updater"]["endpoints"] = json::array({platform.base_url() + "/updates"});
    }
    testing::FakePlatform platform;
};

TEST_F(ShellWithUpdateEndpoint, UpdaterCommandsAskTheManifestsEndpointOffTheMainLoop) {
    platform.on("GET", "/updates", testing::Reply::json(204, ""));
    EXPECT_EQ(ok("plugin:updater|check"), json(nullptr));
    EXPECT_EQ(error_of("plugin:updater|download"), "no update is available");
    EXPECT_EQ(error_of("plugin:updater|install"), "no update has been downloaded");

    // The offered release is answered; its package, whose signature is not the build's
    // key's, is refused at download and nothing is kept for install.
    platform.on("GET", "/updates",
                testing::Reply::json(200, R"({"version":"9.9.9","notes":"新","pub_date":"2026-12-01T00:00:00Z",)"
                                          R"("platforms":{"linux-x86_64":{"url":")" + platform.base_url() +
                                          R"(/pkg","signature":"bm90IGEgc2lnbmF0dXJl"}}})"));
    platform.on("GET", "/pkg", testing::Reply::json(200, "package"));
    EXPECT_EQ(ok("plugin:updater|check"),
              json({{"version", "9.9.9"}, {"currentVersion", "0.0.2"}, {"notes", "新"}, {"pubDate", "2026-12-01T00:00:00Z"}}));
    EXPECT_EQ(error_of("plugin:updater|download"), "the update signature is malformed");
    EXPECT_EQ(error_of("plugin:updater|install"), "no update has been downloaded");
    EXPECT_TRUE(platform.requests("GET", "/pkg").empty());  // refused before anything was fetched
}

// Commands that answer from the blocking pool, long after the call was taken.
class ShellWithSlowCommands : public Shell {
protected:
    shell::Builder builder() override {
        auto b = make_builder();
        b.invoke_handler([this](CommandMessage msg) { return dispatch_command(table, std::move(msg)); });
        return b;
    }
    static Result<Answer> slow_echo(const Args& args, const CallContext&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 10 * (args.u32("n") % 3)));
        if (args.u32("n") == 3) return err_text("三 failed");
        return Answer(args.u32("n"));
    }
    const std::vector<Command> table = {{"slow_echo", RunMode::AsyncBlocking, {{"n", ArgKind::U32}}, slow_echo}};
};

TEST_F(ShellWithSlowCommands, AsynchronousAnswersReachTheirOwnCalls) {
    EXPECT_EQ(js("const invoke = window.__AMBREL_SHELL__.core.invoke;"
                 "return await Promise.all([0, 1, 2, 3, 4, 5].map(n => invoke('slow_echo', {n}).catch(e => e)))"),
              R"([0,1,2,"三 failed",4,5])");
    EXPECT_EQ(error_of("slow_echo", {{"n", -1}}).rfind("invalid args `n` for command `slow_echo`: ", 0), 0u);
    EXPECT_EQ(error_of("control_window"), "Command control_window not found");
}

// A call may outlive everything else that holds the application: when its command ends on
// the blocking pool, the application is still released on the main loop (its window and
// web view may be touched only there), not on the pool's thread.
TEST_F(ShellWithSlowCommands, AnApplicationLetGoDuringACallIsReleasedOnTheMainLoop) {
    js("const invoke = window.__AMBREL_SHELL__.core.invoke; [0, 1, 2].forEach(n => invoke('slow_echo', {n})); return 0");
    const std::weak_ptr<shell::App> weak = app_;
    app_.reset();
    ASSERT_FALSE(weak.expired()) << "the calls in flight hold the application";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(weak.expired());
}

// The class names of the style sheet, as the page's look fixes them.
TEST_F(Shell, TheStyleSheetHasTheClassFamilies) {
    const std::set<std::string> expected = {
        "primary", "outline", "danger", "link", "icon-button", "sidebar", "brand", "brand-mark", "nav-item", "active",
        "sidebar-foot", "mini-mark", "titlebar", "connection", "dot", "muted", "red", "orange", "blue",
        "window-actions", "page", "page-head", "subtitle", "actions", "task-controls", "control-line",
        "current-status", "help", "switch", "stats", "stat", "success", "failed", "toolbar", "spacer", "table-wrap",
        "task-table", "shop-table", "product", "thumb", "product-title", "platform", "platform-logo", "pdd", "douyin",
        "other", "large", "status-cell", "state-label", "state-desc", "state-dot", "row-actions", "expand", "open",
        "details", "detail-grid", "pagination", "selected", "total", "tone-blue", "tone-green", "tone-red",
        "tone-orange", "tone-purple", "tone-gray", "summary-grid", "summary-card", "current-shop", "source",
        "count-card", "round-icon", "badge", "warning", "error", "neutral", "search", "shop-filters", "notice", "warn",
        "info-icon", "settings-grid", "settings-card", "card-title", "setting-row", "path", "value", "log-action",
        "tile-icon", "green", "agreement", "agreement-body", "sync-note", "empty", "loading", "wide", "modal-head",
        "modal-footer", "form-field", "form-hint", "preview-card", "inline-error", "log-view", "toast",
        "startup-locked", "startup-agreement", "startup-terms", "icon"};
    ASSERT_EQ(expected.size(), 107u);
    const std::string text = js(R"(
        const names = new Set();
        const walk = rules => { for (const r of rules) {
            if (r.selectorText) for (const m of r.selectorText.matchAll(/\.([A-Za-z][\w-]*)/g)) names.add(m[1]);
            if (r.cssRules) walk(r.cssRules);
        } };
        for (const s of document.styleSheets) walk(s.cssRules);
        return [...names].sort())");
    const auto got = json::parse(text).get<std::set<std::string>>();
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "missing: " << json(missing).dump();
    EXPECT_TRUE(extra.empty()) << "not in the families: " << json(extra).dump();
}

TEST_F(Shell, TheLayoutFollowsTheWindowWidth) {
    const std::string probe = "return [document.querySelector('.sidebar').getBoundingClientRect().width,"
                              "document.querySelector('.titlebar').getBoundingClientRect().left,"
                              "document.querySelector('main').getBoundingClientRect().left]";
    EXPECT_EQ(js(probe), "[208,208,208]");
    ASSERT_TRUE(app_->resize({1100, 800}).ok());
    EXPECT_TRUE(until([&] { return js(probe) == "[180,180,180]"; })) << js(probe);
    EXPECT_EQ(js("return getComputedStyle(document.querySelector('.titlebar')).height"), "\"56px\"");
    EXPECT_EQ(js("return getComputedStyle(document.querySelector('main')).borderRadius"), "\"10px\"");
}

// Every path under `root`, relative to it and sorted; what `skip` (relative) holds is
// left out.
std::vector<std::string> tree(const std::filesystem::path& root, const std::filesystem::path& skip = {}) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = it->path().lexically_relative(root);
        out.push_back(rel.string());
        if (!skip.empty() && rel == skip) it.disable_recursion_pending();
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The real program in a home of its own: every file it (and the web engine and the
// desktop libraries under it) writes lies under the application data directory. Run
// until the page's own close button ends it, so that the page has loaded and run.
TEST(WebEngineFiles, StayUnderTheApplicationDataDirectory) {
    TempDir tmp;
    const std::vector<std::string> homes = {"home", "data-home", "cache-home", "config-home", "state-home", "cwd"};
    for (const auto& h : homes) std::filesystem::create_directories(tmp / h);
    // The usage agreement accepted before, so that the page opens with its title bar.
    std::filesystem::create_directories(tmp / "data-home" / "com.qm.ambrel" / "data");
    std::ofstream(tmp / "data-home" / "com.qm.ambrel" / "data" / "client-config.json")
        << R"({"version": 1, "settings": {"agreementAccepted": true}})";
    // No XDG_RUNTIME_DIR, as outside a login session: GLib then falls back to the
    // cache directory.
    const std::map<std::string, std::string> env = {
        {"HOME", (tmp / "home").string()},           {"XDG_DATA_HOME", (tmp / "data-home").string()},
        {"XDG_CACHE_HOME", (tmp / "cache-home").string()}, {"XDG_CONFIG_HOME", (tmp / "config-home").string()},
        {"XDG_STATE_HOME", (tmp / "state-home").string()}, {"XDG_RUNTIME_DIR", ""}};
    std::atomic<bool> finished{false};
    testing::ProcessResult client;
    std::thread t([&] {
        client = testing::run_process({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh", (tmp / "cwd").string(),
                                       AMBREL_CLIENT},
                                      "", env, 120s);
        finished = true;
    });
    // The close button at the right end of the title bar, clicked until the page
    // answers it (before the page has run, a click does nothing).
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        testing::run_process({"xdotool", "search", "--onlyvisible", "--classname", "^ambrel$", "mousemove", "--window",
                              "%1", "1414", "28", "click", "1"},
                             "", {}, 10s);
        testing::wait_for([&] { return finished.load(); }, 1s);
    }
    t.join();
    ASSERT_EQ(client.exit_code, 0) << client.err;

    const std::filesystem::path app_dir = std::filesystem::path("data-home") / "com.qm.ambrel";
    std::vector<std::string> expected = homes;
    expected.push_back(app_dir.string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(tmp.path(), app_dir), expected) << "written outside the application data directory";
    for (const char* engine_dir : {"webview", "webview-cache"})
        EXPECT_FALSE(tree(tmp / app_dir / "data" / engine_dir).empty()) << engine_dir;
}

// Start-up failures, in the real program.
struct Failure {
    const char* name;
    std::vector<std::string> env;  // NAME=VALUE; an empty value stays set, empty
    const char* stderr_start;
};

class StartupFailure : public ::testing::Test {
protected:
    TempDir tmp;
};

TEST_F(StartupFailure, EndsWithStatus101AndTheMessageAndWritesNothingElse) {
    // An existing home: without one the desktop libraries wait seconds at exit.
    const std::string home = (tmp / "home").string();
    std::filesystem::create_directories(home);
    testing::write_file(tmp / "xdg" / "com.qm.ambrel" / "data", "a file where the folder belongs");
    const Failure cases[] = {
        {"data is a file",
         {"XDG_DATA_HOME=" + (tmp / "xdg").string(), "HOME=" + home},
         "error while running Ambrel (安布瑞尔): the set-up hook failed: "},
        {"no data directory",
         {"XDG_DATA_HOME=relative", "HOME="},
         "error while running Ambrel (安布瑞尔): the set-up hook failed: cannot resolve the application data "
         "directory"},
        {"empty data home and home",
         {"XDG_DATA_HOME=", "HOME="},
         "error while running Ambrel (安布瑞尔): the set-up hook failed: cannot resolve the application data "
         "directory"},
        {"no display",
         {"XDG_DATA_HOME=" + (tmp / "ok").string(), "HOME=" + home, "DISPLAY=", "WAYLAND_DISPLAY="},
         "error while running Ambrel (安布瑞尔): cannot open the display"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // In an empty working directory of its own, which a relative or empty home
        // must not lead anything into.
        const auto cwd = tmp / ("cwd-" + std::to_string(n++));
        std::filesystem::create_directories(cwd);
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec env \"$@\"", "sh", cwd.string()};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back(AMBREL_CLIENT);
        const auto r = testing::run_process(argv, "", {}, 30s);
        EXPECT_EQ(r.exit_code, 101) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.stderr_start, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(tree(cwd), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(tree(home), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(tree(tmp / "xdg"), (std::vector<std::string>{"com.qm.ambrel", "com.qm.ambrel/data"}));
    EXPECT_FALSE(std::filesystem::exists(tmp / "ok"));
}

}  // namespace
}  // namespace ambrel
