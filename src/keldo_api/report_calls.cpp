#include "keldo_api/report_calls.h"

#include "platform/host_path.h"
#include "config/paths.h"
#include "core/text.h"
#include "keldo_api/exchange_log.h"
#include "keldo_api/transport.h"

namespace ambrel {

namespace {

// The shared tail of both calls: send, read, log, then judge status and envelope.
template <class T>
Result<T> send_typed(std::string_view what, http::HttpClient& client, const http::Request& request,
                     std::string_view request_text) {
    auto sent = client.send(request);
    if (auto* e = std::get_if<http::TransferError>(&sent))
        return err_text(labelled_failure_text(fmt::format("{} request", what), *e));
    const auto& reply = std::get<http::Response>(sent);
    if (reply.body_error) return err_text(labelled_failure_text(fmt::format("{} read body", what), *reply.body_error));
    const std::string body = text::from_utf8_lossy(reply.body);
    log_http_exchange("POST", request.url, request_text, reply.status, body);

    if (reply.status < 200 || reply.status > 299)
        return err("Keldo {} HTTP {}: {}", what, http::status_with_reason(reply.status), body);
    auto envelope = read_envelope<T>(body);
    if (!envelope) return err("Keldo JSON parse failed: {}; body={}", envelope.error(), body);
    if (envelope->code != 0) return err("Keldo API {}: {}", envelope->code, envelope->message);
    if (!envelope->data) return err("Keldo API missing data: {}", body);
    return std::move(*envelope->data);
}

json::Value path_or_null(const std::optional<std::filesystem::path>& p) {
    return p ? json::Value(host_path::display(*p)) : json::Value(nullptr);
}

}  // namespace

Result<KeldoReportResponse> post_task_report(const KeldoConfig& config, std::string_view task_id,
                                             const json::Value& report) {
    AMBREL_TRY(validate_task_id(task_id));
    auto client = build_http_client();
    if (!client) return std::move(client).take_error();
    const std::string url = keldo_url(config.apiBase, fmt::format("/publish-tasks/{}/result", task_id));
    auto text = json::dump_compact(report);
    // A report that cannot be written is not sent: the send fails with the writer's text.
    if (!text) return err_text(labelled_failure_text("report request", {http::FailureKind::Other, text.error()}));

    const http::Request request{
        "POST", url, {{"Authorization", bearer_value(config)}, {"Content-Type", "application/json"}}, *text};
    return send_typed<KeldoReportResponse>("report", *client, request, *text);
}

Result<KeldoArtifactsResponse> post_task_artifacts(const KeldoConfig& config, std::string_view task_id,
                                                   const std::optional<std::filesystem::path>& events_path,
                                                   const std::optional<std::filesystem::path>& trace_path,
                                                   const std::vector<std::filesystem::path>& screenshot_paths,
                                                   const std::optional<std::string>& run_id) {
    AMBREL_TRY(validate_task_id(task_id));
    auto client = build_http_client();
    if (!client) return std::move(client).take_error();
    const std::string url = keldo_url(config.apiBase, fmt::format("/publish-tasks/{}/artifacts", task_id));

    json::Value body = json::Value::object();
    body["deviceId"] = config.deviceId;
    body["eventsPath"] = path_or_null(events_path);
    body["runId"] = run_id ? json::Value(*run_id) : json::Value(nullptr);
    body["screenshotPaths"] = json::Value::array();
    for (const auto& p : screenshot_paths) body["screenshotPaths"].push_back(host_path::display(p));
    body["tracePath"] = path_or_null(trace_path);
    auto text = json::dump_compact(body);
    if (!text) return err_text(labelled_failure_text("artifacts request", {http::FailureKind::Other, text.error()}));

    http::Request request{
        "POST", url, {{"Authorization", bearer_value(config)}, {"Content-Type", "application/json"}}, *text};
    // Raw UTF-8 bytes; a path with a control character fails the send before anything goes out.
    if (events_path) request.headers.push_back({"X-Keldo-Events-Path", body["eventsPath"].get<std::string>()});
    if (trace_path) request.headers.push_back({"X-Keldo-Trace-Path", body["tracePath"].get<std::string>()});
    return send_typed<KeldoArtifactsResponse>("artifacts", *client, request, *text);
}

}  // namespace ambrel
