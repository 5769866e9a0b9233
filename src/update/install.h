#pragma once
// Installing a verified package, one sibling per host (install_posix.cpp,
// install_win32.cpp): on Linux the executable inside the .tar.gz replaces the installed
// one by an atomic rename, and the caller restarts the application; on Windows the
// package is the installer, which is started, and the client ends with exit code 0 so
// that the installer can take over.

#include <string_view>

#include "core/result.h"
#include "update/updater.h"

namespace ambrel::update {

Status install_package(const Installation& installation, const Release& release, std::string_view package);

}  // namespace ambrel::update
