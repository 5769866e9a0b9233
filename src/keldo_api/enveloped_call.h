#pragma once
// The one sender of the claim, report and artifacts calls. Unlike the generic reply
// handling, their failures have texts of their own (labelled with the call, never wrapped
// in the connection-failure text) and the reply is read strictly as an envelope of the
// call's record.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "keldo_api/envelope.h"
#include "keldo_api/http_client.h"

namespace ambrel {

namespace enveloped_detail {

/// Sends `request`, reads its body and logs the exchange; the body text of a 2xx reply,
/// or nullopt for a 204 when `no_content_allowed` (logged as "<no content>", its body
/// unread). Failures: "Keldo {what} request …", "Keldo {what} read body …" (nothing
/// logged) and "Keldo {what} HTTP {}: {}".
Result<std::optional<std::string>> exchange(std::string_view what, http::HttpClient& client,
                                            const http::Request& request, std::string_view request_text,
                                            bool no_content_allowed);

/// "Keldo JSON parse failed: {}; body={}" with the reader's text and the quoted body.
Error parse_failure(std::string_view reader_error, std::string_view body);

/// "Keldo API missing data: {}" with the quoted body.
Error missing_data(std::string_view body);

}  // namespace enveloped_detail

/// POSTs `request` (its `request_text` is what the exchange log shows) and gives the data
/// record of the reply's envelope. The envelope is read whole before its code is judged:
/// a code other than 0 is "Keldo API {}: {}", absent or null data "Keldo API missing
/// data: {}". With `no_content` given, a 204 answers it without its body being read.
template <class T>
Result<T> send_enveloped(std::string_view what, http::HttpClient& client, const http::Request& request,
                         std::string_view request_text, std::optional<T> no_content = std::nullopt) {
    AMBREL_TRY_ASSIGN(const std::optional<std::string> body,
                      enveloped_detail::exchange(what, client, request, request_text, no_content.has_value()));
    if (!body) return std::move(*no_content);
    auto envelope = read_envelope<T>(*body);
    if (!envelope) return enveloped_detail::parse_failure(envelope.error(), *body);
    if (envelope->code != 0) return err("Keldo API {}: {}", envelope->code, envelope->message);
    if (!envelope->data) return enveloped_detail::missing_data(*body);
    return std::move(*envelope->data);
}

}  // namespace ambrel
