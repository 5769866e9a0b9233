#include "platform/env.h"

#include <windows.h>

#include "platform/win32_text.h"

namespace ambrel::env {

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
            return win32::narrow_keeping_lone_surrogates(value);
        }
        value.resize(n);  // n counts the terminating zero when the buffer was too small
    }
}

}  // namespace ambrel::env
