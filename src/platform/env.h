#pragma once
// The process's environment variables. One sibling implementation per host (env_posix.cpp,
// env_win32.cpp), chosen by CMake.

#include <optional>
#include <string>

namespace ambrel::env {

/// The value of variable `name`, nullopt when it is not set (an empty value is a value).
/// On POSIX the bytes as they are, for the caller to check; on Windows the value in
/// UTF-8, read from the system's own block (the C runtime's copy is in the ANSI code page,
/// and loses variables set to the empty text), with a lone surrogate kept in its
/// three-byte form, which is not valid UTF-8, so that the same check refuses it there.
std::optional<std::string> get(const char* name);

}  // namespace ambrel::env
