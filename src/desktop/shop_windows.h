#pragma once
// Shop and task browser windows. The client drives no browser itself: a shop's window
// (a browser on the shop's own profile directory) is opened and closed by scripts run
// with Node.js from the code root — the worker script (`shop-open` / `shop-close`), else
// the stand-alone opener and closer, else the development scripts through tsx.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ambrel {

/// A marketplace's seller back-office home page, by the exact platform value of a call.
struct ShopHomePage {
    std::string_view platform;
    std::string_view url;
};

/// The home pages `open_shop_window` opens (from the build settings).
extern const std::array<ShopHomePage, 5> SHOP_HOME_PAGES;

/// The home page of `platform` (exact, case-sensitive), or none.
std::optional<std::string_view> shop_home_page(std::string_view platform);

/// The last opener launch: the profile text and its time in whole Unix seconds.
struct ShopWindowLaunch {
    std::string profile;
    std::uint64_t at = 0;
};

/// `open_shop_window`: the shop's window on its marketplace's home page.
/// "暂不支持此平台窗口" for a platform outside SHOP_HOME_PAGES (tested first).
Status open_shop_window_blocking(std::string_view app_id, std::string_view seller_nick, std::string_view platform);

/// `open_task_window`: the window of a claimed task (the profile its inbox file names),
/// without a start page.
Status open_task_window_blocking(std::string_view task_id);

/// Runs the opener for `profile_dir` (with `--url` when `url` is given) and waits for it,
/// unless a launch for the same profile text was recorded at most one second before:
/// that one is answered as a success and nothing is started. The record is replaced
/// before the script is resolved, so a failed launch counts too.
Status launch_shop_window(const std::filesystem::path& profile_dir, std::optional<std::string_view> url);

/// Runs the closer for the browser window of `task_id` (already valid) and waits for it.
Status close_task_shop_window(const std::filesystem::path& app_data_dir, std::string_view task_id);

/// The profile text of a profile directory: the path as it was formed, in UTF-8, with
/// what is not valid Unicode replaced.
std::string profile_text(const std::filesystem::path& profile_dir);

}  // namespace ambrel
