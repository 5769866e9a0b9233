#pragma once
// The strict JSON reader of the client. One reader for every JSON text the client
// takes in: configuration files, platform replies, worker results, page arguments.
//
// Reading gives a tree of positioned nodes that keeps every object member in the
// order written, duplicates included, so that typed record readers (record.h) can
// refuse a key given twice and name where reading stopped. Generic values are made
// from the tree with `to_value` (value.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace ambrel::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

/// A JSON number as read: unsigned when it is a non-negative integer that fits 64
/// bits, signed when a negative one fits, otherwise a double.
struct Number {
    enum class Type : std::uint8_t { Unsigned, Signed, Float };
    Type type = Type::Unsigned;
    union {
        std::uint64_t u;
        std::int64_t i;
        double d;
    };
    Number() : u(0) {}
};

struct Member;

/// One value of a read document with its place in the source text.
struct Node {
    using Items = std::vector<Node>;
    using Members = std::vector<Member>;

    /// `end` of a value cut short by a syntax problem (only in a Prefix).
    static constexpr std::uint32_t kUnfinished = 0xFFFFFFFF;

    std::variant<std::monostate, bool, Number, std::string, Items, Members> data;
    std::uint32_t begin = 0;  // index of its first byte in the source
    std::uint32_t end = 0;    // index one past its last byte

    Kind kind() const { return static_cast<Kind>(data.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool boolean() const { return std::get<bool>(data); }
    const Number& number() const { return std::get<Number>(data); }
    const std::string& string() const { return std::get<std::string>(data); }
    const Items& items() const { return std::get<Items>(data); }
    const Members& members() const { return std::get<Members>(data); }
    /// False for a value cut short by a syntax problem: it holds what was read of it.
    bool complete() const { return end != kUnfinished; }
};

struct Member {
    std::string key;
    std::uint32_t key_end = 0;  // index one past the key's closing quote
    Node value;
};

/// Line and column (both 1-based; column counts bytes) of a place in a text.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

/// The position "where reading stopped" after the first `index` bytes of `text`.
Position position_of_index(std::string_view text, std::size_t index);

/// Nesting deeper than this many arrays and objects is refused.
inline constexpr int kMaxDepth = 127;

/// Reads exactly one JSON value; only white space may follow it. Refuses a
/// byte-order mark, invalid UTF-8, lone surrogate escapes and nesting deeper than
/// kMaxDepth. Errors read "{what} at line {} column {}". Texts of 4 GiB or more are
/// refused.
Result<Node> parse(std::string_view text);

/// A text read as far as it is well formed, for readers that report the first problem
/// in reading order, whether a syntax problem or one of their own (record.h).
struct Prefix {
    /// The value the text begins with: whole, or cut short where reading stopped; in a
    /// container cut short the unfinished element or member is the last one. None when
    /// no value began.
    std::optional<Node> root;
    /// The first syntax problem, as `parse` reports it; none for a well-formed text.
    std::optional<Error> error;
};

/// Reads like `parse`, keeping what was read before a syntax problem.
Prefix parse_prefix(std::string_view text);

/// A JSON string literal of `s` for error texts: quotes, with quote, backslash and
/// control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace ambrel::json
