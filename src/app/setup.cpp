#include "app/setup.h"

#include <cstdlib>
#include <system_error>

#include "config/code_root.h"
#include "platform/host_path.h"
#include "config/paths.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppIdentifier = "com.qm.ambrel";

// An environment variable naming an absolute directory; relative values are ignored as
// the desktop's base-directory rules say.
std::optional<fs::path> absolute_env_dir(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    fs::path dir = host_path::from_utf8(value);
    if (!host_path::is_absolute(dir)) return std::nullopt;
    return dir;
}

Status create_top_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err_text(ec.message());
    return {};
}

}  // namespace

Result<fs::path> resolve_app_data_dir() {
    if (auto data_home = absolute_env_dir("XDG_DATA_HOME")) return *data_home / kAppIdentifier;
    if (auto home = absolute_env_dir("HOME")) return *home / ".local" / "share" / kAppIdentifier;
    return err_text("cannot resolve the application data directory: neither XDG_DATA_HOME nor HOME is an absolute path");
}

Status setup_directories(const fs::path& app_data_dir, const std::optional<fs::path>& resource_dir,
                         const fs::path& shell_dir) {
    AMBREL_TRY(create_top_dir(app_data_dir / "data"));
    AMBREL_TRY(create_top_dir(app_data_dir / "artifacts"));
    APP_DATA_DIR.store(app_data_dir);
    CODE_ROOT.store(resolve_code_root(resource_dir, shell_dir));
    return {};
}

Status setup_directories(const fs::path& app_data_dir, const std::optional<fs::path>& resource_dir) {
    return setup_directories(app_data_dir, resource_dir, dev_shell_dir());
}

}  // namespace ambrel
