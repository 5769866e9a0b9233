#include "tasks/task_fields.h"

namespace ambrel {

const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

Result<std::string> require_string_field(const json::Value& v, std::string_view key) {
    if (const std::string* s = string_member(v, key)) return *s;
    return err("Missing string field `{}`", key);
}

}  // namespace ambrel
