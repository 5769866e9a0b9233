#pragma once
// The transport under every platform request: the URL rule, the bearer token, compact
// JSON bodies, the texts of failed sends, and the generic reading of the reply envelope
// {code, message, data}.

#include <string>
#include <string_view>

#include "config/keldo_config.h"
#include "core/json/value.h"
#include "core/result.h"
#include "keldo_api/http_client.h"

namespace ambrel {

/// "{}/api/v1/rpa{}": the base with every trailing "/" removed, then the path (which
/// begins with "/"). Path parameters are the callers' tested values, not encoded here.
std::string keldo_url(std::string_view api_base, std::string_view path);

/// "Bearer {}" with the configuration's device token, unchanged.
std::string bearer_value(const KeldoConfig& config);

/// "当前连接克尔多服务失败", the URL and the trimmed detail on three lines; two lines when
/// the detail trims to nothing. No line feed at the end.
std::string connection_failure_text(std::string_view url, std::string_view detail);

/// The text of a send that failed before the reply: a time-out, no connection, or the
/// client's own description, wrapped by `connection_failure_text`.
std::string describe_send_error(std::string_view url, const http::TransferError& error);

/// "Keldo {label} 网络超时: 超过30秒没有响应" for a time-out, else "Keldo {label} failed: {}"
/// with the client's description: the texts of the claim, report and artifacts calls.
std::string labelled_failure_text(std::string_view label, const http::TransferError& error);

/// A reply body as the failure texts quote it: cut as the exchange log cuts its entries
/// (`truncate_for_log`), so that a large reply never becomes a large error text.
std::string quoted_body(std::string_view body);

/// The generic reply handling: reads the body (a failure is wrapped), logs the exchange,
/// judges the status and the envelope's code, and gives the envelope's data (null when
/// absent).
Result<json::Value> read_api_response(std::string_view method, std::string_view url, std::string_view request_text,
                                      const http::Response& reply);

/// POST of a compact JSON body with the bearer token; the envelope's data or an error text.
Result<json::Value> post_json_authorized(const KeldoConfig& config, std::string_view path, const json::Value& body);

/// The same without the Authorization header, to the given base.
Result<json::Value> post_json_unauthorized(std::string_view api_base, std::string_view path, const json::Value& body);

/// GET or DELETE with the bearer token and no body. `query`, when not empty, is sent
/// after a "?" as it is (already encoded); `log_query` is what the log and the reply's
/// failure texts show after the "?" instead. A failed send names the URL without query.
Result<json::Value> send_authorized_without_body(const KeldoConfig& config, std::string_view method,
                                                 std::string_view path, std::string_view query = {},
                                                 std::string_view log_query = {});

/// The HTML form encoding of a text: ASCII letters, digits and "*-._" stay, a blank
/// becomes "+", every other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

}  // namespace ambrel
