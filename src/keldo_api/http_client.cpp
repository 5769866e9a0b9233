// The HTTP client's shared part: header checks, the time-outs, the redirect chain and
// where the token may go. The host's transport (http_transport.h) carries each request.
#include "keldo_api/http_client.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "keldo_api/http_transport.h"

namespace ambrel::http {

namespace {

std::mutex g_timeouts_mutex;
Timeouts g_timeouts = kDefaultTimeouts;

Timeouts current_timeouts() {
    std::lock_guard lock(g_timeouts_mutex);
    return g_timeouts;
}

// Control characters would end the header line early: a value holding CR LF could add
// headers of its own to the request.
bool valid_header_text(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 32 && b != '\t') || b == 127;
    });
}

constexpr int kMaxRedirects = 10;

}  // namespace

namespace transport {

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

TransferError body_too_large() {
    return TransferError{FailureKind::Other, fmt::format("reply body exceeds {} MiB", kMaxReplyBodyBytes >> 20)};
}

}  // namespace transport

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (transport::ascii_iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

Timeouts set_timeouts_for_testing(Timeouts t) {
    std::lock_guard lock(g_timeouts_mutex);
    return std::exchange(g_timeouts, t);
}

struct HttpClient::Impl {
    Timeouts timeouts{};
    std::unique_ptr<transport::Transport> transport;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create() {
    auto impl = std::make_unique<Impl>();
    impl->timeouts = current_timeouts();
    auto made = transport::make_transport(impl->timeouts);
    if (!made) return err("Failed to build HTTP client: {}", made.error());
    impl->transport = std::move(*made);
    return HttpClient(std::move(impl));
}

SendResult HttpClient::send(const Request& request) {
    using transport::ascii_iequals;
    for (const auto& header : request.headers) {
        if (!valid_header_text(header.name) || header.name.find(':') != std::string::npos)
            return TransferError{FailureKind::Other, fmt::format("invalid HTTP header name {}", header.name)};
        if (!valid_header_text(header.value))
            return TransferError{FailureKind::Other, fmt::format("invalid HTTP header value for {}", header.name)};
    }

    // Redirects are followed here rather than by the transport's library, which would
    // follow a Location on any 3xx status or forward the token to any host. The limit
    // for the headers runs across the whole chain.
    const auto headers_deadline = transport::Clock::now() + impl_->timeouts.headers;
    const std::optional<transport::Origin> first_origin = impl_->transport->origin_of(request.url);
    transport::Hop hop{request.method, request.url, request.headers, request.body ? &*request.body : nullptr};
    for (int redirects = 0;; ++redirects) {
        transport::HopResult result = impl_->transport->perform(hop, headers_deadline);
        if (auto* failed = std::get_if<TransferError>(&result)) return std::move(*failed);
        auto& reply = std::get<transport::HopReply>(result);
        if (!reply.redirect_url)
            return Response{reply.status, std::move(reply.headers), std::move(reply.body), std::move(reply.body_error)};
        if (redirects == kMaxRedirects)
            return TransferError{FailureKind::Other, fmt::format("Maximum ({}) redirects followed", kMaxRedirects)};
        hop.url = std::move(*reply.redirect_url);
        // 301 and 302 turn a POST into a GET, 303 turns everything into one; 307 and 308
        // repeat the request as it was.
        if (reply.status == 303 || ((reply.status == 301 || reply.status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body = nullptr;
            std::erase_if(hop.headers, [](const Header& h) { return ascii_iequals(h.name, "content-type"); });
        }
        // The token goes to the first host only, never along a redirect to another host,
        // port or scheme (nor back after one).
        if (!first_origin || impl_->transport->origin_of(hop.url) != first_origin)
            std::erase_if(hop.headers, [](const Header& h) { return ascii_iequals(h.name, "authorization"); });
    }
}

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

std::string status_with_reason(std::uint16_t status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace ambrel::http

namespace ambrel {

Result<http::HttpClient> build_http_client() { return http::HttpClient::create(); }

}  // namespace ambrel
