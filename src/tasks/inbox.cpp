#include "tasks/inbox.h"

#include "core/fs.h"
#include "core/text.h"
#include "tasks/task_fields.h"

namespace ambrel {
namespace fs = std::filesystem;

namespace {
const std::string* string_at(const json::Value& v, std::string_view outer, std::string_view inner) {
    const json::Value* o = member(v, outer);
    return o ? string_member(*o, inner) : nullptr;
}
}  // namespace

Result<TaskSummary> read_task_summary(const fs::path& task_file) {
    fsx::ReadStage stage;
    auto content = fsx::read_file(task_file, &stage);
    if (!content) {
        if (stage == fsx::ReadStage::Open) return err("Open task failed: {}", content.error());
        return err("Read task failed: {}", content.error());
    }
    const std::string& text = *content;
    if (!text::is_valid_utf8(text)) return err("Read task failed: stream did not contain valid UTF-8");
    auto value = json::parse_value(text);
    if (!value) return err("Parse task JSON failed: {}", value.error());

    TaskSummary s;
    auto id = require_string_field(*value, "taskId");
    if (!id) return std::move(id).take_error();
    s.taskId = std::move(*id);
    if (const std::string* seller = string_member(*value, "sellerNick")) s.sellerNick = *seller;
    else if (const std::string* nested = string_at(*value, "product", "sellerNick")) s.sellerNick = *nested;
    if (const std::string* product = string_member(*value, "productId")) s.productId = *product;
    else if (const std::string* nested = string_at(*value, "product", "productId")) s.productId = *nested;
    else s.productId = "unknown";
    return s;
}

}  // namespace ambrel
