// Window control and leaving: the page's own window buttons and its way out. The page
// holds no window setter of the shell, so these are the only ones it has, and the
// two ways out are refused while a worker runs.
#include "app/commands.h"
#include <cstdlib>

#include "tasks/task_state.h"

namespace ambrel {

namespace {

constexpr std::string_view kMainWindow = "main";

Error no_window() { return err_text("窗口不存在"); }

Result<Answer> control_window(const Args& args, const CallContext& ctx) {
    const std::string& action = args.text("action");
    if (action != "close" && action != "minimize" && action != "maximize") return err_text("无效的窗口操作");
    if (!ctx.window) return no_window();
    WindowHandle& window = *ctx.window;
    if (action == "close") {
        if (TASK_RUNNING.load()) return err_text("任务仍在运行，请先停止任务或最小化窗口");
        AMBREL_TRY(window.close());
    } else if (action == "minimize") {
        AMBREL_TRY(window.minimize());
    } else {
        AMBREL_TRY_ASSIGN(const bool maximized, window.is_maximized());
        AMBREL_TRY(maximized ? window.unmaximize() : window.maximize());
    }
    return Answer(nullptr);
}

Result<Answer> request_attention(const Args&, const CallContext& ctx) {
    auto window = ctx.app ? ctx.app->window(kMainWindow) : nullptr;
    if (!window) return no_window();
    AMBREL_TRY(window->request_user_attention());
    return Answer(nullptr);
}

Result<Answer> decline_usage_agreement(const Args&, const CallContext& ctx) {
    if (TASK_RUNNING.load()) return err_text("任务正在运行，无法退出");
    // Without a shell there is nothing to carry the exit out after the answer.
    if (!ctx.app) std::exit(0);
    ctx.app->exit(0);
    return Answer(nullptr);
}

}  // namespace

std::vector<Command> window_commands() {
    return {
        {"control_window", RunMode::Sync, {{"action", ArgKind::Text}}, control_window},
        {"request_attention", RunMode::Sync, {}, request_attention},
        {"decline_usage_agreement", RunMode::Sync, {}, decline_usage_agreement},
    };
}

}  // namespace ambrel
