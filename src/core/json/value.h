#pragma once
// Generic JSON values. Reading goes through the strict reader; writing is nlohmann's
// (`dump()` compact, `dump(2)` pretty), which keeps object keys in byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/node.h"
#include "core/result.h"

namespace ambrel::json {

using Value = nlohmann::json;
/// Objects that keep the order in which keys are added (records in declaration order).
using Ordered = nlohmann::ordered_json;

/// The generic value of a node: the last of duplicate keys wins; integers that fit
/// 64 bits stay exact, other numbers are doubles.
Value to_value(const Node& node);

/// Member `key` of `v` when `v` is an object that has it, else nullptr.
const Value* member(const Value& v, std::string_view key);

/// The text of member `key` when it is a string, else nullptr.
const std::string* string_member(const Value& v, std::string_view key);

/// The value of an integer that fits a signed 64-bit number; nullopt for anything else
/// (fractions, larger integers, other kinds).
std::optional<std::int64_t> as_int64(const Value& v);

/// Strict reading of one JSON text into a generic value, built straight from the text
/// (the same value and errors as `to_value` of `parse`).
Result<Value> parse_value(std::string_view text);

/// Compact text with UTF-8 written as itself; a string that is not UTF-8 gives the
/// writer's error text.
Result<std::string> dump_compact(const Ordered& v);
Result<std::string> dump_compact(const Value& v);

}  // namespace ambrel::json
