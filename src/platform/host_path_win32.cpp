#include "platform/host_path.h"

#include "platform/windows_path.h"
#include "platform/win32_text.h"

namespace ambrel::host_path {

std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string display(const std::filesystem::path& p) { return win32::narrow(p.native()); }

// std::filesystem would join "C:x" onto "C:\data" as "C:\data\x"; the client's rule is
// that any prefix replaces the base, so the pure Windows rules decide here.
bool is_absolute(const std::filesystem::path& p) { return windows_path::is_absolute(display(p)); }

std::filesystem::path join(const std::filesystem::path& base, const std::filesystem::path& p) {
    return from_utf8(windows_path::join(display(base), display(p)));
}

}  // namespace ambrel::host_path
