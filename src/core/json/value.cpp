#include "core/json/value.h"

#include <limits>

namespace ambrel::json {

Value to_value(const Node& node) {
    switch (node.kind()) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return node.boolean();
        case Kind::Number: {
            const Number& n = node.number();
            switch (n.type) {
                case Number::Type::Unsigned: return n.u;
                case Number::Type::Signed: return n.i;
                case Number::Type::Float: return n.d;
            }
            return nullptr;
        }
        case Kind::String: return node.string();
        case Kind::Array: {
            Value a = Value::array();
            auto& arr = a.get_ref<Value::array_t&>();
            arr.reserve(node.items().size());
            for (const Node& item : node.items()) arr.push_back(to_value(item));
            return a;
        }
        case Kind::Object: {
            Value o = Value::object();
            auto& obj = o.get_ref<Value::object_t&>();
            for (const Member& m : node.members()) obj.insert_or_assign(m.key, to_value(m.value));
            return o;
        }
    }
    return nullptr;
}

const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> as_int64(const Value& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

Result<Value> parse_value(std::string_view text) {
    auto node = parse(text);
    if (!node) return std::move(node).take_error();
    return to_value(*node);
}

namespace {
template <class J>
Result<std::string> dump_impl(const J& v) {
    try {
        return v.dump();
    } catch (const std::exception& e) {
        return err_text(e.what());
    }
}
}  // namespace

Result<std::string> dump_compact(const Ordered& v) { return dump_impl(v); }
Result<std::string> dump_compact(const Value& v) { return dump_impl(v); }

}  // namespace ambrel::json
