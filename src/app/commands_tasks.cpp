// The task commands: claim and run, run a task file, stop a task, and the commands that
// deal with platform tasks without running the worker. Every body runs on the blocking
// pool; a run holds its thread for the whole run, a stop for up to about 10 s.
#include "app/commands.h"
#include "config/keldo_config.h"
#include "config/paths.h"
#include "desktop/shop_windows.h"
#include "keldo_api/task_calls.h"
#include "logging/client_log.h"
#include "tasks/claim_run.h"
#include "tasks/run_registry.h"
#include "tasks/task_commands.h"

namespace ambrel {

namespace {

// Stops the local run first, then closes its browser window, and only then cancels the task on the
// platform. An error in any step but the window closing ends the command there.
Result<Answer> stop_keldo_task(const Args& args, const CallContext&) {
    AMBREL_TRY_ASSIGN(const std::filesystem::path root, app_data_dir());
    const std::string& task_id = args.text("taskId");
    // Checked first, because the same id then goes to the stop request, the window closing, the
    // log and the platform call.
    AMBREL_TRY(validate_task_id(task_id));
    // If the stop request fails, the platform task is left uncancelled.
    AMBREL_TRY(request_task_stop(task_id));
    // A window that will not close is only logged, so it cannot keep the cancel from reaching the
    // platform.
    if (auto closed = close_task_shop_window(root, task_id); !closed) {
        append_client_log(root, fmt::format("任务 {} 取消后关闭浏览器失败：{}", task_id, closed.error()));
    }
    KeldoConfig config = device_config(root);
    // A failure here is returned although the local stop has already gone through; the log line
    // below is therefore written only for a cancel the platform accepted.
    AMBREL_TRY_ASSIGN(const json::Value data, post_task_cancel(config, task_id));
    append_client_log(root, fmt::format("任务 {} 已取消", task_id));
    return Answer(data);
}

Result<Answer> claim_and_run(const Args&, const CallContext&) {
    AMBREL_TRY_ASSIGN(const ClaimRunResult r, claim_and_run_keldo_task());
    return claim_run_result_to_json(r);
}

Result<Answer> run_worker(const Args& args, const CallContext&) {
    AMBREL_TRY_ASSIGN(const WorkerRunResult r, run_rpa_worker(args.text("taskPath")));
    return serialize_worker_run_result(r);
}

Result<Answer> claim_task(const Args&, const CallContext&) { return claim_keldo_task_blocking(); }

// Only taskPath is required; workerResult and stderr may be left out of the page's call and are
// handed on as optionals.
Result<Answer> report_result(const Args& args, const CallContext&) {
    AMBREL_TRY_ASSIGN(const json::Value r,
                      report_keldo_result_blocking(args.text("taskPath"), args.optional_value("workerResult"),
                                                   args.optional_text("stderr")));
    return Answer(r);
}

Result<Answer> flush_reports(const Args&, const CallContext&) {
    AMBREL_TRY_ASSIGN(const std::uint64_t delivered, flush_pending_reports_blocking());
    return Answer(delivered);
}

// Page numbers and filters are passed on as received, with no range check or trimming here.
Result<Answer> list_tasks(const Args& args, const CallContext&) {
    AMBREL_TRY_ASSIGN(const json::Value data,
                      list_keldo_tasks_blocking(args.u32("page"), args.u32("pageSize"), args.text("status"),
                                                args.text("appId"), args.text("sellerNick")));
    return Answer(data);
}

// One appId and sellerNick pair goes with the whole list of ids.
Result<Answer> delete_tasks(const Args& args, const CallContext&) {
    AMBREL_TRY_ASSIGN(const json::Value data, delete_keldo_tasks_blocking(args.text_list("taskIds"), args.text("appId"),
                                                                          args.text("sellerNick")));
    return Answer(data);
}

}  // namespace

// Argument names and kinds here must match what the bodies read: list_tasks calls
// args.u32("page"), so "page" is declared as U32.
std::vector<Command> task_commands() {
    // A synchronous body would hold up the thread that delivers the page's calls, and a stop could
    // not get through while a run lasts.
    constexpr RunMode kBlocking = RunMode::AsyncBlocking;
    return {
        {"claim_keldo_task", kBlocking, {}, claim_task},
        {"claim_and_run_keldo_task", kBlocking, {}, claim_and_run},
        {"run_rpa_worker", kBlocking, {{"taskPath", ArgKind::Text}}, run_worker},
        {"report_keldo_result",
         kBlocking,
         {{"taskPath", ArgKind::Text}, {"workerResult", ArgKind::OptionalValue}, {"stderr", ArgKind::OptionalText}},
         report_result},
        {"flush_pending_reports", kBlocking, {}, flush_reports},
        {"list_keldo_tasks",
         kBlocking,
         {{"page", ArgKind::U32},
          {"pageSize", ArgKind::U32},
          {"status", ArgKind::Text},
          {"appId", ArgKind::Text},
          {"sellerNick", ArgKind::Text}},
         list_tasks},
        {"delete_keldo_tasks",
         kBlocking,
         {{"taskIds", ArgKind::TextList}, {"appId", ArgKind::Text}, {"sellerNick", ArgKind::Text}},
         delete_tasks},
        {"stop_keldo_task", kBlocking, {{"taskId", ArgKind::Text}}, stop_keldo_task},
    };
}

}  // namespace ambrel
