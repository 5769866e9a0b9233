/*
 * Turns a worker's outcome into the JSON object posted to the platform, and finds the image files
 * a run left in a directory. A usable worker result goes through `build_final_report`, which fails
 * when a member it needs is missing; the runner then falls back to `build_crash_report`, which
 * reads no worker document and so cannot fail that way. Both give the object a `reportId` made
 * from task id and attempt, and the outbox names its file after it. Nothing is kept between calls.
 */
#include "tasks/reports.h"

#include <algorithm>

#include "core/clock.h"
#include "core/text.h"
#include "platform/host_path.h"
#include "tasks/task_fields.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoResultLine = "RPA worker exited without KELDO_WORKER_RESULT";

// Anything that is not a string, a number included, becomes null rather than being converted.
json::Value text_or_null(const json::Value* v) { return v && v->is_string() ? *v : json::Value(nullptr); }

// One value for itemId, platformProductId and taobaoItemId: the result's itemId
// decides when present at all; only without it is taobaoItemId looked at.
json::Value item_id(const json::Value& r) {
    if (const json::Value* id = json::member(r, "itemId")) return text_or_null(id);
    return text_or_null(json::member(r, "taobaoItemId"));
}

// A `runId` inside `artifacts` decides even when it is not a string, and then gives null. The
// result's own `runId` is used only when `artifacts` or its `runId` is absent.
json::Value run_id(const json::Value& w, const json::Value& r) {
    if (const json::Value* artifacts = json::member(w, "artifacts")) {
        if (const json::Value* id = json::member(*artifacts, "runId")) return text_or_null(id);
    }
    return text_or_null(json::member(r, "runId"));
}

// An absent attempt number, or one that does not fit a signed 64-bit integer, counts as the first
// attempt.
std::int64_t attempt_no(const json::Value& w) {
    const json::Value* a = json::member(w, "attemptNo");
    return a ? json::as_int64(*a).value_or(1) : 1;
}

}  // namespace

// Fails on the first of taskId, productId, status or `result` that is missing. A missing
// sellerNick is tolerated and reported as empty text.
Result<TaskReport> build_final_report(const KeldoConfig& config, const json::Value& w) {
    AMBREL_TRY_ASSIGN(const std::string task_id, require_string_field(w, "taskId"));
    const std::string* seller = json::string_member(w, "sellerNick");
    AMBREL_TRY_ASSIGN(const std::string product_id, require_string_field(w, "productId"));
    const json::Value* ok_member = json::member(w, "ok");
    // Only a JSON `true` is success; an absent `ok`, or one such as 1 or "true", takes the failure
    // branch below.
    const bool ok = ok_member && ok_member->is_boolean() && ok_member->get<bool>();
    AMBREL_TRY_ASSIGN(const std::string status, require_string_field(w, "status"));
    const json::Value* r = json::member(w, "result");
    if (!r) return err("workerResult.result is missing");

    const std::string* step_text = json::string_member(*r, "step");
    const std::string step = step_text ? *step_text : "CHECK_LOGIN";
    const json::Value* phase = json::member(*r, "phase");
    const std::string* message = json::string_member(*r, "message");
    const std::int64_t attempt = attempt_no(w);
    const json::Value item = item_id(*r);

    // For task "T7" on attempt 2 the `reportId` is "T7-2-final". Storing the same attempt again
    // therefore replaces its outbox file, while another attempt gets its own.
    TaskReport report = {
        {"taskId", task_id},
        {"deviceId", config.deviceId},
        {"sellerNick", seller ? *seller : std::string()},
        {"productId", product_id},
        {"ok", ok},
        {"status", status},
        {"itemId", item},
        {"platformProductId", item},
        {"reportId", fmt::format("{}-{}-final", task_id, attempt)},
        {"attemptNo", attempt},
        {"taobaoItemId", item},
        {"step", step},
        {"phase", phase ? *phase : json::Value("rpa")},
        {"runId", run_id(w, *r)},
        {"finishedAt", iso_utc_now()},
    };
    // These two are copied as they are, whatever their JSON type, and the key is left out when the
    // worker gave none.
    if (const json::Value* enrich = json::member(*r, "enrichStatus")) report["enrichStatus"] = *enrich;
    if (const json::Value* rule_pack = json::member(w, "rulePack")) report["rulePack"] = *rule_pack;
    if (ok) {
        if (message) report["message"] = *message;
    } else {
        // The status doubles as the error code. With no message, status "FAILED" at step "LOGIN"
        // reads "Worker stopped at LOGIN with status FAILED".
        report["errorCode"] = status;
        report["errorMessage"] = message ? *message : fmt::format("Worker stopped at {} with status {}", step, status);
    }
    return report;
}

TaskReport build_crash_report(const KeldoConfig& config, std::string_view task_id, std::string_view shop,
                              std::string_view product_id, std::string_view stderr_text) {
    // The error output is cut, not trimmed: only the test for content ignores blanks.
    const std::string error_message = text::trim(stderr_text).empty()
                                          ? std::string(kNoResultLine)
                                          : std::string(text::first_code_points(stderr_text, 4000));
    return TaskReport{
        {"attemptNo", 1},
        {"deviceId", config.deviceId},
        {"enrichStatus", "SKIPPED"},
        {"errorCode", "WORKER_CRASH"},
        {"errorMessage", error_message},
        {"finishedAt", iso_utc_now()},
        {"itemId", nullptr},
        {"ok", false},
        {"phase", "rpa"},
        {"platformProductId", nullptr},
        {"productId", product_id},
        {"reportId", fmt::format("{}-1-final", task_id)},
        {"shopId", shop},
        {"status", "FAILED"},
        {"step", "CHECK_LOGIN"},
        {"taobaoItemId", nullptr},
        {"taskId", task_id},
    };
}

std::vector<fs::path> list_screenshots(const fs::path& dir) {
    std::vector<fs::path> shots;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return shots;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error partway ends the scan but keeps the images found so far.
        if (ec) break;
        // The display text, which never throws: what of a name is not valid Unicode (bytes
        // that are not UTF-8; on Windows an unpaired surrogate) is U+FFFD there, so an
        // extension holding it never matches one of the three.
        const std::string name = host_path::display(it->path().filename());
        const auto dot = name.rfind('.');
        // A name such as ".png" has its only dot in front and counts as having no extension.
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext = name.substr(dot + 1);
        // Lowers ASCII letters only, whatever the locale: 'P' (80) becomes 'p' (112), so "a.b.PNG"
        // gives "png".
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (ext == "png" || ext == "jpg" || ext == "jpeg") shots.push_back(it->path());
    }
    // Directory order is unspecified, so sorting makes the list repeatable. The order is textual:
    // "10.png" comes before "2.png".
    std::sort(shots.begin(), shots.end());
    return shots;
}

}  // namespace ambrel
