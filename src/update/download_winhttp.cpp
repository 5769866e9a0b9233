// The package download and the URL parser over WinHTTP (Windows). Redirects are followed
// here, not by WinHTTP, so that every address of the chain is held to the same scheme
// rule; the stall limit is the per-request receive time-out, which WinHTTP applies to
// the wait for the headers and to every read of the body.
#include <windows.h>
#include <winhttp.h>

#include <charconv>

#include <fmt/format.h>

#include "keldo_api/winhttp_support.h"
#include "platform/win32_text.h"
#include "update/download.h"
#include "update/updater.h"

namespace ambrel::update {

namespace {

using http::winhttp::crack;
using http::winhttp::describe;
using http::winhttp::Internet;
using http::winhttp::query_header;

constexpr int kMaxRedirects = 10;
constexpr DWORD kConnectMs = 30'000;

Error not_downloaded(std::string_view detail) { return err("the package could not be downloaded: {}", detail); }
Error not_downloaded(DWORD code) { return not_downloaded(describe(code)); }

/// The number in a header such as Content-Length; none when it is absent or not a number.
std::optional<unsigned long long> number_header(HINTERNET request, DWORD which) {
    const auto value = query_header(request, which);
    if (!value) return std::nullopt;
    const std::string text = win32::narrow(*value);
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
    const auto parts = crack(win32::widen(text));
    if (!parts) return err_text(describe(::GetLastError()));
    Url url;
    url.text_ = std::string(text);
    url.scheme_ = parts->secure ? "https" : "http";
    return url;
}

Result<std::string> download_package(std::string_view url, bool allow_http, std::size_t max_bytes,
                                     std::chrono::seconds stall_limit) {
    // No proxy of any kind, and no agent name (no User-Agent header), as the platform calls.
    Internet session(
        ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return err_text("the download could not be set up");
    const DWORD stall_ms = static_cast<DWORD>(std::chrono::milliseconds(stall_limit).count());

    std::string current(url);
    for (int redirects = 0;; ++redirects) {
        const auto parts = crack(win32::widen(current));
        if (!parts) return not_downloaded(::GetLastError());
        if (!parts->secure && !allow_http) return not_downloaded(fmt::format("plain HTTP is not allowed: {}", current));

        Internet connection(::WinHttpConnect(session.get(), parts->host.c_str(), parts->port, 0));
        if (!connection) return not_downloaded(::GetLastError());
        const DWORD open_flags =
            (parts->secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        Internet request(::WinHttpOpenRequest(connection.get(), L"GET", parts->path.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags));
        if (!request) return not_downloaded(::GetLastError());
        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION |
                         WINHTTP_DISABLE_KEEP_ALIVE;
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        DWORD wait_ms = stall_ms;
        if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
            !::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) ||
            !::WinHttpSetTimeouts(request.get(), static_cast<int>(kConnectMs), static_cast<int>(kConnectMs),
                                  static_cast<int>(stall_ms), static_cast<int>(stall_ms)) ||
            !::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait_ms, sizeof wait_ms) ||
            !::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait_ms, sizeof wait_ms))
            return not_downloaded(::GetLastError());

        if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !::WinHttpReceiveResponse(request.get(), nullptr))
            return not_downloaded(::GetLastError());
        DWORD status = 0, status_size = sizeof status;
        if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
            return not_downloaded(::GetLastError());

        // Any 3xx with a Location is followed, as libcurl does on Linux; a GET with no
        // credentials has nothing to lose on the way.
        if (status >= 300 && status <= 399) {
            const auto location = query_header(request.get(), WINHTTP_QUERY_LOCATION);
            if (location && !location->empty()) {
                if (redirects == kMaxRedirects)
                    return not_downloaded(fmt::format("more than {} redirects", kMaxRedirects));
                const auto next = http::winhttp::resolve(current, win32::narrow(*location));
                if (!next)
                    return not_downloaded(
                        fmt::format("a redirect to an invalid address: {}", win32::narrow(*location)));
                current = *next;
                continue;  // the redirect's own body is not wanted
            }
        }

        std::string body;
        char buf[65536];
        for (;;) {
            DWORD n = 0;
            if (!::WinHttpReadData(request.get(), buf, sizeof buf, &n)) return not_downloaded(::GetLastError());
            if (n == 0) break;
            if (n > max_bytes - body.size()) return err("the package is larger than {} bytes", max_bytes);
            body.append(buf, n);
        }
        // A connection that closed before the promised length arrived is a failed
        // download, not a shorter package.
        if (const auto length = number_header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
            length && body.size() < *length && status >= 200 && status != 204 && status != 304)
            return not_downloaded(
                fmt::format("transfer closed with {} bytes remaining to read", *length - body.size()));
        if (status < 200 || status > 299) return err("the package download answered HTTP {}", status);
        return body;
    }
}

}  // namespace ambrel::update
