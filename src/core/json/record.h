#pragma once
// Typed readers over the node tree: records with named fields (and their positional
// array form), and the primitive kinds their fields hold; records are written from
// the same description they are read by.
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

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// A record is described once, by a table of its fields in declaration order, and
// the table serves both directions: `read_record` reads the record from a node by
// the rules above, `write_record` writes it as an object with the keys in that
// order. A record type declares, beside its table,
//     Status read_into(const json::Node&, const json::Context&, R&);
//     void to_json(json::Ordered&, const R&);
// (both one line over the table) so that it can itself be a field of another record.

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};

/// The written form of a field's value: nlohmann's conversions (numbers, booleans,
/// texts, lists, generic values, records through their `to_json`); none is null.
template <class T>
Ordered written(const T& v) {
    if constexpr (IsOptional<T>::value) return v ? written(*v) : Ordered(nullptr);
    else return Ordered(v);
}

bool cut_short_scalar(const Node& n);
Error too_short(const Node& n, const Context& ctx, std::string_view name, std::size_t given, std::size_t fields);
Error too_long(const Node& n, const Context& ctx, std::size_t fields);
Error duplicate(const Member& m, const Context& ctx);
Error missing(const Node& n, const Context& ctx, std::string_view key);
/// Whether a later member of `members` than the one at `at` has its key.
bool given_again(const Node::Members& members, std::size_t at);
}  // namespace detail

/// One field of record R: its key, whether it must be given, and how its member is
/// read and written.
template <class R>
struct Field {
    std::string_view key;
    bool required;
    Status (*read)(const Node&, const Context&, R&);
    Ordered (*write)(const R&);
};

template <auto M, class R = typename detail::MemberOf<decltype(M)>::Record>
constexpr Field<R> make_field(std::string_view key, bool required) {
    return Field<R>{key, required, [](const Node& n, const Context& c, R& r) { return read_into(n, c, r.*M); },
                    [](const R& r) { return detail::written(r.*M); }};
}

/// A field that keeps its default when the key is absent: `field<&Settings::pollInterval>("pollInterval")`.
template <auto M>
constexpr auto field(std::string_view key) {
    return make_field<M>(key, false);
}

/// A field that must be given.
template <auto M>
constexpr auto required(std::string_view key) {
    return make_field<M>(key, true);
}

/// A record's table: its name in error texts ("Settings" gives "struct Settings") and
/// its fields in declaration order.
template <class R, std::size_t N>
struct Record {
    std::string_view name;
    std::array<Field<R>, N> fields;
};

template <class R, class... More>
constexpr Record<R, 1 + sizeof...(More)> record(std::string_view name, Field<R> first, More... more) {
    return Record<R, 1 + sizeof...(More)>{name, {first, more...}};
}

namespace detail {
/// The reading rules over any list of fields with `key` and `required`; `read(f, v)`
/// reads the value `v` of field `f`.
template <class Fields, class Read>
Status read_fields(const Node& n, const Context& ctx, std::string_view name, const Fields& fields, Read read) {
    if (cut_short_scalar(n)) return {};
    const std::size_t count = fields.size();
    if (n.kind() == Kind::Array) {
        const auto& items = n.items();
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (i == items.size()) {
                if (f.required && n.complete()) return too_short(n, ctx, name, i, count);
                break;
            }
            AMBREL_TRY(read(f, items[i]));
            ++i;
        }
        if (items.size() > count) return too_long(n, ctx, count);
        return {};
    }
    if (n.kind() != Kind::Object) return invalid_type(n, ctx, fmt::format("struct {}", name));

    const auto& members = n.members();
    std::uint64_t seen = 0;  // bit k: field k was given
    for (std::size_t m = 0; m < members.size(); ++m) {
        const Member& member = members[m];
        std::size_t k = 0;
        const auto* f = std::data(fields);
        while (k < count && f[k].key != member.key) ++k;
        if (k == count) continue;
        if (!ctx.positioned()) {
            // A value handed over whole keeps only the last of duplicate keys.
            if (given_again(members, m)) continue;
        } else if (seen & (std::uint64_t{1} << k)) {
            return duplicate(member, ctx);
        }
        seen |= std::uint64_t{1} << k;
        AMBREL_TRY(read(f[k], member.value));
    }
    if (!n.complete()) return {};
    std::size_t k = 0;
    for (const auto& f : fields) {
        if (f.required && !(seen & (std::uint64_t{1} << k))) return missing(n, ctx, f.key);
        ++k;
    }
    return {};
}
}  // namespace detail

/// Reads `n` as the record `rec` describes (object or positional array).
template <class R, std::size_t N>
Status read_record(const Node& n, const Context& ctx, const Record<R, N>& rec, R& out) {
    static_assert(N <= 64, "a record of more than 64 fields");
    return detail::read_fields(n, ctx, rec.name, rec.fields,
                               [&](const Field<R>& f, const Node& v) { return f.read(v, ctx, out); });
}

/// `r` as an object of every field of `rec`, in declaration order.
template <class R, std::size_t N>
Ordered write_record(const Record<R, N>& rec, const R& r) {
    Ordered out = Ordered::object();
    for (const Field<R>& f : rec.fields) out[std::string(f.key)] = f.write(r);
    return out;
}

/// A field read straight into a variable, for a record read in one place and never
/// written (a record with a table is read and written by that table instead).
struct FieldInto {
    std::string_view key;
    bool required;
    std::function<Status(const Node&, const Context&)> read;
};

template <class T>
FieldInto field(std::string_view key, T& out) {
    return FieldInto{key, false, [&out](const Node& n, const Context& c) { return read_into(n, c, out); }};
}

template <class T>
FieldInto required(std::string_view key, T& out) {
    return FieldInto{key, true, [&out](const Node& n, const Context& c) { return read_into(n, c, out); }};
}

/// Reads `n` as the record `name` with `fields` in declaration order (at most 64).
Status read_record(const Node& n, const Context& ctx, std::string_view name, std::initializer_list<FieldInto> fields);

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
