#include "config/paths.h"

#include "platform/host_path.h"
#include "platform/windows_path.h"
#include "core/text.h"

namespace ambrel {

constinit SetOnce<std::filesystem::path> APP_DATA_DIR;

Result<std::filesystem::path> app_data_dir() {
    if (const auto* dir = APP_DATA_DIR.get()) return *dir;
    return err_text("应用数据目录尚未初始化");
}

Status validate_task_id(std::string_view task_id) {
    if (task_id.empty()) return err_text("无效的任务编号");
    for (const char c : task_id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return err_text("无效的任务编号");
    }
    return {};
}

// The Windows rules on every host: they are the stricter ones, and "C:..\x" must not
// pass on a Linux build either.
bool has_parent_component(std::string_view text) { return windows_path::has_parent_component(text); }

Result<std::filesystem::path> resolve_data_subdir(const std::filesystem::path& root, std::string_view text) {
    // The trim is only for the emptiness test; the path keeps the blanks as typed.
    if (text::trim(text).empty()) return err_text("目录不能为空");
    if (has_parent_component(text)) return err_text("目录中不能包含 ..");
    auto path = host_path::from_utf8(text);
    if (host_path::is_absolute(path)) return path;
    return host_path::join(root, path);
}

Error directory_unusable_error(const std::error_code& ec) { return err("无法使用目录：{}", ec.message()); }

Error directory_unusable_error(const std::filesystem::filesystem_error& e) {
    return directory_unusable_error(e.code());
}

}  // namespace ambrel
