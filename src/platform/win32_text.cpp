/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into UTF-8 messages.
 * Widening is left to the Win32 converter, while narrowing is a loop shared by two callers that
 * differ only in how they treat unpaired surrogates. Error texts arrive as UTF-16 and pass through
 * the same narrowing.
 */
#include "platform/win32_text.h"

#include <windows.h>

#include "core/text.h"

namespace ambrel::win32 {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // or written.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

namespace {
std::string to_utf8(std::wstring_view w, bool keep_lone_surrogates) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        const auto u = static_cast<char32_t>(w[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
            const auto low = static_cast<char32_t>(w[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        const bool lone = u >= 0xD800 && u <= 0xDFFF;
        text::append_utf8(out, lone && !keep_lone_surrogates ? char32_t{0xFFFD} : u);
    }
    return out;
}
}  // namespace

std::string narrow(std::wstring_view w) { return to_utf8(w, false); }

std::string narrow_keeping_lone_surrogates(std::wstring_view w) { return to_utf8(w, true); }

namespace {
std::wstring format_message(DWORD code, HMODULE module) {
    wchar_t* buf = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    // With ALLOCATE_BUFFER the system stores the address of its own buffer in buf, hence the cast;
    // LocalFree has to release it.
    const DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) ::LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
        w.pop_back();
    return w;
}
}  // namespace

std::string error_text(unsigned long code, void* module) {
    std::wstring w;
    if (module) w = format_message(code, static_cast<HMODULE>(module));
    if (w.empty()) w = format_message(code, nullptr);
    if (w.empty()) return "error " + std::to_string(code);
    return narrow(w);
}

std::string last_error_text() { return error_text(::GetLastError()); }

}  // namespace ambrel::win32
