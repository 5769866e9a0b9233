#pragma once
// UTF-8 text helpers: Unicode trimming, validation and lossy decoding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::text {

/// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

/// Removes leading and trailing White_Space characters (U+3000 included) and nothing else.
std::string_view trim(std::string_view s);

/// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

/// Decodes one code point at `s[i]`; on success advances `i`. Returns nullopt for a
/// malformed sequence and leaves `i` unchanged.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);

/// Appends the UTF-8 form of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

/// Replaces every malformed sequence by U+FFFD, as a lossy reader of bytes does.
std::string from_utf8_lossy(std::string_view bytes);

/// Number of code points of valid UTF-8 text.
std::size_t count_code_points(std::string_view s);

/// The first `n` code points of valid UTF-8 text (all of it when shorter).
std::string_view first_code_points(std::string_view s, std::size_t n);

}  // namespace ambrel::text
