#pragma once
// Between the HTTP client's shared part (http_client.cpp: header checks, the redirect
// chain and where the token may go) and the host's transport that carries one request
// of the chain (http_client_curl.cpp over libcurl, http_client_winhttp.cpp over WinHTTP),
// chosen by CMake. Not for use outside the client.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldo_api/http_client.h"

namespace ambrel::http::transport {

using Clock = std::chrono::steady_clock;

/// One request of a redirect chain.
struct Hop {
    std::string method;
    std::string url;
    std::vector<Header> headers;
    const std::string* body = nullptr;  // none: no body at all
};

/// What one request gave: a reply whose status and headers arrived.
struct HopReply {
    std::uint16_t status = 0;
    std::vector<Header> headers;
    std::string body;
    std::optional<TransferError> body_error;  // reading the body failed after the headers
    /// For a status that is followed (see is_followed_redirect) with a non-empty Location:
    /// that Location resolved against the request's URL. None when the reply is final.
    std::optional<std::string> redirect_url;
};

/// A reply, or the failure before its headers arrived (for a redirect: before its body
/// was read to the end, since a redirect is only followed once it is complete).
using HopResult = std::variant<HopReply, TransferError>;

/// Scheme, host and port: where a token may go.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

/// Carries the requests of one client; built with the client, dropped with it.
class Transport {
public:
    virtual ~Transport() = default;

    /// Sends `hop` and reads its reply to the end. The status and headers must arrive
    /// before `headers_deadline`, and then a final reply's body within `timeouts.body`;
    /// a redirect's body counts towards `headers_deadline`. Bodies longer than
    /// kMaxReplyBodyBytes fail with body_too_large().
    virtual HopResult perform(const Hop& hop, Clock::time_point headers_deadline) = 0;

    /// The origin of an absolute URL, scheme and host in lower case and the scheme's
    /// default port filled in; none for a text that is no such URL.
    virtual std::optional<Origin> origin_of(const std::string& url) = 0;
};

/// The host's transport with `timeouts`, or its own description of why it cannot be had.
Result<std::unique_ptr<Transport>> make_transport(const Timeouts& timeouts);

/// The statuses whose Location is followed: 301, 302, 303, 307 and 308. Every other
/// status is the final reply whatever headers it carries, so that a 300 or 304 with a
/// Location never sends the body and the token elsewhere.
constexpr bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// The failure of a body that passed kMaxReplyBodyBytes.
TransferError body_too_large();

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace ambrel::http::transport
