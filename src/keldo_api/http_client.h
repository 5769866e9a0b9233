#pragma once
// The one HTTP client set-up of the program: a blocking client over libcurl, built for
// one request and dropped with it. No proxy, fixed time-outs, redirects followed, TLS
// verified against the system's roots.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace ambrel::http {

/// How a transfer failed, as far as the callers tell failures apart.
enum class FailureKind {
    Timeout,  // a time-out anywhere (connect, waiting for the headers, reading the body)
    Connect,  // no connection: name resolution, TCP connect or TLS set-up
    Other,    // anything else, with the client's own description
};

struct TransferError {
    FailureKind kind = FailureKind::Other;
    std::string description;  // the client's own text
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;  // "GET", "POST" or "DELETE"
    std::string url;
    std::vector<Header> headers;    // sent in this order
    std::optional<std::string> body;  // none: no body at all
};

/// A reply whose status and headers arrived. The body was read right after them; when
/// that failed, `body_error` says how and `body` holds what came before.
struct Response {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // of the final reply, after any redirects
    std::string body;             // the raw bytes
    std::optional<TransferError> body_error;

    /// The first value of a header, names compared in any ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

/// The outcome of one send: the reply, or the failure before its headers arrived.
using SendResult = std::variant<Response, TransferError>;

struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds headers;  // from the start of the send until status and headers
    std::chrono::milliseconds body;     // from the headers until the end of the body
};

/// The largest reply body a client reads; a longer one fails as a failed body read. The
/// platform's replies are small, and a body without end must not take the memory.
inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{16} << 20;

/// The fixed time-outs of every request.
inline constexpr Timeouts kDefaultTimeouts{std::chrono::seconds(30), std::chrono::seconds(30),
                                           std::chrono::seconds(30)};

/// TESTS ONLY: replaces the time-outs of clients built from now on, process-wide;
/// returns the previous ones. Nothing but a test may call this: users have fixed limits.
Timeouts set_timeouts_for_testing(Timeouts t);

class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    /// Sends `request` and waits for the whole reply. A header whose name or value holds a
    /// control character (a byte below 32 other than tab, or 127) is refused before
    /// anything is sent.
    SendResult send(const Request& request);

    /// A new client with the fixed settings (see `build_http_client`).
    static Result<HttpClient> create();

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// The standard reason phrase of a status code, or nullopt for a code without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

/// "404 Not Found"; "600 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(std::uint16_t status);

}  // namespace ambrel::http

namespace ambrel {

/// A new client for one request, or "Failed to build HTTP client: {}" with libcurl's
/// description.
Result<http::HttpClient> build_http_client();

}  // namespace ambrel
