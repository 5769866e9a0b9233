/*
 * Works on UTF-8 byte by byte, with one strict decoder at the centre: validation, lossy decoding
 * and trimming all step through text with it and rely on its index moving only on success.
 * Counting and cutting by code points skip the decoder and look only for bytes that start a
 * character, so they need text already known to be valid. The functions that return views copy
 * nothing, so the caller's bytes must outlive the result.
 */
#include "core/text.h"

namespace ambrel::text {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+2000 to U+200A are eleven spaces in a row; U+200B, the zero-width space, is not
            // White_Space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    if (i >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // C0 and C1 could only begin overlong forms, and F5 upwards only values above U+10FFFF, so
    // they fall through to nullopt with the stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Since i is below the size, this subtraction cannot wrap, and the loop below never reads past
    // the end.
    if (s.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out every bad form: E0 80 80 yields 0, below the
    // three-byte minimum 0x800, and ED A0 80 yields the surrogate D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

// Encodes the number as given, without checking for surrogates or the upper limit, so the output
// is valid only if c is. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (!decode_utf8(s, i)) return false;
    }
    return true;
}

namespace {
// Length of the longest prefix of a malformed sequence at s[i] that a lossy decoder
// replaces by a single U+FFFD (the "maximal subpart" rule).
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    // These bounds apply to the second byte only; the special lead bytes narrow them to shut out
    // overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) len = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
    else if (b0 == 0xED) len = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) len = 4, hi = 0x8F;
    else return 1;
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) break;
        // From the third byte on, any continuation byte will do. In E2 82 41 the result is 2, so
        // the pair becomes one U+FFFD and the 41 is read afresh.
        lo = 0x80, hi = 0xBF;
    }
    return k;
}
}  // namespace

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        if (static_cast<unsigned char>(bytes[i]) < 0x80 || decode_utf8(bytes, i)) {
            // The ASCII test short-circuits the decoder, which then has not moved i.
            if (i == start) ++i;
            out.append(bytes.substr(start, i - start));
        } else {
            // The length is at least 1, so the loop always advances.
            i += maximal_subpart(bytes, i);
            out.append("\xEF\xBF\xBD");
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        const auto c = decode_utf8(s, next);
        if (!c || !is_white_space(*c)) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Stops at begin or after four bytes, the longest sequence, so a run of stray continuation
        // bytes is not walked through.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t next = start;
        const auto c = decode_utf8(s, next);
        // The decoded character must end exactly at end: for 20 80 the space decodes but leaves
        // the stray 80 over, so trimming stops.
        if (!c || next != end || !is_white_space(*c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    for (const char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Cutting at the start of character n + 1 keeps all bytes of character n: for C3 A9 31
            // and n = 1 the cut falls at index 2. With n = 0 the view is empty.
            if (seen == n) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

}  // namespace ambrel::text
