/*
 * Writes the package to the temporary directory under a name that carries the release's version,
 * starts it as a detached process and then ends the client, so control comes back to the caller
 * only with an error.
 */
#include "update/install.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/process.h"

namespace ambrel::update {

Status install_package(const Installation&, const Release& release, std::string_view package) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return err_text(fsx::describe(ec));
    const std::filesystem::path installer =
        dir / std::filesystem::u8path(fmt::format("ambrel-setup-{}.exe", release.version));
    AMBREL_TRY(fsx::write_file_atomic(installer, package, fsx::FileKind::Executable));
    process::Options o;
    o.program = installer;
    // A failed start returns here, before the exit.
    AMBREL_TRY(process::start_detached(o));
    // The installer replaces the running client's files: the client steps aside at once.
    ::ExitProcess(0);
}

}  // namespace ambrel::update
