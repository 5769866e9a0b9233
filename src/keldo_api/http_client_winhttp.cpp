// The HTTP client's transport over WinHTTP (Windows): one session per client, opened
// without any proxy, in the blocking mode. WinHTTP would follow redirects itself and
// hand the caller's Authorization header to another host on the way, so that is turned
// off and the client's shared part follows them. Its session-wide time-outs are not
// honoured everywhere, so every request gets its own, cut to what is left of the limit
// before each wait.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "keldo_api/http_transport.h"
#include "keldo_api/winhttp_support.h"
#include "platform/win32_text.h"

namespace ambrel::http::transport {

namespace {

using winhttp::crack;
using winhttp::describe;
using winhttp::Internet;
using winhttp::query_header;
using winhttp::resolve;

// Besides its own codes WinHTTP passes on some of the socket layer's (wine does so for a
// receive that timed out, or a refused connection).
FailureKind classify(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT: return FailureKind::Timeout;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case WSAECONNREFUSED:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAHOST_NOT_FOUND:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return FailureKind::Connect;
        default: return FailureKind::Other;
    }
}

TransferError failure(DWORD code) { return TransferError{classify(code), describe(code)}; }
TransferError last_failure() { return failure(::GetLastError()); }
TransferError timed_out() { return TransferError{FailureKind::Timeout, describe(ERROR_WINHTTP_TIMEOUT)}; }

// What is left until `deadline` in whole milliseconds, at least 1; 0 once it has passed.
DWORD remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The reply's headers in the order they came, from the raw block (its first line is
// the status line).
std::vector<Header> reply_headers(HINTERNET request) {
    std::vector<Header> out;
    const auto raw = query_header(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
    if (!raw) return out;
    const std::string text = win32::narrow(*raw);
    std::size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        const std::size_t end = text.find('\n', start + 1);
        const std::string_view line =
            std::string_view(text).substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        start = end;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        out.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return out;
}

std::optional<std::string> header_value(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

class WinHttpTransport : public Transport {
public:
    WinHttpTransport(Internet session, const Timeouts& timeouts) : session_(std::move(session)), timeouts_(timeouts) {}

    HopResult perform(const Hop& hop, Clock::time_point headers_deadline) override;

    std::optional<Origin> origin_of(const std::string& url) override {
        const auto parts = crack(win32::widen(url));
        if (!parts) return std::nullopt;
        std::string host = win32::narrow(parts->host);
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return Origin{parts->secure ? "https" : "http", std::move(host), std::to_string(parts->port)};
    }

private:
    Internet session_;
    Timeouts timeouts_;
};

HopResult WinHttpTransport::perform(const Hop& hop, Clock::time_point headers_deadline) {
    const auto url = crack(win32::widen(hop.url));
    if (!url) return last_failure();
    Internet connection(::WinHttpConnect(session_.get(), url->host.c_str(), url->port, 0));
    if (!connection) return last_failure();
    // The path goes out as the caller wrote it: the callers pass only tested values.
    const DWORD open_flags =
        (url->secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    Internet request(::WinHttpOpenRequest(connection.get(), win32::widen(hop.method).c_str(), url->path.c_str(),
                                          nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags));
    if (!request) return last_failure();

    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION |
                     WINHTTP_DISABLE_KEEP_ALIVE;
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
        !::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
        return last_failure();

    const DWORD connect_ms = static_cast<DWORD>(timeouts_.connect.count());
    const DWORD headers_ms = remaining_ms(headers_deadline);
    if (headers_ms == 0) return timed_out();
    // The wait for the headers has its own option; each read of the body waits at most the
    // body's limit (wine keeps the value given here for the whole request, so the limit is
    // also cut to what is left before every read, and the deadline checked after it).
    DWORD response_ms = headers_ms;
    DWORD read_ms = std::min(headers_ms, static_cast<DWORD>(timeouts_.body.count()));
    if (!::WinHttpSetTimeouts(request.get(), static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                              static_cast<int>(headers_ms), static_cast<int>(read_ms)) ||
        !::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                            sizeof response_ms) ||
        !::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &read_ms, sizeof read_ms))
        return last_failure();

    std::wstring header_block;
    for (const auto& h : hop.headers) header_block += win32::widen(h.name + ": " + h.value) + L"\r\n";
    const DWORD body_size = hop.body ? static_cast<DWORD>(hop.body->size()) : 0;
    LPVOID body_data = hop.body ? const_cast<char*>(hop.body->data()) : WINHTTP_NO_REQUEST_DATA;
    if (!::WinHttpSendRequest(request.get(), header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
                              header_block.empty() ? 0 : static_cast<DWORD>(-1L), body_data, body_size, body_size, 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
        const DWORD e = ::GetLastError();
        // A time-out that struck in the connect phase counts the same.
        return failure(e);
    }

    HopReply reply;
    DWORD status = 0, status_size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
        return last_failure();
    reply.status = static_cast<std::uint16_t>(status);
    reply.headers = reply_headers(request.get());
    const auto location = header_value(reply.headers, "location");
    const bool redirect = is_followed_redirect(status) && location && !location->empty();

    // A redirect is read to its end within the limit for the headers; a final reply's
    // body has a limit of its own from now on.
    const auto body_deadline = redirect ? headers_deadline : Clock::now() + timeouts_.body;
    std::optional<TransferError> body_error;
    char buf[65536];
    for (;;) {
        DWORD ms = remaining_ms(body_deadline);
        if (ms == 0) {
            body_error = timed_out();
            break;
        }
        if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms)) {
            body_error = last_failure();
            break;
        }
        DWORD n = 0;
        if (!::WinHttpReadData(request.get(), buf, sizeof buf, &n)) {
            body_error = last_failure();
            break;
        }
        if (n == 0) break;
        if (n > kMaxReplyBodyBytes - reply.body.size()) {
            body_error = body_too_large();
            break;
        }
        reply.body.append(buf, n);
    }
    // A connection that closed before the promised length arrived is a failed read, not
    // a shorter body. Replies of these statuses have no body whatever their headers say.
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (!body_error && !bodiless) {
        if (const auto length = header_value(reply.headers, "content-length")) {
            unsigned long long expected = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), expected);
            if (ec == std::errc() && end == length->data() + length->size() && reply.body.size() < expected)
                body_error = TransferError{FailureKind::Other,
                                           fmt::format("transfer closed with {} bytes remaining to read",
                                                       expected - reply.body.size())};
        }
    }
    if (redirect) {
        if (body_error) return std::move(*body_error);
        reply.redirect_url = resolve(hop.url, *location);
        return reply;
    }
    reply.body_error = std::move(body_error);
    return reply;
}

}  // namespace

Result<std::unique_ptr<Transport>> make_transport(const Timeouts& timeouts) {
    // No proxy of any kind: neither one configured for the system nor for the user. No
    // agent name either, so that no User-Agent header is sent.
    Internet session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return err_text(describe(::GetLastError()));
    return std::unique_ptr<Transport>(std::make_unique<WinHttpTransport>(std::move(session), timeouts));
}

}  // namespace ambrel::http::transport
