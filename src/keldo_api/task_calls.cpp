#include "keldo_api/task_calls.h"

#include "config/paths.h"
#include "core/clock.h"
#include "core/text.h"
#include "keldo_api/envelope.h"
#include "keldo_api/exchange_log.h"
#include "keldo_api/transport.h"

namespace ambrel {

Result<std::optional<json::Value>> post_task_claim(const KeldoConfig& config) {
    auto client = build_http_client();
    if (!client) return std::move(client).take_error();
    const std::string url = keldo_url(config.apiBase, fmt::format("/devices/{}/tasks/claim", config.deviceId));
    // Built here rather than through post_json_authorized: the reply is read differently.
    const http::Request request{
        "POST", url, {{"Authorization", bearer_value(config)}, {"Content-Type", "application/json"}}, "{}"};
    auto sent = client->send(request);
    if (auto* e = std::get_if<http::TransferError>(&sent)) return err_text(labelled_failure_text("claim request", *e));
    const auto& reply = std::get<http::Response>(sent);

    if (reply.status == 204) {
        log_http_exchange("POST", url, "{}", 204, "<no content>");
        return std::optional<json::Value>();
    }
    if (reply.body_error) return err_text(labelled_failure_text("claim read body", *reply.body_error));
    const std::string body = text::from_utf8_lossy(reply.body);
    log_http_exchange("POST", url, "{}", reply.status, body);

    if (reply.status < 200 || reply.status > 299)
        return err("Keldo claim HTTP {}: {}", http::status_with_reason(reply.status), body);
    auto envelope = read_envelope<ClaimData>(body);
    if (!envelope) return err("Keldo JSON parse failed: {}; body={}", envelope.error(), body);
    if (envelope->code != 0) return err("Keldo API {}: {}", envelope->code, envelope->message);
    if (!envelope->data) return err("Keldo API missing data: {}", body);
    return std::move(envelope->data->task);
}

Result<json::Value> get_device_tasks(const KeldoConfig& config, std::uint32_t page, std::uint32_t page_size,
                                     std::string_view status, std::string_view app_id, std::string_view seller_nick) {
    const std::string query = fmt::format("page={}&pageSize={}&status={}&appId={}&sellerNick={}", page, page_size,
                                          form_urlencode(status), form_urlencode(app_id), form_urlencode(seller_nick));
    const std::string log_query =
        fmt::format("page={}&pageSize={}&status={}&appId={}&sellerNick={}", page, page_size, status, app_id, seller_nick);
    return send_authorized_without_body(config, "GET", fmt::format("/devices/{}/tasks", config.deviceId), query,
                                        log_query);
}

Result<json::Value> post_task_cancel(const KeldoConfig& config, std::string_view task_id) {
    AMBREL_TRY(validate_task_id(task_id));
    return post_json_authorized(config, fmt::format("/publish-tasks/{}/cancel", task_id), json::Value::object());
}

Result<json::Value> post_tasks_delete(const KeldoConfig& config, const std::vector<std::string>& task_ids,
                                      std::string_view app_id, std::string_view seller_nick) {
    json::Value body = json::Value::object();
    body["appId"] = app_id;
    body["sellerNick"] = seller_nick;
    body["taskIds"] = task_ids;
    return post_json_authorized(config, fmt::format("/devices/{}/tasks/delete", config.deviceId), body);
}

Result<json::Value> post_task_heartbeat(const KeldoConfig& config, std::string_view task_id, std::int64_t attempt_no,
                                        std::string_view current_step) {
    AMBREL_TRY(validate_task_id(task_id));
    json::Value body = json::Value::object();
    body["attemptNo"] = attempt_no;
    body["clientTime"] = iso_utc_now();
    body["currentStep"] = current_step;
    body["progress"] = 0;
    body["status"] = "RUNNING";
    return post_json_authorized(config, fmt::format("/publish-tasks/{}/heartbeat", task_id), body);
}

}  // namespace ambrel
