/*
 * Copies the strict reader's node tree into a generic JSON value and gives safe access to such
 * values. The lookups chain: the string lookup asks the plain one first, and both return pointers
 * into the value passed in, so they last only as long as that value stays alive and unchanged. A
 * missing member, a wrong kind or a failed dump comes back as nullptr, nullopt or error text.
 */
#include "core/json/value.h"

#include <limits>

namespace ambrel::json {

namespace {

// Builds the value of `node` in `out` (a null value): each container is made in its
// final place, so no value is built twice or moved up through the levels.
void build(Value& out, const Node& node) {
    switch (node.kind()) {
        case Kind::Null: return;
        case Kind::Bool: out = node.boolean(); return;
        case Kind::Number: {
            const Number& n = node.number();
            switch (n.type) {
                case Number::Type::Unsigned: out = n.u; return;
                case Number::Type::Signed: out = n.i; return;
                case Number::Type::Float: out = n.d; return;
            }
            return;
        }
        case Kind::String: out = node.string(); return;
        case Kind::Array: {
            out = Value(Value::value_t::array);
            auto& arr = *out.get_ptr<Value::array_t*>();
            // Room for all items up front keeps finished elements from being moved as the array
            // grows.
            arr.reserve(node.items().size());
            for (const Node& item : node.items()) build(arr.emplace_back(), item);
            return;
        }
        case Kind::Object: {
            out = Value(Value::value_t::object);
            auto& obj = *out.get_ptr<Value::object_t*>();
            for (const Member& m : node.members()) {
                // The last of duplicate keys wins: it replaces what an earlier one built.
                Value& slot = obj[m.key];
                // A null node writes nothing, so without this reset {"a":1,"a":null} would keep 1.
                slot = nullptr;
                build(slot, m.value);
            }
            return;
        }
    }
}

}  // namespace

Value to_value(const Node& node) {
    Value out;
    build(out, node);
    return out;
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
    // The library counts unsigned numbers as integers too, so this test must come first:
    // 9223372036854775808 is one above the signed maximum and gives nullopt here.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

namespace {
template <class J>
Result<std::string> dump_impl(const J& v) {
    // The library's writer throws on a string that is not UTF-8; the exception stops here and
    // becomes the error side.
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
