/*
 * Judges and joins Windows paths from their text alone, without touching the file system. The test
 * for parent components, the test for absolute paths and the join all begin with the prefix
 * length, so a change in what counts as a prefix alters all three.
 */
#include "platform/windows_path.h"

namespace ambrel::windows_path {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_with_drive(std::string_view s) { return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':'; }

// End of the component that starts at `from`; in verbatim paths only "\" separates.
std::size_t component_end(std::string_view s, std::size_t from, bool verbatim) {
    std::size_t i = from;
    while (i < s.size() && !(verbatim ? s[i] == '\\' : is_separator(s[i]))) ++i;
    return i;
}

// "server\share" starting at `from`: the end of the share, or 0 when either part is empty.
std::size_t server_share_end(std::string_view s, std::size_t from, bool verbatim) {
    const std::size_t server_end = component_end(s, from, verbatim);
    // An ordinary share needs both parts, a verbatim one does not: \\server gives 0, while
    // \\?\UNC\server gives its full length.
    if (server_end == from && !verbatim) return 0;
    if (server_end >= s.size()) return verbatim ? server_end : 0;
    const std::size_t share_end = component_end(s, server_end + 1, verbatim);
    if (share_end == server_end + 1 && !verbatim) return 0;
    return share_end;
}

}  // namespace

std::size_t prefix_length(std::string_view s) {
    if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
        if (s.substr(0, 4) == "\\\\?\\") {
            const std::string_view rest = s.substr(4);
            if (rest.substr(0, 4) == "UNC\\") return server_share_end(s, 8, true);
            if (starts_with_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) return 6;
            return component_end(s, 4, true);
        }
        if (s.size() >= 4 && s[2] == '.' && is_separator(s[3])) return component_end(s, 4, false);
        return server_share_end(s, 2, false);
    }
    return starts_with_drive(s) ? 2 : 0;
}

bool has_parent_component(std::string_view s) {
    std::size_t start = prefix_length(s);
    // The bound admits start == size, where substr yields an empty component; one step further
    // ends the loop before substr could throw.
    while (start <= s.size()) {
        std::size_t end = start;
        while (end < s.size() && !is_separator(s[end])) ++end;
        if (s.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool is_absolute(std::string_view s) {
    const std::size_t n = prefix_length(s);
    if (n == 0) return false;
    // Only a drive needs an explicit root; the other prefixes imply one.
    if (starts_with_drive(s)) return s.size() > 2 && is_separator(s[2]);
    return true;
}

std::string join(std::string_view base, std::string_view path) {
    if (prefix_length(path) > 0) return std::string(path);
    if (!path.empty() && is_separator(path[0])) {
        // Base C:\a and path \x give C:\x; a base without a prefix contributes nothing.
        std::string out(base.substr(0, prefix_length(base)));
        out += path;
        return out;
    }
    std::string out(base);
    // A separator after a bare drive would change the meaning: C: and x must give C:x, which is
    // relative to the drive's current directory, not C:\x.
    const bool bare_drive = base.size() == 2 && starts_with_drive(base);
    if (!base.empty() && !is_separator(base.back()) && !bare_drive) out += '\\';
    out += path;
    return out;
}

}  // namespace ambrel::windows_path
