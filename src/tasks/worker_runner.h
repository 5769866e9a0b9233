#pragma once
// The worker runner: one task document through the external automation worker, and the
// outcome turned into the answer of a command and, with reporting on, into a report for
// the platform. At most one run is active per process (TASK_RUNNING).
//
// The worker protocol: the worker is started as `node SCRIPT worker --task PATH` in the
// code root (or, without a script, `npm run -s worker -- --task PATH` in the development
// project directory) with AMBREL_DATA_ROOT and AMBREL_CODE_ROOT set; it reports its
// outcome on standard output in a line "KELDO_WORKER_RESULT {json}".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/keldo_config.h"
#include "core/json/value.h"
#include "core/result.h"
#include "keldo_api/envelope.h"
#include "platform/process.h"
#include "tasks/inbox.h"
#include "tasks/run_registry.h"

namespace ambrel {

/// The answer of a run; written in this key order, every key always, absent values null.
struct WorkerRunResult {
    bool success = false;  // exit code 0 and not stopped
    std::optional<std::int32_t> statusCode;
    std::string projectRoot;
    std::string taskPath;  // as the runner was given it
    std::string stdoutText;
    std::string stderrText;
    std::optional<json::Value> workerResult;
    std::optional<json::Value> keldoReport;
    std::optional<json::Value> keldoReportResponse;
    std::optional<json::Value> keldoArtifactsResponse;
    std::optional<std::string> keldoError;
};

json::Ordered serialize_worker_run_result(const WorkerRunResult& r);

/// Runs the task document at `task_path` (relative to `app_data_dir`, or absolute).
/// Returns after the worker has ended and the report steps are done. Takes TASK_RUNNING
/// itself ("已有任务正在执行" while another run holds it).
Result<WorkerRunResult> run_task_worker(const std::filesystem::path& app_data_dir, std::string_view task_path);

/// The same for a caller that has taken TASK_RUNNING already; the guard is released
/// when the run returns.
Result<WorkerRunResult> run_task_worker(RunningTaskGuard held, const std::filesystem::path& app_data_dir,
                                        std::string_view task_path);

/// How long the output pipes may stay open after the worker itself has exited. A process
/// the worker left running (a tool, a browser) may have inherited their write ends; the
/// run then keeps what was read by this time and answers rather than wait for that
/// process, which is left alone.
inline constexpr std::chrono::seconds kWorkerOutputGrace{3};

/// The bodies of the two reader threads: the pipe read to its end (or up to a failed
/// read, or until `deadline`), closed, and decoded as UTF-8 with every malformed
/// sequence replaced by U+FFFD (a stray byte of another code page must not hide the
/// worker's result line).
std::string read_child_output(process::ReadPipe pipe, const process::DrainDeadline& deadline);
std::string read_child_stderr(process::ReadPipe pipe, const process::DrainDeadline& deadline);

/// Posts the artifact description of a run: the texts at /artifacts/events,
/// /artifacts/trace and /artifacts/runId of the worker result, and the screenshots of
/// /artifacts/screenshotsDir. Posts also when all of them are absent.
Result<KeldoArtifactsResponse> upload_run_artifacts(const KeldoConfig& config, std::string_view task_id,
                                                    const json::Value& worker_result);

// The pieces of a run, named on their own for their tests.

/// The worker result of a standard output: the object of the first line (split at line
/// feeds, a carriage return before one belongs to the line end) that begins with
/// "KELDO_WORKER_RESULT " and whose rest is one JSON object or null (null gives an
/// empty object). None without such a line.
std::optional<json::Value> find_worker_result(std::string_view stdout_text);

/// The document's top-level attemptNo when it is an integer of signed 64 bits, else 1.
std::int64_t read_attempt_no(const json::Value& task_document);

/// The worker result the runner makes for a stopped run.
json::Value cancellation_result(const TaskSummary& summary, std::int64_t attempt_no);

/// How the worker is started for `task_file` (absolute): the script form when
/// `script` is given, else the development form in `dev_project_dir`; the two
/// environment variables in both forms; standard input inherited.
Result<process::Options> worker_command(const std::filesystem::path& app_data_dir,
                                        const std::filesystem::path& code_root,
                                        const std::optional<std::filesystem::path>& script,
                                        const std::filesystem::path& node_exe,
                                        const std::filesystem::path& dev_project_dir,
                                        const std::filesystem::path& task_file);

/// The text of a path handed to the worker: the Windows form on Windows, the host's own
/// form elsewhere.
std::string worker_path_text(const std::filesystem::path& p);

}  // namespace ambrel
