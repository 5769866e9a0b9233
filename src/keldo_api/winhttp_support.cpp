/*
 * Supplies the text and URL steps around a WinHTTP request. An address is split into the parts a
 * connection needs, reply headers are fetched as strings, and a redirect target is combined with
 * its base into a full address. A failed split leaves its reason in the thread's last-error code,
 * so read that before another system call replaces it.
 */
#include "keldo_api/winhttp_support.h"

#include <shlwapi.h>

#include "platform/win32_text.h"

namespace ambrel::http::winhttp {

std::string describe(DWORD code) {
    // WinHTTP's own message texts live in this DLL, so its handle is passed along with the code.
    static HMODULE const module = ::GetModuleHandleW(L"winhttp.dll");
    return win32::error_text(code, module);
}

std::optional<CrackedUrl> crack(const std::wstring& url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 beside a null pointer requests a pointer into `url`, not a copy; the results
    // are not null-terminated, hence the explicit lengths below.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        ::SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        return std::nullopt;
    }
    if (parts.dwHostNameLength == 0) {
        ::SetLastError(ERROR_WINHTTP_INVALID_URL);
        return std::nullopt;
    }
    CrackedUrl out;
    out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    out.port = parts.nPort;
    if (parts.lpszUrlPath) out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (out.path.empty()) out.path = L"/";
    if (parts.lpszExtraInfo) out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    return out;
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD which) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    // The probe's size is in bytes with the terminator: "200" reports 8, giving 5 units here; the
    // second call sets 6, trimming to 3.
    std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                               WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    out.resize(size / sizeof(wchar_t));
    return out;
}

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    const std::wstring b = win32::widen(base), l = win32::widen(location);
    DWORD size = static_cast<DWORD>(b.size() + l.size() + 64);
    std::wstring out(size, L'\0');
    HRESULT hr = ::UrlCombineW(b.c_str(), l.c_str(), out.data(), &size, URL_DONT_SIMPLIFY);
    // The buffer was too small, and `size` now holds the required length.
    if (hr == E_POINTER) {
        out.assign(size + 1, L'\0');
        hr = ::UrlCombineW(b.c_str(), l.c_str(), out.data(), &size, URL_DONT_SIMPLIFY);
    }
    if (FAILED(hr)) return std::nullopt;
    out.resize(size);
    return win32::narrow(out);
}

}  // namespace ambrel::http::winhttp
