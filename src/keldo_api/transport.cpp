/*
 * Turns an API call into an HTTP exchange and its reply into either the data member or a failure
 * text. The senders build the URL, send through a client made for that one call, and pass what
 * arrived to read_api_response. Failures before the reply's headers go through describe_send_error
 * instead, so they never reach the exchange log here.
 */
#include "keldo_api/transport.h"

#include "core/text.h"
#include "keldo_api/exchange_log.h"

namespace ambrel {

namespace {

Error send_failed(std::string_view url, const http::TransferError& e) {
    return err_text(describe_send_error(url, e));
}

// A null authorization means that no such header is sent. A body that cannot be written fails like
// a send of kind Other, with the writer's text under the URL.
Result<json::Value> post_json(std::string_view api_base, std::string_view path, const json::Value& body,
                              const std::string* authorization) {
    AMBREL_TRY_ASSIGN(auto client, build_http_client());
    const std::string url = keldo_url(api_base, path);
    auto text = json::dump_compact(body);
    if (!text) return send_failed(url, {http::FailureKind::Other, text.error()});

    http::Request request{"POST", url, {}, *text};
    if (authorization) request.headers.push_back({"Authorization", *authorization});
    request.headers.push_back({"Content-Type", "application/json"});
    auto sent = client.send(request);
    if (auto* e = std::get_if<http::TransferError>(&sent)) return send_failed(url, *e);
    return read_api_response("POST", url, *text, std::get<http::Response>(sent));
}

}  // namespace

// Slashes at the end of the base are dropped and none is added before the path, so the path must
// bring its own: "host//" and "/x" give "host/api/v1/rpa/x".
std::string keldo_url(std::string_view api_base, std::string_view path) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    return fmt::format("{}/api/v1/rpa{}", api_base, path);
}

std::string bearer_value(const KeldoConfig& config) { return fmt::format("Bearer {}", config.deviceToken); }

std::string connection_failure_text(std::string_view url, std::string_view detail) {
    const std::string_view trimmed = text::trim(detail);
    if (trimmed.empty()) return fmt::format("当前连接克尔多服务失败\n{}", url);
    return fmt::format("当前连接克尔多服务失败\n{}\n{}", url, trimmed);
}

// Timeout and Connect get fixed wording and drop the transport's description; only Other shows it.
std::string describe_send_error(std::string_view url, const http::TransferError& error) {
    switch (error.kind) {
        case http::FailureKind::Timeout: return connection_failure_text(url, "网络超时（超过30秒没有响应）");
        case http::FailureKind::Connect: return connection_failure_text(url, "无法建立连接");
        case http::FailureKind::Other: break;
    }
    return connection_failure_text(url, error.description);
}

// A reply may carry a device token (the registration's) or a binding code: a failure text
// reaches the page, so the secrets are masked there as in the exchange log.
std::string quoted_body(std::string_view body) { return truncate_for_log(mask_for_log(body)); }

// Unlike describe_send_error this gives no URL and has no wording for Connect, which shows its
// description like Other.
std::string labelled_failure_text(std::string_view label, const http::TransferError& error) {
    if (error.kind == http::FailureKind::Timeout) return fmt::format("Keldo {} 网络超时: 超过30秒没有响应", label);
    return fmt::format("Keldo {} failed: {}", label, error.description);
}

// The order of the tests matters: a broken body first, then the status, then the JSON, and the
// code last.
Result<json::Value> read_api_response(std::string_view method, std::string_view url, std::string_view request_text,
                                      const http::Response& reply) {
    if (reply.body_error) return err_text(connection_failure_text(url, labelled_failure_text("read body", *reply.body_error)));
    const std::string body = text::from_utf8_lossy(reply.body);
    // Logged before the status is judged, so that refused replies appear in the log too.
    log_http_exchange(method, url, request_text, reply.status, body);

    // A server error reads as a failed connection and its body is not quoted: 503 gives "HTTP 503"
    // below the URL.
    if (reply.status >= 500 && reply.status <= 599)
        return err_text(connection_failure_text(url, fmt::format("HTTP {}", reply.status)));
    if (reply.status < 200 || reply.status > 299)
        return err("Keldo HTTP {}: {}", http::status_with_reason(reply.status), quoted_body(body));

    auto value = json::parse_value(body);
    if (!value) return err("Keldo JSON parse failed: {}; body={}", value.error(), quoted_body(body));

    // The generic reading is lenient: anything but a 64-bit integer code counts as -1.
    const json::Value* code_member = json::member(*value, "code");
    // A reply without a code therefore fails: {"data":1} ends as "Keldo API -1: error".
    const std::int64_t code = code_member ? json::as_int64(*code_member).value_or(-1) : -1;
    if (code == 0) {
        // A code of 0 was found, so the value is an object.
        auto it = value->find("data");
        // Success without data is JSON null, not an error.
        return it == value->end() ? json::Value(nullptr) : std::move(*it);
    }
    const std::string* message = json::string_member(*value, "message");
    return err("Keldo API {}: {}", code, message ? *message : "error");
}

Result<json::Value> post_json_authorized(const KeldoConfig& config, std::string_view path, const json::Value& body) {
    const std::string authorization = bearer_value(config);
    return post_json(config.apiBase, path, body, &authorization);
}

Result<json::Value> post_json_unauthorized(std::string_view api_base, std::string_view path, const json::Value& body) {
    return post_json(api_base, path, body, nullptr);
}

// The query must arrive encoded, as it is sent unchanged. log_query takes its place in the log and
// in the texts of read_api_response; a failed send names the URL without either.
Result<json::Value> send_authorized_without_body(const KeldoConfig& config, std::string_view method,
                                                 std::string_view path, std::string_view query,
                                                 std::string_view log_query) {
    const std::string url = keldo_url(config.apiBase, path);
    AMBREL_TRY_ASSIGN(auto client, build_http_client());

    http::Request request{std::string(method), query.empty() ? url : fmt::format("{}?{}", url, query),
                          {{"Authorization", bearer_value(config)}}, std::nullopt};
    auto sent = client.send(request);
    if (auto* e = std::get_if<http::TransferError>(&sent)) return send_failed(url, *e);
    const std::string log_url = log_query.empty() ? url : fmt::format("{}?{}", url, log_query);
    return read_api_response(method, log_url, "", std::get<http::Response>(sent));
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes.
std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would be negative and index outside kHex.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
            b == '.' || b == '_') {
            out += c;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            // High half first: byte 0xE5 gives kHex[14] and kHex[5], so %E5.
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

}  // namespace ambrel
