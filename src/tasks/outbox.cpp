#include "tasks/outbox.h"

#include "config/shop_profile.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "keldo_api/report_calls.h"
#include "tasks/task_fields.h"

namespace ambrel {
namespace fs = std::filesystem;

fs::path outbox_dir(const fs::path& app_data_dir) { return app_data_dir / "data" / "keldo-outbox"; }

Result<fs::path> store_report_in_outbox(const fs::path& app_data_dir, std::string_view task_id,
                                        const json::Value& report) {
    const std::string* report_id = json::string_member(report, "reportId");
    const std::string name = encode_path_component(report_id ? std::string_view(*report_id) : task_id);
    const fs::path dir = outbox_dir(app_data_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err_text(fsx::describe(ec));
    // The name is UTF-8 (a report id may hold any text), never the host's narrow code page.
    const fs::path file = dir / host_path::from_utf8(name + ".json");

    const json::Value entry = {{"report", report}, {"taskId", task_id}};
    std::string text;
    try {
        text = entry.dump(2);
    } catch (const std::exception& e) {
        return err_text(e.what());
    }
    // Written beside the file under a name the flush never takes, then renamed into
    // place: a crash leaves the old report or the new one, never half of one.
    AMBREL_TRY(fsx::write_file_atomic(file, text));
    return file;
}

Result<std::uint64_t> flush_report_outbox(const fs::path& app_data_dir, const KeldoConfig& config) {
    std::error_code ec;
    fs::directory_iterator it(outbox_dir(app_data_dir), ec);
    if (ec) return std::uint64_t{0};
    std::uint64_t delivered = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (path.extension() != ".json") continue;  // also skips the stores' temporary files
        AMBREL_TRY_ASSIGN(const std::string content, fsx::read_file(path));
        AMBREL_TRY_ASSIGN(json::Value entry, json::parse_value(content));
        const std::string* task_id = json::string_member(entry, "taskId");
        if (!task_id || task_id->empty()) continue;
        const json::Value* report = json::member(entry, "report");
        const auto reply = post_task_report(config, *task_id, report ? *report : json::Value(nullptr));
        if (reply.ok() && reply->accepted) {
            fs::remove(path, ec);
            ++delivered;
        }
    }
    return delivered;
}

}  // namespace ambrel
