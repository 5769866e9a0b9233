/*
 * Holds the JSON readers to one another and to fixed expectations. A text can become a node tree,
 * which keeps member order, duplicates and positions, and then a generic value with sorted keys;
 * or it can be read straight into that value. A third reader returns whatever had begun before a
 * syntax problem. The tests feed the same texts to several of these routes and require equal
 * values and identical error messages, so a change to one reader has to be matched in the others.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json/node.h"
#include "core/json/value.h"

namespace ambrel::json {
namespace {

namespace fs = std::filesystem;

// Binary mode hands the parser the exact bytes. Line-end translation would change both the input
// and the reported positions.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Implementation-defined cases: numbers too large for a double and invalid text are
// refused; integers beyond 64 bits become doubles and tiny numbers become zero.
const std::set<std::string> kAcceptedImplementationDefined = {
    "i_number_double_huge_neg_exp.json", "i_number_real_underflow.json", "i_number_too_big_neg_int.json",
    "i_number_too_big_pos_int.json", "i_number_very_big_negative_int.json",
};
// Refusals are listed as explicitly as acceptances, so a new implementation-defined case found in
// neither set fails the test until someone decides on it.
const std::set<std::string> kRefusedImplementationDefined = {
    "i_number_huge_exp.json", "i_number_neg_int_huge_exp.json", "i_number_pos_double_huge_exp.json",
    "i_number_real_neg_overflow.json", "i_number_real_pos_overflow.json",
    "i_object_key_lone_2nd_surrogate.json", "i_string_1st_surrogate_but_2nd_missing.json",
    "i_string_1st_valid_surrogate_2nd_invalid.json", "i_string_UTF-16LE_with_BOM.json",
    "i_string_UTF-8_invalid_sequence.json", "i_string_UTF8_surrogate_U+D800.json",
    "i_string_incomplete_surrogate_and_escape_valid.json", "i_string_incomplete_surrogate_pair.json",
    "i_string_incomplete_surrogates_escape_valid.json", "i_string_invalid_lonely_surrogate.json",
    "i_string_invalid_surrogate.json", "i_string_invalid_utf-8.json", "i_string_inverted_surrogates_U+1D11E.json",
    "i_string_iso_latin_1.json", "i_string_lone_second_surrogate.json", "i_string_lone_utf8_continuation_byte.json",
    "i_string_not_in_unicode_range.json", "i_string_overlong_sequence_2_bytes.json",
    "i_string_overlong_sequence_6_bytes.json", "i_string_overlong_sequence_6_bytes_null.json",
    "i_string_truncated-utf-8.json", "i_string_utf16BE_no_BOM.json", "i_string_utf16LE_no_BOM.json",
    "i_structure_500_nested_arrays.json", "i_structure_UTF-8_BOM_empty_object.json",
};

// The first letter of a file name carries the verdict: y must parse, n must be refused, and i
// follows the two sets above.
TEST(JsonConformance, EveryCaseGetsItsDecision) {
    const fs::path dir = AMBREL_CONFORMANCE_DIR;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Other files in the directory are passed over before the count, so they cannot help to
        // reach the minimum checked at the end.
        if (entry.path().extension() != ".json") continue;
        const std::string text = read_file(entry.path());
        const auto r = parse(text);
        ++seen;
        switch (name[0]) {
            case 'y': EXPECT_TRUE(r.ok()) << name << ": " << (r ? "" : r.error()); break;
            case 'n': EXPECT_FALSE(r.ok()) << name; break;
            case 'i':
                if (kAcceptedImplementationDefined.count(name)) {
                    EXPECT_TRUE(r.ok()) << name << ": " << (r ? "" : r.error());
                } else {
                    ASSERT_TRUE(kRefusedImplementationDefined.count(name)) << "no decision for " << name;
                    EXPECT_FALSE(r.ok()) << name;
                }
                break;
            default: ADD_FAILURE() << "unexpected file " << name;
        }
        if (!r.ok()) {
            // Whatever the reason for a refusal, its message must say where it happened.
            EXPECT_NE(r.error().find(" at line "), std::string::npos) << name << ": " << r.error();
        }
        // The generic value, read straight from the text, is the node tree's value.
        const auto v = parse_value(text);
        // Both readers must agree on acceptance before either result is dereferenced or asked for
        // its error.
        ASSERT_EQ(v.ok(), r.ok()) << name;
        if (r.ok()) EXPECT_EQ(v->dump(), to_value(*r).dump()) << name;
        else EXPECT_EQ(v.error(), r.error()) << name;
    }
    // Guards against a directory that is empty or only partly filled, where the loop would pass
    // with little or nothing checked.
    EXPECT_GT(seen, 300u);
}

struct ErrorCase {
    const char* text;
    const char* error;
};

TEST(JsonParse, SyntaxErrorsNameWhatAndWhere) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"[]]", "trailing characters at line 1 column 3"},
    };
    // All three readers get the same text and must report the same message, position included.
    for (const auto& c : cases) {
        const auto r = parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << "input: " << c.text;
        EXPECT_EQ(parse_value(c.text).error(), c.error) << "input: " << c.text;
        const Prefix p = parse_prefix(c.text);
        ASSERT_TRUE(p.error.has_value()) << c.text;
        EXPECT_EQ(p.error->text, c.error) << "input: " << c.text;
    }
}

// What a text holds before its syntax problem: every value that began, the ones cut
// short marked unfinished and last in their container.
TEST(JsonParse, PrefixKeepsWhatWasReadBeforeTheProblem) {
    // The text breaks off inside the innermost string after 15 characters. The root object, the
    // array "a", the object in it and the string "b" are all still open at that point; only the
    // number 1 is finished.
    const std::string text = R"({"a":[1,{"b":"x)";
    const Prefix p = parse_prefix(text);
    ASSERT_TRUE(p.error.has_value());
    EXPECT_EQ(p.error->text, "EOF while parsing a string at line 1 column 15");
    ASSERT_TRUE(p.root.has_value());
    EXPECT_FALSE(p.root->complete());
    ASSERT_EQ(p.root->members().size(), 1u);
    const Node& a = p.root->members()[0].value;
    EXPECT_FALSE(a.complete());
    ASSERT_EQ(a.items().size(), 2u);
    EXPECT_TRUE(a.items()[0].complete());
    EXPECT_EQ(a.items()[0].number().u, 1u);
    const Node& inner = a.items()[1];
    // Offsets count from zero: eight characters, from the first brace to the comma after 1, come
    // before this object.
    EXPECT_EQ(inner.begin, 8u);
    ASSERT_EQ(inner.members().size(), 1u);
    EXPECT_EQ(inner.members()[0].key, "b");
    EXPECT_FALSE(inner.members()[0].value.complete());

    // A key whose value never began is kept, its value unfinished.
    const Prefix k = parse_prefix(R"({"a":1,"b")");
    ASSERT_TRUE(k.root.has_value());
    ASSERT_EQ(k.root->members().size(), 2u);
    EXPECT_TRUE(k.root->members()[0].value.complete());
    EXPECT_FALSE(k.root->members()[1].value.complete());
    // An element that never began is not.
    const Prefix e = parse_prefix("[1,x");
    ASSERT_TRUE(e.root.has_value());
    EXPECT_EQ(e.root->items().size(), 1u);
    // No value began: no root.
    EXPECT_FALSE(parse_prefix("  x").root.has_value());
    // A well-formed text: the whole tree, no problem; trailing text: the whole value.
    const Prefix whole = parse_prefix("[1] ");
    EXPECT_FALSE(whole.error.has_value());
    ASSERT_TRUE(whole.root.has_value());
    EXPECT_TRUE(whole.root->complete());
    const Prefix trailing = parse_prefix("[1] x");
    ASSERT_TRUE(trailing.error.has_value());
    ASSERT_TRUE(trailing.root.has_value());
    // The problem lies after the closing bracket, so it does not make the value itself unfinished.
    EXPECT_TRUE(trailing.root->complete());
}

TEST(JsonParse, NestingLimit) {
    // Builds balanced brackets, so depth is the only thing that can be wrong with the text.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(kMaxDepth)).ok());
    const auto r = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(r.ok());
    // Column 128 is the opening bracket that goes one level past the limit; the refusal does not
    // wait for the brackets to close.
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(parse_value(nested(kMaxDepth + 1)).error(), r.error());
    EXPECT_TRUE(parse_value(nested(kMaxDepth)).ok());
    // Deep enough to overflow a naive recursive reader's stack: refused quickly, no crash.
    EXPECT_FALSE(parse(std::string(1'000'000, '[')).ok());
    EXPECT_FALSE(parse(std::string(1'000'000, '{')).ok());
    EXPECT_FALSE(parse_value(std::string(1'000'000, '[')).ok());
    // The second brace stands where a key must be, so reading stops there. The outermost object
    // has begun by then, which is why a root exists and is unfinished.
    EXPECT_FALSE(parse_prefix(std::string(1'000'000, '{')).root->complete());
}

TEST(JsonParse, KeepsMembersInOrderWithDuplicatesAndPositions) {
    const std::string text = "{\"b\":1, \"a\":[true,null], \"b\":\"x\"}";
    auto r = parse(text);
    ASSERT_TRUE(r.ok()) << r.error();
    // Refers into the tree owned by r, so r has to stay alive while the members are used.
    const auto& m = r->members();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key, "b");
    EXPECT_EQ(m[1].key, "a");
    EXPECT_EQ(m[2].key, "b");
    // The end offset is exclusive, so end minus begin is the length of the value's text.
    EXPECT_EQ(text.substr(m[1].value.begin, m[1].value.end - m[1].value.begin), "[true,null]");
    // One past the closing quote of the first key: the brace and the three characters of "b" fill
    // offsets 0 to 3.
    EXPECT_EQ(m[0].key_end, 4u);
    // Generic value: last duplicate wins, keys sorted.
    EXPECT_EQ(to_value(*r).dump(), R"({"a":[true,null],"b":"x"})");
    EXPECT_EQ(parse_value(text)->dump(), R"({"a":[true,null],"b":"x"})");
    // A later duplicate replaces a container wholly, and null replaces too.
    EXPECT_EQ(parse_value(R"({"a":{"x":1},"a":{"y":2},"b":[1],"b":null})")->dump(), R"({"a":{"y":2},"b":null})");
    // The detour through the node tree must settle duplicates just as the direct reader does. No
    // member of the first "a" may survive in the second, so merging the two objects would be
    // wrong.
    EXPECT_EQ(to_value(*parse(R"({"a":{"x":1},"a":{"y":2},"b":[1],"b":null})")).dump(), R"({"a":{"y":2},"b":null})");
}

// A non-negative integer is Unsigned up to 18446744073709551615 and a negative one is Signed down
// to -9223372036854775808; one step beyond either becomes a double. A fraction or exponent also
// makes a double, even for whole values such as 2.0 and 1E2. Negative zero is a double because an
// integer cannot keep its sign.
TEST(JsonParse, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        Number::Type type;
        const char* dumped;
    } cases[] = {
        {"0", Number::Type::Unsigned, "0"},
        {"18446744073709551615", Number::Type::Unsigned, "18446744073709551615"},
        {"18446744073709551616", Number::Type::Float, "1.8446744073709552e+19"},
        {"-9223372036854775808", Number::Type::Signed, "-9223372036854775808"},
        {"-9223372036854775809", Number::Type::Float, "-9.223372036854776e+18"},
        {"-0", Number::Type::Float, "-0.0"},
        {"2.0", Number::Type::Float, "2.0"},
        {"1E2", Number::Type::Float, "100.0"},
        {"1e-400", Number::Type::Float, "0.0"},
        {"-1e-400", Number::Type::Float, "-0.0"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r->number().type, c.type) << c.text;
        // The written form shows what the kind alone does not: precision lost beyond 64 bits, and
        // the sign kept when -1e-400 shrinks to zero.
        EXPECT_EQ(to_value(*r).dump(), c.dumped) << c.text;
    }
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
    // The raw literal leaves the escapes for the parser to decode. The surrogates d83d and de00
    // combine as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, one character. The last character is
    // given directly as UTF-8 and must come out the same as its escaped form 5b89 before it.
    auto r = parse(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\u5b89\ud83d\ude00安")");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->string(), "a\"\\/\b\f\n\r\tA\u00e9\u5b89\U0001F600安");
    // NUL through an escape is a character like any other.
    auto nul = parse(R"("a\u0000b")");
    ASSERT_TRUE(nul.ok());
    // The explicit length is needed: built from the literal alone, the expected string would end
    // at the NUL.
    EXPECT_EQ(nul->string(), std::string("a\0b", 3));
}

// Keys are sorted at every level, not just the outer one, and text outside ASCII is written as it
// is, without escapes.
TEST(JsonWrite, CompactAndPrettyForms) {
    auto v = parse_value(R"({"z":"安布瑞尔","a":{"y":1,"b":[1,2]}})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*dump_compact(*v), R"({"a":{"b":[1,2],"y":1},"z":"安布瑞尔"})");
    EXPECT_EQ(v->dump(2), "{\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ],\n    \"y\": 1\n  },\n  \"z\": \"安布瑞尔\"\n}");
    // A string that is not UTF-8 cannot be written: the writer's message is the error.
    const auto bad = dump_compact(Value(std::string("\xFF")));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("UTF-8"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace ambrel::json
