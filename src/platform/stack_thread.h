#pragma once
// A thread with a stack size of our choosing, which std::thread cannot set.

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace ambrel {

/// Runs `body` on a new thread named `name` with a stack of `stack_bytes`, and waits
/// for it to end. Fails with the system's reason when the thread cannot be created.
Status run_on_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace ambrel
