#pragma once
// Windows path rules as pure text functions, so that they behave the same (and are tested)
// on every build host. Both "/" and "\" separate components.

#include <cstddef>
#include <string>
#include <string_view>

namespace ambrel::windows_path {

/// True for "/" and "\".
constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

/// Length of the leading prefix of `text`, 0 when it has none: a drive ("C:"), a UNC share
/// ("\\server\share"), a verbatim path ("\\?\C:", "\\?\UNC\server\share", "\\?\name") or a
/// device path ("\\.\name"). Verbatim prefixes are recognised with backslashes only.
std::size_t prefix_length(std::string_view text);

/// True when a component of `text` is exactly "..". The prefix counts as one component
/// of its own and is split off first, so "C:..\x" and "C:.." climb ("C:", then "..");
/// after it both "/" and "\" separate (verbatim paths included, so a text typed for
/// another system cannot climb out either).
bool has_parent_component(std::string_view text);

/// Absolute: a drive followed by a separator ("C:\x", "C:/x"), or a UNC, verbatim or device
/// path. "C:x" (drive-relative) and "\x" (root of the current drive) are not absolute.
bool is_absolute(std::string_view text);

/// Joins `path` onto `base` as Windows does: an absolute path or one with a prefix ("C:x")
/// replaces `base`; a path starting with a separator keeps only the prefix of `base`;
/// otherwise one backslash goes between them (none after a bare drive "C:" or a trailing
/// separator). Separators inside `path` stay as written.
std::string join(std::string_view base, std::string_view path);

}  // namespace ambrel::windows_path
