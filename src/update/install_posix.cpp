#include "update/install.h"

#include "platform/fs.h"
#include "update/archive.h"

namespace ambrel::update {

Status install_package(const Installation& installation, const Release&, std::string_view package) {
    const std::filesystem::path& target = installation.executable;
    AMBREL_TRY_ASSIGN(const std::string executable,
                      extract_file(package, target.filename().string(), kMaxPackageBytes));
    // The new executable is written whole beside the old one and renamed over it, so the
    // installed client is the old one or the new one, never a half-written file.
    return fsx::write_file_atomic(target, executable, fsx::FileKind::Executable);
}

}  // namespace ambrel::update
