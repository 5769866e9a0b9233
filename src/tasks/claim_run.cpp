#include "tasks/claim_run.h"

#include <vector>

#include "config/client_config.h"
#include "config/keldo_config.h"
#include "config/paths.h"
#include "core/text.h"
#include "keldo_api/task_calls.h"
#include "platform/host_path.h"
#include "tasks/inbox.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRan = "Claimed task, ran worker, and attempted Keldo report.";
constexpr const char* kNoTask = "No queued Keldo task for this device/shop.";

// The components of a path as text; empty ones (a trailing separator) left out.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& c : p) {
        if (!c.empty()) out.push_back(c);
    }
    return out;
}

bool is_normal(const fs::path& c) { return c != "." && c != ".." && !c.has_root_name() && !c.has_root_directory(); }

// "." left out and ".." taking back the component before it (never the root), by text.
std::vector<fs::path> resolved_components(const fs::path& p) {
    std::vector<fs::path> out;
    for (fs::path& c : components(p)) {
        if (c == ".") continue;
        if (c == "..") {
            if (!out.empty() && is_normal(out.back())) out.pop_back();
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The components of `p` after those of `root`, when `p` begins with every one of them.
std::optional<fs::path> rest_after(const std::vector<fs::path>& root, const std::vector<fs::path>& p) {
    if (p.size() < root.size()) return std::nullopt;
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (root[i].native() != p[i].native()) return std::nullopt;
    }
    fs::path rest;
    for (std::size_t i = root.size(); i < p.size(); ++i) rest /= p[i];
    return rest;
}

}  // namespace

json::Ordered claim_run_result_to_json(const ClaimRunResult& r) {
    json::Ordered o = json::Ordered::object();
    o["claimed"] = r.claimed;
    o["taskPath"] = r.taskPath ? json::Ordered(*r.taskPath) : json::Ordered(nullptr);
    o["task"] = r.task ? json::Ordered(*r.task) : json::Ordered(nullptr);
    o["worker"] = r.worker ? serialize_worker_run_result(*r.worker) : json::Ordered(nullptr);
    o["message"] = r.message;
    return o;
}

Result<std::string> resolve_task_path(const fs::path& root, std::string_view task_path) {
    const std::string_view trimmed = text::trim(task_path);
    if (trimmed.empty()) return err_text("taskPath is required");
    const fs::path joined = host_path::join(root, host_path::from_utf8(trimmed));
    const auto rest = rest_after(components(root), resolved_components(joined));
    if (!rest) return err_text("taskPath must be inside the project root for this development shell");
    return host_path::display(*rest);
}

std::string path_text_relative_to(const fs::path& root, const fs::path& p) {
    const auto rest = rest_after(components(root), components(p));
    return host_path::display(rest ? *rest : p);
}

Result<ClaimRunResult> claim_and_run_keldo_task() {
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    KeldoConfig config = device_config(root);
    AMBREL_TRY_ASSIGN(const ClientConfig client, load_client_config(root));
    if (!client.settings.agreementAccepted) return err_text("请先在设置中阅读并同意使用协议");
    // The flag is reserved before the claim: of two calls at the same moment only one
    // may claim, or the other's task would stay claimed on the platform and never run.
    AMBREL_TRY_ASSIGN(RunningTaskGuard guard, RunningTaskGuard::take());

    AMBREL_TRY_ASSIGN(std::optional<json::Value> task, post_task_claim(config));
    if (!task) return ClaimRunResult{false, std::nullopt, std::nullopt, std::nullopt, kNoTask};
    AMBREL_TRY_ASSIGN(const fs::path written, write_task_inbox(root, *task));
    const std::string task_path = path_text_relative_to(root, written);
    AMBREL_TRY_ASSIGN(WorkerRunResult worker, run_task_worker(std::move(guard), root, task_path));
    return ClaimRunResult{true, task_path, std::move(*task), std::move(worker), kRan};
}

Result<WorkerRunResult> run_rpa_worker(std::string_view task_path) {
    AMBREL_TRY_ASSIGN(const fs::path root, app_data_dir());
    AMBREL_TRY_ASSIGN(const std::string relative, resolve_task_path(root, task_path));
    return run_task_worker(root, relative);
}

}  // namespace ambrel
