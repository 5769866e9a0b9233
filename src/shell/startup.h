#pragma once
// Start-up: the shell with its plugins, set-up hook and command handler, the
// application context built on a thread of its own, and the main loop.

#include "core/result.h"
#include "shell/shell.h"

namespace ambrel {

/// The stack of the context thread: 8 MiB.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

/// The set-up hook: the application data directory with `data` and `artifacts`, and
/// the code root (with the shell's resource directory when it has one).
Status setup_app(shell::App& app);

/// The shell as start-up registers it: the updater plugin, the process plugin, the
/// set-up hook and the client's command dispatcher, in that order.
shell::Builder make_builder();

/// The context built on the named context thread with its 8 MiB stack; on failure
/// the message to print before ending with status 101.
Result<shell::Context> build_context_on_thread();

/// The start routine: returns the exit code when the application ends; every
/// start-up failure writes its message to standard error and ends the process with
/// status 101. A restart asked for by the page starts the program again.
int run();
/// The same with a builder prepared by the caller (benchmarks add a page-load hook).
int run(shell::Builder builder);

}  // namespace ambrel
