#pragma once
// Texts that are not Unicode, in each host's own form. POSIX names and environment values
// are bytes, and 0xFF never occurs in UTF-8; Windows holds them in UTF-16, where only a
// lone surrogate is not Unicode (read by the client, and set through ScopedEnv, as the
// three bytes ED A0 80, which are not valid UTF-8 either).

#include <filesystem>
#include <string>

namespace ambrel::testing {

#ifdef _WIN32
inline const std::filesystem::path kNotUnicodeName{std::wstring(1, wchar_t{0xD800})};
inline constexpr const char* kNotUnicodeValue = "\xED\xA0\x80";
#else
inline const std::filesystem::path kNotUnicodeName{"\xff"};
inline constexpr const char* kNotUnicodeValue = "\xff";
#endif

}  // namespace ambrel::testing
