#include "platform/host_path.h"

#include "platform/windows_path.h"
#include "core/text.h"

namespace ambrel::host_path {
namespace {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(const std::wstring& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const auto u = static_cast<char32_t>(w[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
            const auto low = static_cast<char32_t>(w[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
    }
    return out;
}

}  // namespace

std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string display(const std::filesystem::path& p) { return utf8_of(p.native()); }

// std::filesystem would join "C:x" onto "C:\data" as "C:\data\x"; the client's rule is
// that any prefix replaces the base, so the pure Windows rules decide here.
bool is_absolute(const std::filesystem::path& p) { return windows_path::is_absolute(display(p)); }

std::filesystem::path join(const std::filesystem::path& base, const std::filesystem::path& p) {
    return from_utf8(windows_path::join(display(base), display(p)));
}

}  // namespace ambrel::host_path
