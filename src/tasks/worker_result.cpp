// The parts of a run that need no worker: its result line, its attempt and its answer.
#include "config/code_root.h"
#include "platform/host_path.h"
#include "tasks/worker_runner.h"

namespace ambrel {

namespace {

// The trailing space is part of the marker, so the JSON starts right after it.
constexpr std::string_view kResultMarker = "KELDO_WORKER_RESULT ";

template <class T>
json::Ordered or_null(const std::optional<T>& v) {
    // Keeps the key in the answer with null, rather than dropping it, when there is no value.
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

// The worker result a marker line's rest gives, if any: an object, or null as the empty
// object; every other value (and what does not parse) gives none.
std::optional<json::Value> result_of(std::string_view rest) {
    auto v = json::parse_value(rest);
    if (!v) return std::nullopt;
    if (v->is_null()) return json::Value::object();
    if (v->is_object()) return std::move(*v);
    return std::nullopt;
}

}  // namespace

// The first marker line with a usable value wins, and unusable ones are passed over: after a
// marker line holding `[1]`, a later one holding `{"ok":true}` is returned. The marker must open
// its line.
std::optional<json::Value> find_worker_result(std::string_view out) {
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t lf = out.find('\n', start);
        std::string_view line = out.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // Drops the CR of a CRLF ending, so lines read alike on either platform.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(kResultMarker)) {
            if (auto w = result_of(line.substr(kResultMarker.size()))) return w;
        }
        // Reached after the last line was examined, so a result without a final newline is still
        // found.
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return std::nullopt;
}

// The runner writes this number into the worker's result, replacing any the worker gave, and the
// `reportId` is built from it.
std::int64_t read_attempt_no(const json::Value& doc) {
    const json::Value* a = json::member(doc, "attemptNo");
    return a ? json::as_int64(*a).value_or(1) : 1;
}

// Shaped like a worker's own result so that `build_final_report` accepts it: the report gets
// "CANCELLED" as its errorCode and the message below as its errorMessage.
json::Value cancellation_result(const TaskSummary& s, std::int64_t attempt_no) {
    return json::Value{
        {"taskId", s.taskId},
        {"sellerNick", s.sellerNick},
        {"productId", s.productId},
        {"ok", false},
        {"status", "CANCELLED"},
        {"attemptNo", attempt_no},
        {"result", {{"step", "CANCELLED"}, {"message", "用户停止任务"}, {"phase", "rpa"}}},
    };
}

json::Ordered serialize_worker_run_result(const WorkerRunResult& r) {
    json::Ordered o = json::Ordered::object();
    o["success"] = r.success;
    o["statusCode"] = or_null(r.statusCode);
    o["projectRoot"] = r.projectRoot;
    o["taskPath"] = r.taskPath;
    o["stdout"] = r.stdoutText;
    o["stderr"] = r.stderrText;
    o["workerResult"] = or_null(r.workerResult);
    o["keldoReport"] = or_null(r.keldoReport);
    o["keldoReportResponse"] = or_null(r.keldoReportResponse);
    o["keldoArtifactsResponse"] = or_null(r.keldoArtifactsResponse);
    o["keldoError"] = or_null(r.keldoError);
    return o;
}

std::string worker_path_text(const std::filesystem::path& p) {
#ifdef _WIN32
    return to_windows_path(p);
#else
    return host_path::display(p);
#endif
}

}  // namespace ambrel
