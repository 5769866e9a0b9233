/*
 * Carries out the task commands that talk to the platform without starting a worker. Each call
 * finds the data directory, builds its configuration from it and then makes its requests, so no
 * configuration is shared between calls. Claiming first retries stored reports, then checks
 * consent and the run flag before asking for a task, and the claimed task ends up as an inbox
 * file. Reporting starts from such a file and posts directly.
 */
#include "tasks/task_commands.h"

#include <filesystem>

#include "config/client_config.h"
#include "config/keldo_config.h"
#include "config/paths.h"
#include "keldo_api/report_calls.h"
#include "keldo_api/task_calls.h"
#include "logging/client_log.h"
#include "platform/host_path.h"
#include "tasks/claim_run.h"
#include "tasks/inbox.h"
#include "tasks/outbox.h"
#include "tasks/reports.h"
#include "tasks/task_state.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

struct Call {
    fs::path root;
    KeldoConfig config;
};

Result<Call> begin_call() {
    AMBREL_TRY_ASSIGN(fs::path root, app_data_dir());
    // Built before `root` is moved into the result, since it still reads the path.
    KeldoConfig k = device_config(root);
    return Call{std::move(root), std::move(k)};
}

}  // namespace

Result<json::Ordered> claim_keldo_task_blocking() {
    AMBREL_TRY_ASSIGN(const Call call, begin_call());
    (void)flush_report_outbox(call.root, call.config);
    AMBREL_TRY_ASSIGN(const ClientConfig client, load_client_config(call.root));
    if (!client.settings.agreementAccepted) return err_text("请先在设置中阅读并同意使用协议");
    // Tested before the claim, so that no task is taken from the platform while a run is active.
    if (TASK_RUNNING.load()) return err_text("已有任务正在执行");

    AMBREL_TRY_ASSIGN(const std::optional<json::Value> task, post_task_claim(call.config));
    json::Ordered answer = json::Ordered::object();
    // An empty queue is a success: both keys are present and null, and no file is written.
    if (!task) {
        answer["task"] = nullptr;
        answer["taskPath"] = nullptr;
        return answer;
    }
    AMBREL_TRY_ASSIGN(const fs::path written, write_task_inbox(call.root, *task));
    answer["task"] = json::Ordered(*task);
    answer["taskPath"] = path_text_relative_to(call.root, written);
    return answer;
}

Result<json::Value> report_keldo_result_blocking(std::string_view task_path,
                                                 const std::optional<json::Value>& worker_result,
                                                 const std::optional<std::string>& stderr_text) {
    AMBREL_TRY_ASSIGN(const Call call, begin_call());
    AMBREL_TRY_ASSIGN(const std::string relative, resolve_task_path(call.root, task_path));
    const fs::path task_file = host_path::join(call.root, host_path::from_utf8(relative));
    // Read even when a worker result is given, because the post below is addressed by the file's
    // taskId.
    AMBREL_TRY_ASSIGN(const TaskSummary summary, read_task_summary(task_file));

    TaskReport report;
    // A JSON null counts as no result, just like an absent one, and leads to the crash report.
    if (worker_result && !worker_result->is_null()) {
        // A result that cannot be turned into a report ends the command with that error; unlike
        // the runner, this path does not fall back to a crash report.
        AMBREL_TRY_ASSIGN(report, build_final_report(call.config, *worker_result));
    } else {
        report = build_crash_report(call.config, summary.taskId, summary.sellerNick, summary.productId,
                                    stderr_text.value_or(""));
    }
    // Only a failed call is an error here. A reply that does not accept the report is still
    // returned, for the caller to judge from `response`.
    AMBREL_TRY_ASSIGN(const KeldoReportResponse reply, post_task_report(call.config, summary.taskId, report));
    return json::Value{{"report", std::move(report)}, {"response", serialize_report_response(reply)}};
}

Result<std::uint64_t> flush_pending_reports_blocking() {
    AMBREL_TRY_ASSIGN(const Call call, begin_call());
    return flush_report_outbox(call.root, call.config);
}

Result<json::Value> list_keldo_tasks_blocking(std::uint32_t page, std::uint32_t page_size, std::string_view status,
                                              std::string_view app_id, std::string_view seller_nick) {
    AMBREL_TRY_ASSIGN(const Call call, begin_call());
    return get_device_tasks(call.config, page, page_size, status, app_id, seller_nick);
}

std::int64_t deleted_count(const json::Value& data) {
    const json::Value* deleted = json::member(data, "deleted");
    return deleted ? json::as_int64(*deleted).value_or(0) : 0;
}

Result<json::Value> delete_keldo_tasks_blocking(const std::vector<std::string>& task_ids, std::string_view app_id,
                                                std::string_view seller_nick) {
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    // All ids are checked before the request goes out, so one bad id stops the whole deletion with
    // nothing deleted.
    for (const std::string& id : task_ids) AMBREL_TRY(validate_task_id(id));
    KeldoConfig config = device_config(root);
    AMBREL_TRY_ASSIGN(json::Value data, post_tasks_delete(config, task_ids, app_id, seller_nick));
    // The count is for the log only; a reply without a usable `deleted` logs 0 and is still
    // returned whole.
    append_client_log(root, fmt::format("已删除 {} 条非发布中任务", deleted_count(data)));
    return data;
}

}  // namespace ambrel
