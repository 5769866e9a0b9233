#pragma once
// Typed readers over the node tree: records with named fields (and their positional
// array form), and the primitive kinds their fields hold.
//
// Record rules: keys match exactly; other keys are skipped; a known key given twice
// is "duplicate field `k`"; an absent key keeps the field's default unless the field
// is required ("missing field `k`"); an array gives the fields in declaration order
// (a shorter one leaves the rest at their defaults, a longer one is refused); any
// other value is "invalid type: ..., expected struct Name".
//
// A record read from a text reports the first problem in reading order: the readers
// go over the text as far as it is well formed (parse_prefix), so a problem of the
// record met before a later syntax problem is the one reported. Readers take nothing
// from a scalar cut short (the syntax problem inside it comes first) and check no
// missing field or length of a container cut short (its end was never read).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/node.h"
#include "core/json/value.h"
#include "core/result.h"

namespace ambrel::json {

/// Where a record error is said to be. A record read from a text names the line and
/// column where reading stopped; a value handed over whole (a command argument)
/// names none, and of duplicate keys in it the last counts, as in a generic value.
class Context {
public:
    static Context text(std::string_view source) { return Context(source, true); }
    static Context value() { return Context({}, false); }

    bool positioned() const { return positioned_; }

    /// `message`, followed by " at line {} column {}" of the place after `index` bytes.
    Error error_at(std::string message, std::size_t index) const;
    /// `message` placed where a reader stops on `n`: after a scalar, before a container.
    Error error_on(std::string message, const Node& n) const;
    /// The index where a reader stops after the key of `m` (white space after it included).
    std::size_t after_key(const Member& m) const;

private:
    Context(std::string_view source, bool positioned) : source_(source), positioned_(positioned) {}
    std::string_view source_;
    bool positioned_;
};

/// How a value is named in "invalid type" texts: string "x", integer `5`,
/// floating point `1.5`, boolean `true`, null, sequence, map.
std::string unexpected(const Node& n);

Error invalid_type(const Node& n, const Context& ctx, std::string_view expected);

Status read_into(const Node& n, const Context& ctx, std::uint64_t& out);
Status read_into(const Node& n, const Context& ctx, std::uint32_t& out);
Status read_into(const Node& n, const Context& ctx, std::int32_t& out);
Status read_into(const Node& n, const Context& ctx, bool& out);
Status read_into(const Node& n, const Context& ctx, std::string& out);
Status read_into(const Node& n, const Context& ctx, std::vector<std::string>& out);
/// Any JSON value, whole.
Status read_into(const Node& n, const Context& ctx, Value& out);

/// Optional values: null (or an absent key) is none.
template <class T>
Status read_into(const Node& n, const Context& ctx, std::optional<T>& out) {
    if (n.is_null() && n.complete()) {
        out.reset();
        return {};
    }
    T v{};
    AMBREL_TRY(read_into(n, ctx, v));
    out = std::move(v);
    return {};
}

/// One field of a record: its key, whether it must be given, and how it is read.
struct Field {
    std::string_view key;
    bool required;
    std::function<Status(const Node&, const Context&)> read;
};

/// A field that keeps its default when the key is absent.
template <class T>
Field field(std::string_view key, T& out) {
    return Field{key, false, [&out](const Node& n, const Context& c) { return read_into(n, c, out); }};
}

/// A field that must be given.
template <class T>
Field required(std::string_view key, T& out) {
    return Field{key, true, [&out](const Node& n, const Context& c) { return read_into(n, c, out); }};
}

/// Reads `n` as the record `name` ("Settings" gives "struct Settings") with `fields`
/// in declaration order.
Status read_record(const Node& n, const Context& ctx, std::string_view name, std::initializer_list<Field> fields);

/// Reads one whole JSON text as T (found through `read_into`); only white space may
/// follow the value. Of a problem of T's reader and a syntax problem, the one met
/// first in reading order is reported.
template <class T>
Result<T> read_text(std::string_view text) {
    Prefix doc = parse_prefix(text);
    T out{};
    if (doc.root) AMBREL_TRY(read_into(*doc.root, Context::text(text), out));
    if (doc.error) return std::move(*doc.error);
    return out;
}

}  // namespace ambrel::json
