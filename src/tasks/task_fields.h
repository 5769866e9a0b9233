#pragma once
// Reading the members of task and result documents that the client relies on.

#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"

namespace ambrel {

/// The text of member `key` of the object `v`; "Missing string field `key`" when the
/// member is absent, not a string, or `v` is not an object.
Result<std::string> require_string_field(const json::Value& v, std::string_view key);

}  // namespace ambrel
