/*
 * Asks the system for the roaming application data folder and copies the text it allocates into a
 * path, releasing that buffer with CoTaskMemFree on success and on failure alike.
 */
#include "platform/user_dirs.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32_text.h"

namespace ambrel::user_dirs {

Result<std::filesystem::path> data_home() {
    PWSTR path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(hr)) {
        ::CoTaskMemFree(path);
        return err("cannot resolve the application data directory: {}",
                   win32::error_text(static_cast<unsigned long>(hr)));
    }
    std::filesystem::path out(path);
    ::CoTaskMemFree(path);
    return out;
}

}  // namespace ambrel::user_dirs
