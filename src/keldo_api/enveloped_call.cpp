/*
 * Carries one request for send_enveloped up to the body text and words the failures of the later
 * steps. Transfer, body and status are judged here in that order; the envelope's code and data are
 * judged by the caller.
 */
#include "keldo_api/enveloped_call.h"

#include "core/text.h"
#include "keldo_api/exchange_log.h"
#include "keldo_api/transport.h"

namespace ambrel::enveloped_detail {

Result<std::optional<std::string>> exchange(std::string_view what, http::HttpClient& client,
                                            const http::Request& request, std::string_view request_text,
                                            bool no_content_allowed) {
    auto sent = client.send(request);
    if (auto* e = std::get_if<http::TransferError>(&sent))
        return err_text(labelled_failure_text(fmt::format("{} request", what), *e));
    const auto& reply = std::get<http::Response>(sent);

    // Tested before the body is looked at; a 204 that is not allowed passes as 2xx, and its empty
    // body then fails as JSON.
    if (no_content_allowed && reply.status == 204) {
        log_http_exchange(request.method, request.url, request_text, 204, "<no content>");
        return std::optional<std::string>();
    }
    // Comes before the status test, so a 500 with a broken body is reported as a read failure.
    if (reply.body_error) return err_text(labelled_failure_text(fmt::format("{} read body", what), *reply.body_error));
    std::string body = text::from_utf8_lossy(reply.body);
    log_http_exchange(request.method, request.url, request_text, reply.status, body);

    // Already logged by now, so refused replies appear in the log too.
    if (reply.status < 200 || reply.status > 299)
        return err("Keldo {} HTTP {}: {}", what, http::status_with_reason(reply.status), quoted_body(body));
    return std::optional<std::string>(std::move(body));
}

Error parse_failure(std::string_view reader_error, std::string_view body) {
    return err("Keldo JSON parse failed: {}; body={}", reader_error, quoted_body(body));
}

Error missing_data(std::string_view body) { return err("Keldo API missing data: {}", quoted_body(body)); }

}  // namespace ambrel::enveloped_detail
