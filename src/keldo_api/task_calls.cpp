/*
 * Claims, lists, cancels, deletes and keeps alive the tasks of one device. The claim goes through
 * send_enveloped and is read into ClaimData; the other calls go through the shared senders of
 * transport.h, which return the reply's data member as plain JSON. No state is kept between calls:
 * address, device id and token come from the config each time.
 */
#include "keldo_api/task_calls.h"

#include "config/paths.h"
#include "core/clock.h"
#include "keldo_api/enveloped_call.h"
#include "keldo_api/exchange_log.h"
#include "keldo_api/transport.h"

namespace ambrel {

Result<std::optional<json::Value>> post_task_claim(const KeldoConfig& config) {
    AMBREL_TRY_ASSIGN(auto client, build_http_client());
    const std::string url = keldo_url(config.apiBase, fmt::format("/devices/{}/tasks/claim", config.deviceId));
    // Built here rather than through post_json_authorized: the reply is read differently.
    const http::Request request{
        "POST", url, {{"Authorization", bearer_value(config)}, {"Content-Type", "application/json"}}, "{}"};
    // A 204 is the platform's answer that there is no task, as is data without one.
    AMBREL_TRY_ASSIGN(ClaimData data, send_enveloped<ClaimData>("claim", client, request, "{}", ClaimData{}));
    // The move is needed because task is a member of a local; a plain return would copy the whole
    // JSON value.
    return std::move(data.task);
}

Result<json::Value> get_device_tasks(const KeldoConfig& config, std::uint32_t page, std::uint32_t page_size,
                                     std::string_view status, std::string_view app_id, std::string_view seller_nick) {
    // Text filters are encoded so that a & or = inside one cannot start another pair: "a&b" goes
    // out as a%26b. An empty filter still sends its name, as in "status=".
    const std::string query = fmt::format("page={}&pageSize={}&status={}&appId={}&sellerNick={}", page, page_size,
                                          form_urlencode(status), form_urlencode(app_id), form_urlencode(seller_nick));
    // The same pairs unencoded, for the log and failure texts only; keep both formats in step.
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
    // Tested first, since the id is placed in the URL path.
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
