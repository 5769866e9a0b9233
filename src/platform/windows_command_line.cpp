/*
 * Builds Windows command lines out of single arguments. One quoting routine serves two readers:
 * for plain programs an inner quote is written with a backslash, for cmd.exe it is doubled and the
 * finished text then gets carets. The npm line uses the second form, and the taskkill line needs
 * no quoting because its only variable part is a number.
 */
#include "platform/windows_command_line.h"

#include <system_error>

#include <fmt/format.h>

namespace ambrel::windows_command_line {

namespace {

// The argument in double quotes by the C runtime's rules, with `quote` standing for a
// quote inside it: backslashes are literal except before a quote or the closing quote,
// where they are doubled.
std::string quoted(std::string_view arg, std::string_view quote) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            // A run of backslashes is held back until the next character shows whether it has to
            // be doubled.
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2, '\\');
            out += quote;
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    // Without the doubling, a trailing backslash would turn the closing quote into a literal one.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

bool cmd_special(char c) {
    switch (c) {
        case '(':
        case ')':
        case '%':
        case '!':
        case '^':
        case '"':
        case '<':
        case '>':
        case '&':
        case '|':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string quote_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    return quoted(arg, "\\\"");
}

std::string join(std::span<const std::string> argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        line += quote_argument(a);
    }
    return line;
}

Result<std::string> cmd_escape_argument(std::string_view arg) {
    // The explicit length 3 is needed because the set begins with NUL, where a plain literal would
    // end.
    if (arg.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return err_text(std::make_error_code(std::errc::invalid_argument).message());
    std::string out;
    // Carets go on after quoting, so the outer quotes get them too: a&b becomes ^"a^&b^".
    for (const char c : quoted(arg, "\"\"")) {
        if (cmd_special(c)) out += '^';
        out += c;
    }
    return out;
}

Result<std::string> npm_worker_command_line(std::string_view task_path) {
    AMBREL_TRY_ASSIGN(const std::string path, cmd_escape_argument(task_path));
    return "cmd /C npm run -s worker -- --task " + path;
}

std::string taskkill_command_line(std::uint32_t pid) { return fmt::format("taskkill /PID {} /T /F", pid); }

}  // namespace ambrel::windows_command_line
