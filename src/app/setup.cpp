/*
 * Works out the per-user directory, creates its top folders and then publishes that directory and
 * the code root in process-wide slots. Creation comes first, so a failure there returns before
 * either slot is touched.
 */
#include "app/setup.h"

#include <system_error>

#include "config/code_root.h"
#include "config/paths.h"
#include "platform/user_dirs.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

// Names the folder on disk; changing it would leave existing data behind.
constexpr const char* kAppIdentifier = "com.qm.ambrel";

Status create_top_dir(const fs::path& dir) {
    std::error_code ec;
    // Creates missing parents as well, and an existing directory is no error, so repeated starts
    // succeed.
    fs::create_directories(dir, ec);
    if (ec) return err_text(ec.message());
    return {};
}

}  // namespace

Result<fs::path> resolve_app_data_dir() {
    AMBREL_TRY_ASSIGN(const fs::path base, user_dirs::data_home());
    return base / kAppIdentifier;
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
