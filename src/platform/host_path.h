#pragma once
// The host's path rules, between UTF-8 texts and std::filesystem paths. One sibling
// implementation per platform (host_path_posix.cpp, host_path_win32.cpp), chosen by CMake.

#include <filesystem>
#include <string>
#include <string_view>

namespace ambrel::host_path {

/// The path named by UTF-8 text, as typed.
std::filesystem::path from_utf8(std::string_view text);

/// The display text of a path in UTF-8; what is not valid Unicode becomes U+FFFD.
std::string display(const std::filesystem::path& p);

/// Absolute by the host's rules.
bool is_absolute(const std::filesystem::path& p);

/// `p` joined onto `base` by the host's ordinary join.
std::filesystem::path join(const std::filesystem::path& base, const std::filesystem::path& p);

}  // namespace ambrel::host_path
