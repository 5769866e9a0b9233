#pragma once
// The rules of the binding commands that are worth naming on their own.

#include "core/json/value.h"

namespace ambrel {

/// True at the first element whose `status` is missing, not a string, or "active" in any
/// ASCII case (an element that is not an object has no status, so it counts as active).
bool has_active_task(const json::Value& items);

/// JSON value equality without numeric conversions: integers equal only integers of the
/// same value, non-integers only non-integers; strings byte for byte.
bool same_json_value(const json::Value& a, const json::Value& b);

}  // namespace ambrel
