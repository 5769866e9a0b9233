#include "platform/env.h"

#include <windows.h>

#include "core/text.h"
#include "platform/win32_text.h"

namespace ambrel::env {

namespace {

// UTF-16 to UTF-8 where a lone surrogate keeps its own three-byte form (as in WTF-8)
// instead of becoming U+FFFD: those bytes are not valid UTF-8, so a caller that takes a
// value only when it is valid Unicode leaves it alone, as it does with such bytes on POSIX.
std::string to_bytes(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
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
        text::append_utf8(out, u);  // a lone surrogate too, in its three-byte form
    }
    return out;
}

}  // namespace

std::optional<std::string> get(const char* name) {
    const std::wstring wname = win32::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        // 0 means a missing variable or an empty one; only the error code tells them apart.
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return to_bytes(value);
        }
        value.resize(n);  // n counts the terminating zero when the buffer was too small
    }
}

}  // namespace ambrel::env
