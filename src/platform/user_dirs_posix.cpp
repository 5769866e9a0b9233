#include "platform/user_dirs.h"

#include <optional>

#include "platform/env.h"
#include "platform/host_path.h"

namespace ambrel::user_dirs {
namespace fs = std::filesystem;

namespace {

// An environment variable naming an absolute directory; relative values are ignored as
// the desktop's base-directory rules say.
std::optional<fs::path> absolute_env_dir(const char* name) {
    const auto value = env::get(name);
    if (!value) return std::nullopt;
    fs::path dir = host_path::from_utf8(*value);
    if (!host_path::is_absolute(dir)) return std::nullopt;
    return dir;
}

}  // namespace

Result<fs::path> data_home() {
    if (auto data_home = absolute_env_dir("XDG_DATA_HOME")) return *data_home;
    if (auto home = absolute_env_dir("HOME")) return *home / ".local" / "share";
    return err_text("cannot resolve the application data directory: neither XDG_DATA_HOME nor HOME is an absolute path");
}

}  // namespace ambrel::user_dirs
