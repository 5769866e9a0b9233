/*
 * Tells the platform how a task ended and where its evidence lies. Both calls take the same path:
 * test the task id, build a client, compose the URL, write the JSON text, then hand request and
 * text to send_enveloped, which yields the typed response. A failure at an earlier step returns at
 * once, so nothing has been sent by then.
 */
#include "keldo_api/report_calls.h"

#include "config/paths.h"
#include "keldo_api/enveloped_call.h"
#include "keldo_api/transport.h"
#include "platform/host_path.h"

namespace ambrel {

namespace {

// An absent path becomes JSON null rather than a left-out key, so the body has the same keys for
// every run.
json::Value path_or_null(const std::optional<std::filesystem::path>& p) {
    return p ? json::Value(host_path::display(*p)) : json::Value(nullptr);
}

}  // namespace

Result<KeldoReportResponse> post_task_report(const KeldoConfig& config, std::string_view task_id,
                                             const json::Value& report) {
    // The id becomes part of the URL path below, so it is tested before the URL is built.
    AMBREL_TRY(validate_task_id(task_id));
    AMBREL_TRY_ASSIGN(auto client, build_http_client());
    const std::string url = keldo_url(config.apiBase, fmt::format("/publish-tasks/{}/result", task_id));
    auto text = json::dump_compact(report);
    // A report that cannot be written is not sent: the send fails with the writer's text.
    if (!text) return err_text(labelled_failure_text("report request", {http::FailureKind::Other, text.error()}));

    const http::Request request{
        "POST", url, {{"Authorization", bearer_value(config)}, {"Content-Type", "application/json"}}, *text};
    return send_enveloped<KeldoReportResponse>("report", client, request, *text);
}

Result<KeldoArtifactsResponse> post_task_artifacts(const KeldoConfig& config, std::string_view task_id,
                                                   const std::optional<std::filesystem::path>& events_path,
                                                   const std::optional<std::filesystem::path>& trace_path,
                                                   const std::vector<std::filesystem::path>& screenshot_paths,
                                                   const std::optional<std::string>& run_id) {
    AMBREL_TRY(validate_task_id(task_id));
    AMBREL_TRY_ASSIGN(auto client, build_http_client());
    const std::string url = keldo_url(config.apiBase, fmt::format("/publish-tasks/{}/artifacts", task_id));

    json::Value body = json::Value::object();
    body["deviceId"] = config.deviceId;
    body["eventsPath"] = path_or_null(events_path);
    body["runId"] = run_id ? json::Value(*run_id) : json::Value(nullptr);
    // Made an array before the loop, so a run without screenshots sends [] and not null.
    body["screenshotPaths"] = json::Value::array();
    for (const auto& p : screenshot_paths) body["screenshotPaths"].push_back(host_path::display(p));
    body["tracePath"] = path_or_null(trace_path);
    auto text = json::dump_compact(body);
    if (!text) return err_text(labelled_failure_text("artifacts request", {http::FailureKind::Other, text.error()}));

    // Not const as in post_task_report, because the path headers are appended below.
    http::Request request{
        "POST", url, {{"Authorization", bearer_value(config)}, {"Content-Type", "application/json"}}, *text};
    // Raw UTF-8 bytes; a path with a control character fails the send before anything goes out.
    if (events_path) request.headers.push_back({"X-Keldo-Events-Path", body["eventsPath"].get<std::string>()});
    // Taken from the body so that header and body name the same path. The test on trace_path must
    // stay: without a path the member is null and holds no string to get.
    if (trace_path) request.headers.push_back({"X-Keldo-Trace-Path", body["tracePath"].get<std::string>()});
    return send_enveloped<KeldoArtifactsResponse>("artifacts", client, request, *text);
}

}  // namespace ambrel
