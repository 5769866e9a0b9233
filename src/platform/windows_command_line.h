#pragma once
// Windows command lines as pure text functions, built and tested on every platform.
// A Windows program receives one command line and splits it itself: programs built with
// the C runtime by its quoting rules, the command interpreter (cmd.exe) by its own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ambrel::windows_command_line {

/// One argument as the C runtime's splitter gives it back unchanged: bare when it is not
/// empty and holds no blank, tab, line break or quote, else in double quotes (backslashes
/// doubled before a quote and at the end, a quote inside written as backslash and quote).
std::string quote_argument(std::string_view arg);

/// The command line of a program and its arguments by the C runtime's rules.
std::string join(std::span<const std::string> argv);

/// An argument for a command line that cmd.exe reads first and hands on to a batch file
/// (npm.cmd) that hands it on to a program of the C runtime: always in double quotes, a
/// quote inside written as two quotes (which the C runtime reads as one and which leaves
/// the batch file's quote state as it was, so none of the path's characters stands
/// outside quotes there), then every character cmd.exe treats specially (( ) % ! ^ " <
/// > & |) preceded by a caret, so that cmd.exe's own reading expands no variable, starts
/// no other command and leaves the quoted argument. Fails ("Invalid argument") for a text holding NUL, a line
/// feed or a carriage return, which no Windows path holds and cmd.exe cannot carry.
Result<std::string> cmd_escape_argument(std::string_view arg);

/// `cmd /C npm run -s worker -- --task "PATH"`, the task path escaped as above.
Result<std::string> npm_worker_command_line(std::string_view task_path);

/// `taskkill /PID n /T /F`.
std::string taskkill_command_line(std::uint32_t pid);

}  // namespace ambrel::windows_command_line
