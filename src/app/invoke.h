#pragma once
// Calling a command outside the shell: the headless command runner and the integration
// tests use it where the shell would answer the page asynchronously.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace ambrel {

/// Dispatches one call through `table` without waiting: `answer` gets its reply once, from
/// whichever thread finished the call (at once, on this thread, for a synchronous command
/// or an unknown name, which is answered with the shell's not-found text).
void start_command(CommandTable table, std::string_view name, Payload payload, std::function<void(Reply)> answer,
                   std::shared_ptr<AppHandle> app = nullptr, std::shared_ptr<WindowHandle> window = nullptr);

/// Dispatches one call through `table` and waits for its answer. An unknown name is
/// answered with the shell's not-found text.
Reply invoke_command(CommandTable table, std::string_view name, Payload payload,
                     std::shared_ptr<AppHandle> app = nullptr, std::shared_ptr<WindowHandle> window = nullptr);

/// One output line of the runner: {"ok":VALUE} or {"err":"TEXT"}.
std::string reply_line(const Reply& reply);

}  // namespace ambrel
