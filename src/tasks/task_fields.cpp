/*
 * Fetches a text member that must exist, or an error naming its key.
 */
#include "tasks/task_fields.h"

namespace ambrel {

Result<std::string> require_string_field(const json::Value& v, std::string_view key) {
    if (const std::string* s = json::string_member(v, key)) return *s;
    return err("Missing string field `{}`", key);
}

}  // namespace ambrel
