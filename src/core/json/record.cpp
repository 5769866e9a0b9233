/*
 * Turns nodes of a parsed JSON tree into plain C++ values and words the errors when a node does
 * not fit. Each reader first passes over a scalar cut short by a syntax problem, then checks the
 * kind, then stores the value, so on a kind or range error the target keeps what it held. The
 * Context carried through every call decides whether an error ends with a line and column. The
 * record rules themselves run in the header's read_fields, which calls back here for its error
 * texts and its duplicate check.
 */
#include "core/json/record.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace ambrel::json {

Error Context::error_at(std::string message, std::size_t index) const {
    if (!positioned_) return Error{std::move(message)};
    const Position p = position_of_index(source_, index);
    return err("{} at line {} column {}", message, p.line, p.column);
}

Error Context::error_on(std::string message, const Node& n) const {
    const bool container = n.kind() == Kind::Array || n.kind() == Kind::Object;
    return error_at(std::move(message), container ? n.begin : n.end);
}

std::size_t Context::after_key(const Member& m) const {
    // The blanks skipped are the four the parser skips. For the second key of `{"a":1,"a" :2}`,
    // key_end is 10 and the result 11, the index of the colon. Without a source the loop does not
    // run.
    std::size_t i = m.key_end;
    while (i < source_.size() && (source_[i] == ' ' || source_[i] == '\n' || source_[i] == '\t' || source_[i] == '\r'))
        ++i;
    return i;
}

namespace detail {
// A scalar cut short by a syntax problem: nothing is read from it, as the syntax
// problem inside it is met before its kind or value could be judged.
bool cut_short_scalar(const Node& n) {
    // This also covers a member whose value never began, which the parser leaves as a null node
    // marked unfinished.
    return !n.complete() && n.kind() != Kind::Array && n.kind() != Kind::Object;
}
}  // namespace detail

namespace {
std::string float_text(double d) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Shortest form drops the fraction of a whole double, so 5.0 prints as "5" and becomes "5.0"
    // here. "1e+30" is left alone, and the n catches "inf" and "nan".
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string number_text(const Number& n) {
    switch (n.type) {
        case Number::Type::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Type::Signed: return fmt::format("integer `{}`", n.i);
        case Number::Type::Float: return fmt::format("floating point `{}`", float_text(n.d));
    }
    return {};
}

// Integers of a type with the given range; a fraction, a string or anything else is
// the wrong type, an integer outside the range the wrong value.
template <class T>
Status read_integer(const Node& n, const Context& ctx, T& out, std::string_view expected) {
    if (detail::cut_short_scalar(n)) return {};
    // Float also holds 5.0, -0 and integers beyond 64 bits, so these are reported as a wrong type,
    // not a wrong value.
    if (n.kind() != Kind::Number || n.number().type == Number::Type::Float) return invalid_type(n, ctx, expected);
    const Number& num = n.number();
    if (num.type == Number::Type::Unsigned) {
        // Compared in 64 bits before narrowing: 3000000000 exceeds the i32 maximum 2147483647 and
        // falls through to the error at the end.
        if (num.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(num.u);
            return {};
        }
    } else if (std::numeric_limits<T>::is_signed && num.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        // The parser makes Signed numbers only from negative ones, so checking the lower bound is
        // enough; an unsigned T refuses them all.
        out = static_cast<T>(num.i);
        return {};
    }
    return ctx.error_on(fmt::format("invalid value: {}, expected {}", number_text(num), expected), n);
}
}  // namespace

std::string unexpected(const Node& n) {
    switch (n.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", n.boolean());
        case Kind::Number: return number_text(n.number());
        case Kind::String: return "string " + debug_quote(n.string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return {};
}

Error invalid_type(const Node& n, const Context& ctx, std::string_view expected) {
    return ctx.error_on(fmt::format("invalid type: {}, expected {}", unexpected(n), expected), n);
}

Status read_into(const Node& n, const Context& ctx, std::uint64_t& out) { return read_integer(n, ctx, out, "u64"); }
Status read_into(const Node& n, const Context& ctx, std::uint32_t& out) { return read_integer(n, ctx, out, "u32"); }
Status read_into(const Node& n, const Context& ctx, std::int32_t& out) { return read_integer(n, ctx, out, "i32"); }

Status read_into(const Node& n, const Context& ctx, bool& out) {
    if (detail::cut_short_scalar(n)) return {};
    if (n.kind() != Kind::Bool) return invalid_type(n, ctx, "a boolean");
    out = n.boolean();
    return {};
}

Status read_into(const Node& n, const Context& ctx, std::string& out) {
    if (detail::cut_short_scalar(n)) return {};
    if (n.kind() != Kind::String) return invalid_type(n, ctx, "a string");
    out = n.string();
    return {};
}

Status read_into(const Node& n, const Context& ctx, std::vector<std::string>& out) {
    if (detail::cut_short_scalar(n)) return {};
    if (n.kind() != Kind::Array) return invalid_type(n, ctx, "a sequence");
    out.clear();
    out.reserve(n.items().size());
    // The slot is added before it is read, so after a failure the list holds the earlier elements
    // and an empty last one.
    for (const Node& item : n.items()) AMBREL_TRY(read_into(item, ctx, out.emplace_back()));
    return {};
}

Status read_into(const Node& n, const Context&, Value& out) {
    // A generic value is read whole, so a syntax problem inside it comes first.
    if (!n.complete()) return {};
    out = to_value(n);
    return {};
}

namespace detail {

Error too_short(const Node& n, const Context& ctx, std::string_view name, std::size_t given, std::size_t fields) {
    return ctx.error_at(fmt::format("invalid length {}, expected struct {} with {} elements", given, name, fields),
                        n.end);
}

Error too_long(const Node& n, const Context& ctx, std::size_t fields) {
    const auto& items = n.items();
    if (!ctx.positioned()) return err("invalid length {}, expected fewer elements in array", items.size());
    // Requires more items than fields. With two fields and `[1,2,3]`, the first surplus element
    // begins at index 5, giving column 6.
    return ctx.error_at("trailing characters", items[fields].begin + 1);
}

Error duplicate(const Member& m, const Context& ctx) {
    return ctx.error_at(fmt::format("duplicate field `{}`", m.key), ctx.after_key(m));
}

Error missing(const Node& n, const Context& ctx, std::string_view key) {
    // Relies on the caller having checked that the object is complete; otherwise its end is no
    // real index.
    return ctx.error_at(fmt::format("missing field `{}`", key), n.end);
}

bool given_again(const Node::Members& members, std::size_t at) {
    for (std::size_t j = at + 1; j < members.size(); ++j)
        if (members[j].key == members[at].key) return true;
    return false;
}

}  // namespace detail

Status read_record(const Node& n, const Context& ctx, std::string_view name, std::initializer_list<FieldInto> fields) {
    // read_fields marks given fields in a 64-bit mask, and a larger shift would be undefined. The
    // list's size is known only at run time here, hence a throw.
    if (fields.size() > 64) throw std::logic_error(fmt::format("record {} has more than 64 fields", name));
    return detail::read_fields(n, ctx, name, fields, [&](const FieldInto& f, const Node& v) { return f.read(v, ctx); });
}

}  // namespace ambrel::json
