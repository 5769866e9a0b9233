/*
 * Turns a claimed task into the JSON file the worker reads, and reads such a file back as a short
 * summary. Writing works on a copy: the seller name is passed down to the product, the runtime
 * section is completed from the client's settings, and the task id is checked before it names the
 * file. The file is written last, so a failure on the way leaves no new task file in the inbox.
 */
#include "tasks/inbox.h"

#include "build_settings.h"
#include "config/client_config.h"
#include "config/paths.h"
#include "config/shop_profile.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "core/text.h"
#include "tasks/task_fields.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {
const std::string* string_at(const json::Value& v, std::string_view outer, std::string_view inner) {
    const json::Value* o = json::member(v, outer);
    return o ? json::string_member(*o, inner) : nullptr;
}
bool is_nonempty_string(const json::Value* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// The shop key of a task: its appId, and its seller name (or, without any sellerNick
// member, its shopId).
std::string task_app_id(const json::Value& task) {
    const std::string* app = json::string_member(task, "appId");
    return app ? *app : "app";
}

// A sellerNick of the wrong type does not fall through to shopId: {"sellerNick": 5, "shopId":
// "s1"} gives "default", while {"shopId": "s1"} gives "s1". An empty sellerNick string is taken as
// it is.
std::string task_seller_nick(const json::Value& task) {
    if (const json::Value* seller = json::member(task, "sellerNick"))
        return seller->is_string() ? seller->get<std::string>() : "default";
    const std::string* shop = json::string_member(task, "shopId");
    return shop ? *shop : "default";
}
}  // namespace

Error serialize_task_error(std::string_view description) { return err("Serialize task failed: {}", description); }
Error write_inbox_error(std::string_view description) { return err("Write task inbox failed: {}", description); }

Result<fs::path> write_task_inbox(const fs::path& root, const json::Value& task) {
    // The caller's task stays as the platform handed it out, since the claim's answer returns it.
    json::Value copy = task;
    // The worker looks for the shop's name on the product too.
    const json::Value* top_seller = json::member(copy, "sellerNick");
    // A non-empty name already on the product wins. The contains test comes first because
    // operator[] on a missing key would add "product" to the task.
    if (is_nonempty_string(top_seller) && copy.contains("product") && copy["product"].is_object() &&
        !is_nonempty_string(json::member(copy["product"], "sellerNick"))) {
        copy["product"]["sellerNick"] = *top_seller;
    }

    // Only the settings are needed: the credential store is not asked.
    AMBREL_TRY_ASSIGN(const Settings settings, load_client_settings(root));
    const std::string app_id = task_app_id(copy);
    const std::string seller_nick = task_seller_nick(copy);

    // A null task goes on as an empty object and meets the taskId requirement below; other
    // non-objects, such as a list, are refused here.
    if (copy.is_null()) copy = json::Value::object();
    if (!copy.is_object()) return err("任务运行参数无效");
    // A runtime that is not an object is replaced, because setting a key on a string or number
    // would throw.
    if (!copy.contains("runtime") || !copy["runtime"].is_object()) copy["runtime"] = json::Value::object();
    json::Value& runtime = copy["runtime"];

    // Both directories are computed even when the task brings its own, so that a shop
    // key or setting the client cannot use fails the claim here rather than in the worker.
    AMBREL_TRY_ASSIGN(const fs::path profile, shop_profile_dir(root, app_id, seller_nick));
    if (!runtime.contains("browserProfileDir")) runtime["browserProfileDir"] = host_path::display(profile);
    AMBREL_TRY_ASSIGN(const fs::path artifacts, resolve_data_subdir(root, settings.artifactsDir));
    if (!runtime.contains("artifactsDir")) runtime["artifactsDir"] = host_path::display(artifacts);
    // These two settings overwrite what the task brought, unlike the other runtime values, which
    // just fill gaps. 30 minutes become 1800000 ms; the 64-bit factor keeps the product from being
    // computed in a narrower type.
    runtime["manualReadyTimeoutMs"] = settings.timeoutMinutes * std::uint64_t{60000};
    runtime["autoOpenWindow"] = settings.autoOpenWindow;
    if (!runtime.contains("publishUrl")) runtime["publishUrl"] = build::kPublishUrl;

    AMBREL_TRY_ASSIGN(const std::string task_id, require_string_field(copy, "taskId"));
    // The id becomes the file name below, so it has to pass before a path is built from it.
    AMBREL_TRY(validate_task_id(task_id));

    const fs::path dir = root / "tasks" / "inbox";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err("Failed to create inbox: {}", fsx::describe(ec));
    const fs::path file = dir / host_path::from_utf8(task_id + ".json");
    std::string text;
    try {
        // dump throws on text that is not valid UTF-8; the catch turns that into an ordinary error
        // result.
        text = copy.dump(2);
    } catch (const std::exception& e) {
        return serialize_task_error(e.what());
    }
    if (auto written = fsx::write_file_atomic(file, text); !written)
        return write_inbox_error(written.error());
    return file;
}

// Gives each stage its own message: open, read, parse. A missing taskId fails the summary, while
// the seller and the product have fallbacks.
Result<TaskSummary> read_task_summary(const fs::path& task_file) {
    fsx::ReadStage stage;
    auto content = fsx::read_file(task_file, &stage);
    if (!content) {
        if (stage == fsx::ReadStage::Open) return err("Open task failed: {}", content.error());
        return err("Read task failed: {}", content.error());
    }
    const std::string& text = *content;
    // Checked ahead of the parser so that bad bytes are reported as a read failure, not as a JSON
    // error.
    if (!text::is_valid_utf8(text)) return err("Read task failed: stream did not contain valid UTF-8");
    auto value = json::parse_value(text);
    if (!value) return err("Parse task JSON failed: {}", value.error());

    TaskSummary s;
    AMBREL_TRY_ASSIGN(s.taskId, require_string_field(*value, "taskId"));
    // The top-level name goes before the one on the product, even when it is empty. With neither
    // present, sellerNick keeps its initial value, whereas productId becomes "unknown".
    if (const std::string* seller = json::string_member(*value, "sellerNick")) s.sellerNick = *seller;
    else if (const std::string* nested = string_at(*value, "product", "sellerNick")) s.sellerNick = *nested;
    if (const std::string* product = json::string_member(*value, "productId")) s.productId = *product;
    else if (const std::string* nested = string_at(*value, "product", "productId")) s.productId = *nested;
    else s.productId = "unknown";
    return s;
}

}  // namespace ambrel
