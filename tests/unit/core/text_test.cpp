#include "core/text.h"

#include <gtest/gtest.h>

namespace ambrel::text {
namespace {

TEST(Trim, RemovesEveryWhiteSpaceCodePointAndNothingElse) {
    // All 25 code points with the White_Space property, in UTF-8.
    const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680",
                            "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                            "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F",
                            "\u205F", "\u3000"};
    for (const char* sp : spaces) {
        const std::string s = std::string(sp) + "绑定" + sp;
        EXPECT_EQ(trim(s), "绑定") << "code point " << sp;
    }
    // Look-alikes without the property stay: zero-width space, BOM, Mongolian vowel separator.
    for (const char* keep : {"\u200B", "\uFEFF", "\u180E"}) {
        const std::string s = std::string(keep) + "a" + keep;
        EXPECT_EQ(trim(s), s);
    }
}

TEST(Trim, EdgeCases) {
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" \u3000 "), "");
    EXPECT_EQ(trim(" a b "), "a b");
    // A malformed byte is not white space and stops trimming.
    EXPECT_EQ(trim(" \xFF "), "\xFF");
    EXPECT_EQ(trim("\xE3\x80"), "\xE3\x80");  // a cut U+3000
}

TEST(Utf8, ValidationAndLossyDecoding) {
    EXPECT_TRUE(is_valid_utf8("ascii 安布瑞尔 \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong NUL
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate D800
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // truncated
    EXPECT_EQ(from_utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
    // One replacement per maximal subpart, as other lossy decoders do.
    EXPECT_EQ(from_utf8_lossy("\xE4\xB8" "x"), "\uFFFDx");
    EXPECT_EQ(from_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(from_utf8_lossy("安"), "安");
}

TEST(Utf8, CodePointCounting) {
    EXPECT_EQ(count_code_points("a安\U0001F600"), 3u);
    EXPECT_EQ(first_code_points("a安\U0001F600b", 3), "a安\U0001F600");
    EXPECT_EQ(first_code_points("ab", 5), "ab");
    EXPECT_EQ(first_code_points("安", 0), "");
}

}  // namespace
}  // namespace ambrel::text
