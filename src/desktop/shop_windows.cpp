#include "desktop/shop_windows.h"

#include <mutex>
#include <vector>

#include "build_settings.h"
#include "config/code_root.h"
#include "config/paths.h"
#include "config/shop_profile.h"
#include "core/clock.h"
#include "core/json/value.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/process.h"

namespace ambrel {
namespace fs = std::filesystem;

const std::array<ShopHomePage, 5> SHOP_HOME_PAGES = {{
    {"taobao", build::kShopHomeTaobao},
    {"pdd", build::kShopHomePdd},
    {"pinduoduo", build::kShopHomePdd},
    {"douyin", build::kShopHomeDouyin},
    {"doudian", build::kShopHomeDouyin},
}};

std::optional<std::string_view> shop_home_page(std::string_view platform) {
    for (const auto& page : SHOP_HOME_PAGES)
        if (page.platform == platform) return page.url;
    return std::nullopt;
}

std::string profile_text(const fs::path& profile_dir) { return host_path::display(profile_dir); }

namespace {

// The one record of the last opener launch; held only to test and replace it.
std::mutex launch_mutex;
std::optional<ShopWindowLaunch> LAST_SHOP_WINDOW_LAUNCH;

// Claims the launch for `profile` at `now`: false when the same profile was launched at
// most one second before (nothing is to be started), else the record is replaced.
bool claim_launch(const std::string& profile, std::uint64_t now) {
    std::lock_guard lock(launch_mutex);
    if (LAST_SHOP_WINDOW_LAUNCH && LAST_SHOP_WINDOW_LAUNCH->profile == profile) {
        const std::uint64_t at = LAST_SHOP_WINDOW_LAUNCH->at;
        if ((now > at ? now - at : 0) <= 1) return false;
    }
    LAST_SHOP_WINDOW_LAUNCH = ShopWindowLaunch{profile, now};
    return true;
}

enum class ScriptRole { Opener, Closer };

// The command of the opener or closer by the first choice that applies: the worker
// script of the code root, else the stand-alone script there, else the development
// script through tsx in the development project directory.
process::Options script_command(ScriptRole role, const std::string& profile) {
    const bool opener = role == ScriptRole::Opener;
    const fs::path root = code_root();
    process::Options o;
    o.program = resolve_node_exe();
    o.input = process::Input::Empty;
    const auto in_code_root = [&](std::vector<std::string> args) {
        o.args = std::move(args);
        o.cwd = root;
        o.env = {{worker_names::kCodeRootEnv, host_path::display(root)}};
    };
    if (const auto worker = find_worker_script(root)) {
        in_code_root({host_path::display(*worker), opener ? "shop-open" : "shop-close", "--profile", profile});
        return o;
    }
    std::error_code ec;
    const fs::path standalone = root / (opener ? "open-shop-window.mjs" : "close-shop-window.mjs");
    if (fs::is_regular_file(standalone, ec)) {
        in_code_root({host_path::display(standalone), "--profile", profile});
        return o;
    }
    o.args = {"--import", "tsx", opener ? "scripts/open-shop-window.mts" : "scripts/close-shop-window.mts", "--profile",
              profile};
    o.cwd = dev_project_root();
    return o;
}

// Runs a script to its end: success on exit code 0, else its error output as it came
// (decoded with replacement characters, possibly empty).
Status run_script(const process::Options& command) {
    AMBREL_TRY_ASSIGN(const process::Completed done, process::run_to_end(command));
    if (done.exit_code == 0) return {};
    return err_text(text::from_utf8_lossy(done.err));
}

// The browser profile directory that a task's inbox file names; `unreadable` is the text
// for an inbox file that cannot be read (the system's reason is dropped).
Result<fs::path> task_profile_dir(const fs::path& root, std::string_view task_id, std::string_view unreadable) {
    const fs::path file = root / "tasks" / "inbox" / (std::string(task_id) + ".json");
    auto bytes = fsx::read_file(file);
    if (!bytes) return err_text(std::string(unreadable));
    AMBREL_TRY_ASSIGN(const json::Value task, json::parse_value(*bytes));
    const json::Value* runtime = json::member(task, "runtime");
    const std::string* dir = runtime ? json::string_member(*runtime, "browserProfileDir") : nullptr;
    if (!dir) return err("任务没有浏览器配置目录");
    return resolve_data_subdir(root, *dir);
}

}  // namespace

Status launch_shop_window(const fs::path& profile_dir, std::optional<std::string_view> url) {
    const std::string profile = profile_text(profile_dir);
    if (!claim_launch(profile, clock::unix_seconds())) return {};
    process::Options command = script_command(ScriptRole::Opener, profile);
    if (url) {
        command.args.emplace_back("--url");
        command.args.emplace_back(*url);
    }
    return run_script(command);
}

Status close_task_shop_window(const fs::path& app_data_dir, std::string_view task_id) {
    AMBREL_TRY_ASSIGN(const fs::path profile_dir,
                      task_profile_dir(app_data_dir, task_id, "本机没有该任务的执行配置，无法关闭浏览器"));
    return run_script(script_command(ScriptRole::Closer, profile_text(profile_dir)));
}

Status open_shop_window_blocking(std::string_view app_id, std::string_view seller_nick, std::string_view platform) {
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    const auto page = shop_home_page(platform);
    if (!page) return err("暂不支持此平台窗口");
    AMBREL_TRY_ASSIGN(const fs::path profile_dir, shop_profile_dir(root, app_id, seller_nick));
    return launch_shop_window(profile_dir, *page);
}

Status open_task_window_blocking(std::string_view task_id) {
    AMBREL_TRY(validate_task_id(task_id));
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    AMBREL_TRY_ASSIGN(const fs::path profile_dir,
                      task_profile_dir(root, task_id, "本机尚未领取该任务，没有对应的执行窗口"));
    return launch_shop_window(profile_dir, std::nullopt);
}

}  // namespace ambrel
