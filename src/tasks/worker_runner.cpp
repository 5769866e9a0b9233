#include "tasks/worker_runner.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "config/code_root.h"
#include "core/text.h"
#include "keldo_api/report_calls.h"
#include "logging/client_log.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "tasks/heartbeat.h"
#include "tasks/outbox.h"
#include "tasks/reports.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStderrLogChars = 4000;

std::string decode(process::Drained drained) { return text::from_utf8_lossy(drained.bytes); }

// Gives the output pipes their grace on every way out: the readers are joined after the
// worker is gone, and must not wait for a process it left holding a pipe.
struct GraceOnExit {
    process::DrainDeadline& deadline;
    ~GraceOnExit() { deadline.set(process::DrainDeadline::Clock::now() + kWorkerOutputGrace); }
};

// Raises the run's done flag on every way out, so that its heartbeat thread ends at its
// next wake-up without posting.
struct RaiseOnExit {
    SharedFlag flag;
    ~RaiseOnExit() { flag->store(true); }
};

// One output pipe drained on a thread of its own until its end or `deadline`. The thread
// is joined before the object goes, so the text it fills never outlives it.
class Reader {
public:
    using Body = std::string (*)(process::ReadPipe, const process::DrainDeadline&);
    // Throws std::system_error when the system refuses the thread.
    Reader(Body body, process::ReadPipe pipe, const process::DrainDeadline& deadline)
        : thread_([this, body, &deadline, p = std::move(pipe)]() mutable { text_ = body(std::move(p), deadline); }) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (thread_.joinable()) thread_.join();
    }

    std::string join() {
        if (thread_.joinable()) thread_.join();
        return std::move(text_);
    }

private:
    std::string text_;
    std::thread thread_;
};

// What the report steps of a run give for its answer.
struct ReportOutcome {
    std::optional<json::Value> report;
    std::optional<json::Value> response;
    std::optional<json::Value> artifacts;
    std::optional<std::string> error;
};

void add_error(std::optional<std::string>& error, std::string text) {
    error = error ? fmt::format("{}; {}", *error, text) : std::move(text);
}

// Stores the report in the outbox, posts it and removes the stored file once the
// platform has accepted it; a failed post leaves the file for the next flush.
Result<KeldoReportResponse> deliver_report(const fs::path& root, const KeldoConfig& config, std::string_view task_id,
                                           const json::Value& report) {
    auto stored = store_report_in_outbox(root, task_id, report);
    AMBREL_TRY_ASSIGN(KeldoReportResponse reply, post_task_report(config, task_id, report));
    if (reply.accepted && stored) {
        std::error_code ec;
        fs::remove(*stored, ec);
    }
    return reply;
}

ReportOutcome report_run(const fs::path& root, const KeldoConfig& config, const TaskSummary& summary,
                         const std::optional<json::Value>& worker_result, std::string_view stderr_text, bool stopped) {
    ReportOutcome out;
    if (!config.reportEnabled) return out;
    std::optional<TaskReport> report;
    bool from_result = false;
    if (worker_result) {
        auto built = build_final_report(config, *worker_result);
        if (built) {
            report = std::move(*built);
            from_result = true;
        } else {
            out.error = built.error();
        }
    }
    // A result the report cannot be built from still ends the attempt on the platform:
    // it is told of a crash rather than left with a claimed task nobody reports.
    if (!report)
        report = build_crash_report(config, summary.taskId, summary.sellerNick, summary.productId, stderr_text);
    out.report = *report;

    auto reply = deliver_report(root, config, summary.taskId, *report);
    if (!reply) {
        add_error(out.error, reply.error());
    } else {
        out.response = serialize_report_response(*reply);
        if (from_result && !stopped && config.uploadArtifacts) {
            auto uploaded = upload_run_artifacts(config, summary.taskId, *worker_result);
            if (uploaded)
                out.artifacts = serialize_artifacts_response(*uploaded);
            else
                add_error(out.error, fmt::format("artifacts: {}", uploaded.error()));
        }
    }
    if (out.error) append_client_log(root, fmt::format("任务 {} 回传异常：{}", summary.taskId, *out.error));
    return out;
}

void clear_registration() {
    std::lock_guard lock(RUNNING_TASK.mutex);
    RUNNING_TASK.value.reset();
}

// A worker that could not be run to its end leaves no result; with reporting on the
// platform gets a crash report carrying the failure, so the claimed task does not stay
// claimed with nobody to report it. The registry entry goes first: a stop waiting for
// this run need not wait for the report.
Error fail_run(const fs::path& root, const KeldoConfig& config, const TaskSummary& summary, std::string text) {
    clear_registration();
    (void)report_run(root, config, summary, std::nullopt, text, false);
    return err_text(std::move(text));
}

// Registers the run in RUNNING_TASK, unless its id was stopped before it started (that
// entry is then used up).
Status register_run(const std::string& task_id, const SharedFlag& cancel) {
    std::lock_guard running(RUNNING_TASK.mutex);
    std::lock_guard listed(PRE_CANCELLED_TASKS.mutex);
    auto& ids = PRE_CANCELLED_TASKS.value;
    if (auto it = std::find(ids.begin(), ids.end(), task_id); it != ids.end()) {
        ids.erase(it);
        return err_text("任务启动前已取消");
    }
    RUNNING_TASK.value = RunningTask{task_id, cancel};
    return {};
}

}  // namespace

std::string read_child_output(process::ReadPipe pipe, const process::DrainDeadline& deadline) {
    return decode(process::drain_until(std::move(pipe), deadline));
}
std::string read_child_stderr(process::ReadPipe pipe, const process::DrainDeadline& deadline) {
    return decode(process::drain_until(std::move(pipe), deadline));
}

Result<KeldoArtifactsResponse> upload_run_artifacts(const KeldoConfig& config, std::string_view task_id,
                                                    const json::Value& w) {
    static const json::Value none;
    const json::Value* artifacts = json::member(w, "artifacts");
    const json::Value& a = artifacts ? *artifacts : none;
    auto path_at = [&a](std::string_view key) -> std::optional<fs::path> {
        const std::string* s = json::string_member(a, key);
        if (!s) return std::nullopt;
        return host_path::from_utf8(*s);
    };
    const std::optional<fs::path> events = path_at("events");
    const std::optional<fs::path> trace = path_at("trace");
    const std::optional<fs::path> screenshots_dir = path_at("screenshotsDir");
    const std::string* run_id_text = json::string_member(a, "runId");
    const std::optional<std::string> run_id = run_id_text ? std::optional<std::string>(*run_id_text) : std::nullopt;
    const std::vector<fs::path> screenshots =
        screenshots_dir ? list_screenshots(*screenshots_dir) : std::vector<fs::path>{};
    return post_task_artifacts(config, task_id, events, trace, screenshots, run_id);
}

Result<process::Options> worker_command(const fs::path& app_data_dir, const fs::path& code_root,
                                        const std::optional<fs::path>& script, const fs::path& node_exe,
                                        const fs::path& dev_project_dir, const fs::path& task_file) {
    const std::string task = worker_path_text(task_file);
    process::Options o;
    if (script) {
        o.program = host_path::from_utf8(worker_path_text(node_exe));
        o.args = {worker_path_text(*script), "worker", "--task", task};
        o.cwd = host_path::from_utf8(worker_path_text(code_root));
    } else {
        AMBREL_TRY_ASSIGN(o, process::npm_worker_options(task));
        o.cwd = dev_project_dir;
    }
    o.env = {{"AMBREL_DATA_ROOT", worker_path_text(app_data_dir)}, {"AMBREL_CODE_ROOT", worker_path_text(code_root)}};
    o.input = process::Input::Inherit;
    return o;
}

Result<WorkerRunResult> run_task_worker(const fs::path& root, std::string_view task_path) {
    AMBREL_TRY_ASSIGN(RunningTaskGuard guard, RunningTaskGuard::take());
    return run_task_worker(std::move(guard), root, task_path);
}

Result<WorkerRunResult> run_task_worker([[maybe_unused]] RunningTaskGuard guard, const fs::path& root,
                                        std::string_view task_path) {
    KeldoConfig config = device_config(root);

    const fs::path task_file = host_path::join(root, host_path::from_utf8(task_path));
    auto read_summary = read_task_summary(task_file);
    const TaskSummary summary =
        read_summary ? std::move(*read_summary) : TaskSummary{"unknown", config.shopId, "unknown"};
    AMBREL_TRY_ASSIGN(const std::string document_text, fsx::read_file(task_file));
    AMBREL_TRY_ASSIGN(const json::Value document, json::parse_value(document_text));
    const std::int64_t attempt_no = read_attempt_no(document);

    append_client_log(root, fmt::format("开始执行任务 {}", summary.taskId));

    const SharedFlag cancel = make_flag();
    const SharedFlag done = make_flag();
    const RaiseOnExit done_on_exit{done};
    // A heartbeat the system cannot start leaves the run without one; the run itself
    // and its report are worth more than the platform's progress view.
    (void)start_heartbeat(HeartbeatJob{config, summary.taskId, done, cancel, attempt_no});

    AMBREL_TRY(register_run(summary.taskId, cancel));

    const fs::path code = code_root();
    const std::optional<fs::path> script = find_worker_script(code);
    auto command = worker_command(root, code, script, resolve_node_exe(), dev_project_root(), task_file);
    if (!command) return fail_run(root, config, summary, fmt::format("启动执行器失败：{}", command.error()));

    // Declared before the worker, so that on every early way out the worker's tree is
    // ended (its Process dropped), then the pipes get their grace, then the readers are
    // joined.
    process::DrainDeadline output_deadline;
    std::optional<Reader> out_reader;
    std::optional<Reader> err_reader;
    const GraceOnExit grace_on_exit{output_deadline};
    auto started = process::Process::start(*command);
    if (!started) return fail_run(root, config, summary, fmt::format("启动执行器失败：{}", started.error()));
    process::Process worker = std::move(*started);

    auto out_pipe = worker.take_stdout();
    if (!out_pipe) return fail_run(root, config, summary, "无法读取执行器输出");
    auto err_pipe = worker.take_stderr();
    if (!err_pipe) return fail_run(root, config, summary, "无法读取执行器错误");
    try {
        out_reader.emplace(read_child_output, std::move(*out_pipe), output_deadline);
        err_reader.emplace(read_child_stderr, std::move(*err_pipe), output_deadline);
    } catch (const std::system_error& e) {
        (void)worker.kill_tree();
        return fail_run(root, config, summary, e.code().message());
    }

    std::int32_t exit_code = 0;
    for (;;) {
        if (cancel->load()) {
            auto ended = worker.kill_tree();
            if (!ended) return fail_run(root, config, summary, ended.error());
            exit_code = *ended;
            break;
        }
        // Waiting on the exit itself (not sleeping) sees it at once; the time-out keeps
        // the rhythm in which the cancel flag is looked at.
        auto polled = worker.wait_for(run_timings().poll);
        if (!polled) {
            // The client can no longer follow this worker: end its tree rather than
            // leave it running past a run that has given up on it.
            (void)worker.kill_tree();
            return fail_run(root, config, summary, polled.error());
        }
        if (*polled) {
            exit_code = **polled;
            break;
        }
    }

    clear_registration();
    // The pipes end with the worker unless something it left running holds them: that
    // process is not ended (a stopped run's tree is gone already), only no longer read.
    output_deadline.set(process::DrainDeadline::Clock::now() + kWorkerOutputGrace);
    WorkerRunResult r;
    r.stdoutText = out_reader->join();
    r.stderrText = err_reader->join();
    done->store(true);
    const bool stopped = cancel->load();

    r.success = exit_code == 0 && !stopped;
    r.statusCode = exit_code;
    r.projectRoot = host_path::display(root);
    r.taskPath = std::string(task_path);
    if (stopped) {
        r.workerResult = cancellation_result(summary, attempt_no);
    } else if (auto w = find_worker_result(r.stdoutText)) {
        (*w)["attemptNo"] = attempt_no;
        r.workerResult = std::move(*w);
    }

    const std::string* status = r.workerResult ? json::string_member(*r.workerResult, "status") : nullptr;
    append_client_log(root,
                      fmt::format("任务 {}：{}", summary.taskId, status ? std::string_view(*status) : "WORKER_CRASH"));

    ReportOutcome reported = report_run(root, config, summary, r.workerResult, r.stderrText, stopped);
    r.keldoReport = std::move(reported.report);
    r.keldoReportResponse = std::move(reported.response);
    r.keldoArtifactsResponse = std::move(reported.artifacts);
    r.keldoError = std::move(reported.error);

    if (!text::trim(r.stderrText).empty()) {
        append_client_log(root, fmt::format("任务 {} 错误输出：{}", summary.taskId,
                                            text::first_code_points(r.stderrText, kStderrLogChars)));
    }
    return r;
}

}  // namespace ambrel
