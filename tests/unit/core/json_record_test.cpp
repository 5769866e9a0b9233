// The record machinery, exercised with small records shaped like the client's own:
// a settings-like record whose fields all have defaults, a file record with one
// required field and a nested record, and an envelope with an optional payload.
#include <gtest/gtest.h>

#include "core/json/record.h"

namespace ambrel::json {
namespace {

// Reads small JSON texts into plain structs through constexpr field tables, writes them back
// through the same tables, and compares values and exact error texts. Each struct has a defaulted
// operator==, so a round trip can be checked with one comparison, and a read_into overload that
// passes its table to read_record. Most tests start from read_text, which reports positions in the
// text; one starts from an already parsed node, where errors carry no position. The order of the
// entries in a table matters twice: it is the order of the positional form and of the written
// keys.
struct Prefs {
    std::uint64_t interval = 5;
    bool enabled = true;
    std::string dir = "data";

    bool operator==(const Prefs&) const = default;
};
// All three entries use field, so a key that is absent leaves the member at its initializer: {}
// reads as 5, true and "data". Reordering the entries would change what [7,false,"x"] means.
constexpr auto kPrefs = record<Prefs>("Prefs", field<&Prefs::interval>("interval"), field<&Prefs::enabled>("enabled"),
                                      field<&Prefs::dir>("dir"));
// The context passed in decides how errors read: Context::text adds line and column,
// Context::value leaves them off.
Status read_into(const Node& n, const Context& c, Prefs& p) { return read_record(n, c, kPrefs, p); }
// Prefs is the record that Doc and Reply nest, so it has this hook besides its table; the outer
// records are written by calling write_record on them directly.
void to_json(Ordered& out, const Prefs& p) { out = write_record(kPrefs, p); }

struct Doc {
    std::uint32_t version = 0;
    Prefs prefs;
    std::vector<std::string> tags;

    bool operator==(const Doc&) const = default;
};
// Only version is required. An object without it fails at its closing brace and an empty array
// fails for its length, while prefs and tags may be left out in both forms.
constexpr auto kDoc = record<Doc>("Doc", required<&Doc::version>("version"), field<&Doc::prefs>("prefs"),
                                  field<&Doc::tags>("tags"));
Status read_into(const Node& n, const Context& c, Doc& d) { return read_record(n, c, kDoc, d); }

struct Reply {
    std::int32_t code = 0;
    std::string message;
    std::optional<Prefs> data;

    bool operator==(const Reply&) const = default;
};
// The two required entries let a test leave out the second one alone. The payload is an optional
// member, so it accepts null, which a plain nested record such as Doc::prefs rejects.
constexpr auto kReply = record<Reply>("Reply", required<&Reply::code>("code"), required<&Reply::message>("message"),
                                      field<&Reply::data>("data"));
Status read_into(const Node& n, const Context& c, Reply& r) { return read_record(n, c, kReply, r); }

// A record with a generic member, read whole.
struct Job {
    std::string id;
    std::optional<Value> body;

    bool operator==(const Job&) const = default;
};
// Neither key is required, so {"body":{"a":1}} is a complete Job and the tests can put the body
// before the id to check which problem is met first.
constexpr auto kJob = record<Job>("Job", field<&Job::id>("id"), field<&Job::body>("body"));
Status read_into(const Node& n, const Context& c, Job& j) { return read_record(n, c, kJob, j); }

// Each instantiation has the same signature, so one case table can mix record types through a
// plain function pointer. A text that reads without error gives "<ok>", which then shows up as a
// mismatch with the expected message.
template <class T>
std::string error_of(const char* text) {
    auto r = read_text<T>(text);
    return r.ok() ? std::string("<ok>") : r.error();
}

TEST(JsonRecord, ObjectFormDefaultsUnknownKeysAndNesting) {
    // Unknown keys are skipped at both levels: "extra" with a nested array and object inside it,
    // and "other" within prefs. Only dir is given in prefs, so interval and enabled must still
    // hold 5 and true afterwards.
    auto d = read_text<Doc>(R"({"extra":{"deep":[1,{"x":null}]},"version":7,"prefs":{"dir":"安","other":1}})");
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->version, 7u);
    EXPECT_EQ(d->prefs.interval, 5u);
    EXPECT_TRUE(d->prefs.enabled);
    EXPECT_EQ(d->prefs.dir, "安");
    EXPECT_TRUE(d->tags.empty());
}

TEST(JsonRecord, PositionalForm) {
    // An array may stop early as long as the entries left over are not required: [10] fills
    // interval and leaves enabled and dir at their defaults.
    auto p = read_text<Prefs>(R"([10])");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->interval, 10u);
    EXPECT_EQ(p->dir, "data");
    // The positional form nests: the second element is itself an array read by the table of Prefs,
    // and the third fills tags.
    auto d = read_text<Doc>(R"([1,[7,false,"x"],["a","b"]])");
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->prefs.interval, 7u);
    EXPECT_FALSE(d->prefs.enabled);
    EXPECT_EQ(d->tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonRecord, ErrorsFromText) {
    // Columns count from 1 and point at where reading stood. A scalar of the wrong kind is
    // reported at its last character: in {"version":-1} the number fills columns 12 and 13, so 13.
    // A wrong container is reported just before its bracket: {"interval":{}} gives 12, though the
    // brace is at 13. A missing key is reported at the closing brace, and a surplus array element
    // at its first character.
    const struct {
        const char* text;
        std::string error;
        std::string (*read)(const char*);
    } cases[] = {
        {R"({})", "missing field `version` at line 1 column 2", &error_of<Doc>},
        {"{\n  \"prefs\": {}\n}", "missing field `version` at line 3 column 1", &error_of<Doc>},
        {R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22", &error_of<Doc>},
        {R"({"version":1,"prefs":{"dir":"a","dir" :"b"}})", "duplicate field `dir` at line 1 column 38", &error_of<Doc>},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13", &error_of<Doc>},
        {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21",
         &error_of<Doc>},
        {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14", &error_of<Doc>},
        {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14", &error_of<Doc>},
        {R"({"version":null})", "invalid type: null, expected u32 at line 1 column 15", &error_of<Doc>},
        {R"({"version":1,"prefs":null})", "invalid type: null, expected struct Prefs at line 1 column 25",
         &error_of<Doc>},
        {R"({"version":1,"prefs":"x"})", "invalid type: string \"x\", expected struct Prefs at line 1 column 24",
         &error_of<Doc>},
        {R"({"version":1,"prefs":{"enabled":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 33",
         &error_of<Doc>},
        {R"({"version":1,"tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 23",
         &error_of<Doc>},
        {R"({"version":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 26",
         &error_of<Doc>},
        {R"({"interval":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 15", &error_of<Prefs>},
        {R"({"interval":{}})", "invalid type: map, expected u64 at line 1 column 12", &error_of<Prefs>},
        {R"(7)", "invalid type: integer `7`, expected struct Doc at line 1 column 1", &error_of<Doc>},
        {R"([])", "invalid length 0, expected struct Doc with 3 elements at line 1 column 2", &error_of<Doc>},
        {R"([1,true,"a",4])", "trailing characters at line 1 column 13", &error_of<Prefs>},
        {R"({"code":0})", "missing field `message` at line 1 column 10", &error_of<Reply>},
        {R"({"code":2147483648,"message":""})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18",
         &error_of<Reply>},
        {R"({"code":1,"message":"x","data":[1,true,"a",4]})", "trailing characters at line 1 column 44", &error_of<Reply>},
        {"{\"version\":1} x", "trailing characters at line 1 column 15", &error_of<Doc>},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// Reading a record from a text reports whichever problem comes first in reading
// order: its own (wrong kind, duplicate key, missing key, too many values) or the
// text's syntax. A missing key or a short array is only known at the container's
// end, so a syntax problem before that end comes first.
TEST(JsonRecord, FirstProblemInReadingOrderWins) {
    // In {"settings":{}} x the object closes at column 15, where the missing version is already
    // certain, so the stray x is not reported. In {"code":0,"data":{"dir":"a"},} the comma at
    // column 29 is followed by a brace at 30, and that syntax error precedes the end at which
    // message would be missed. A duplicate key is known before its colon: column 22 right after
    // the quote, or 23 when a space follows.
    const struct {
        const char* text;
        std::string error;
        std::string (*read)(const char*);
    } cases[] = {
        // Record problems before a syntax problem.
        {R"({"settings":{}} x)", "missing field `version` at line 1 column 15", &error_of<Doc>},
        {R"({} {})", "missing field `version` at line 1 column 2", &error_of<Doc>},
        {R"({"version":"1")", "invalid type: string \"1\", expected u32 at line 1 column 14", &error_of<Doc>},
        {R"({"version":1,"version":2,})", "duplicate field `version` at line 1 column 22", &error_of<Doc>},
        {R"({"version":1,"version")", "duplicate field `version` at line 1 column 22", &error_of<Doc>},
        {R"({"version":1,"version" x)", "duplicate field `version` at line 1 column 23", &error_of<Doc>},
        {R"({"version":[1,2)", "invalid type: sequence, expected u32 at line 1 column 11", &error_of<Doc>},
        {"{\n  \"version\": 1,\n  \"prefs\": {\"enabled\": 1,\n", "invalid type: integer `1`, expected a boolean at line 3 column 24",
         &error_of<Doc>},
        {R"({"version":1,"tags":["a",2,)", "invalid type: integer `2`, expected a string at line 1 column 26",
         &error_of<Doc>},
        {R"({"code":0,"message":"m","data":{"dir":"a","dir":)", "duplicate field `dir` at line 1 column 47",
         &error_of<Reply>},
        {R"({"id":5,"body":[1,)", "invalid type: integer `5`, expected a string at line 1 column 7", &error_of<Job>},
        {R"([1,[7,"x")", "invalid type: string \"x\", expected a boolean at line 1 column 9", &error_of<Doc>},
        {R"([1,{},[],"x" x)", "trailing characters at line 1 column 10", &error_of<Doc>},
        {R"([1,{},[],tru)", "trailing characters at line 1 column 10", &error_of<Doc>},
        // Syntax problems before any record problem.
        {R"({"version":1,,"version":2})", "key must be a string at line 1 column 14", &error_of<Doc>},
        {R"({"version":1 "prefs":{"interval":"x"}})", "expected `,` or `}` at line 1 column 14", &error_of<Doc>},
        {R"({"version":"1)", "EOF while parsing a string at line 1 column 13", &error_of<Doc>},
        {R"({"version":tru)", "EOF while parsing a value at line 1 column 14", &error_of<Doc>},
        {R"({"version":01})", "invalid number at line 1 column 13", &error_of<Doc>},
        {R"({"version":)", "EOF while parsing a value at line 1 column 11", &error_of<Doc>},
        // A missing key or a short array needs the end that never came.
        {R"({"prefs":{"dir":"a")", "EOF while parsing an object at line 1 column 19", &error_of<Doc>},
        {R"({"code":0,"data":{"dir":"a"},})", "trailing comma at line 1 column 30", &error_of<Reply>},
        {R"([1,[7)", "EOF while parsing a list at line 1 column 5", &error_of<Doc>},
        {R"([)", "EOF while parsing a list at line 1 column 1", &error_of<Doc>},
        // A generic value is read whole: a syntax problem inside it comes first.
        {R"({"body":{"a":[1,]},"id":5})", "trailing comma at line 1 column 17", &error_of<Job>},
        {R"({"body":{"a":1},"id":)", "EOF while parsing a value at line 1 column 21", &error_of<Job>},
        // Nothing began: the syntax problem alone.
        {"", "EOF while parsing a value at line 1 column 0", &error_of<Doc>},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", &error_of<Doc>},
    };
    // The text is streamed into the failure message because the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// The table that reads a record also writes it: keys in declaration order (not byte
// order), nested records through their own table, none as null; what is written
// reads back equal, in the object form and in the positional form alike.
TEST(JsonRecord, OneTableReadsAndWrites) {
    // Every member differs from its default, so an entry missing from the table would make the
    // comparisons below fail. The tags are out of alphabetical order to show that list order is
    // kept.
    const Doc doc{7, {30, false, "安/x"}, {"b", "a"}};
    const Ordered written = write_record(kDoc, doc);
    EXPECT_EQ(written.dump(), R"({"version":7,"prefs":{"interval":30,"enabled":false,"dir":"安/x"},"tags":["b","a"]})");
    // The indented dump puts line breaks and spaces between the tokens, which the reader must
    // accept as well as the compact form.
    EXPECT_EQ(read_text<Doc>(written.dump(2)).value(), doc);
    // Dropping the keys while keeping the order gives [7,{...},["b","a"]]. It reads back correctly
    // only if the writer's order is the table's order. The nested prefs stays an object, so both
    // forms meet in one text.
    Ordered positional = Ordered::array();
    for (const auto& [key, value] : written.items()) positional.push_back(value);
    EXPECT_EQ(read_text<Doc>(positional.dump()).value(), doc);

    const Reply none{-3, "m", std::nullopt};
    EXPECT_EQ(write_record(kReply, none).dump(), R"({"code":-3,"message":"m","data":null})");
    EXPECT_EQ(read_text<Reply>(write_record(kReply, none).dump()).value(), none);
    // Zero and empty strings are values, not absences: an empty dir must come back empty rather
    // than as the default "data".
    const Reply some{0, "", Prefs{9, true, ""}};
    EXPECT_EQ(read_text<Reply>(write_record(kReply, some).dump()).value(), some);

    // A generic member keeps its value (keys of a generic object in byte order).
    const Job job{"j", parse_value(R"({"z":[1,-2,0.5,null],"a":{"k":"v"}})").value()};
    // The body was parsed with z before a and is written with a first, while id still precedes
    // body, as in the table.
    EXPECT_EQ(write_record(kJob, job).dump(), R"({"id":"j","body":{"a":{"k":"v"},"z":[1,-2,0.5,null]}})");
    EXPECT_EQ(read_text<Job>(write_record(kJob, job).dump()).value(), job);
    // Extremes of each kind survive the trip.
    const Doc edge{4294967295u, {18446744073709551615u, true, std::string("\0\"\\\n", 4)}, {""}};
    // The dir of this record is built with an explicit length of 4 because it begins with a NUL
    // byte, at which a plain literal would end. The numbers are the largest a u32 and a u64 can
    // hold, and a list holding one empty string must not turn into an empty list.
    EXPECT_EQ(read_text<Doc>(write_record(kDoc, edge).dump()).value(), edge);
}

// The in-place list form follows the same rules as a table.
TEST(JsonRecord, FieldsReadInPlace) {
    // Does by hand what a read of a whole text needs: parse as far as possible, read the record
    // from what was parsed, then report one problem.
    const auto read = [](const char* text) -> std::string {
        auto node = parse_prefix(text);
        std::uint32_t version = 0;
        std::string name;
        // The entries are bound to the two locals, so the read fills them directly and an absent
        // optional key leaves the initial value: [3] gives "3:" with an empty name.
        const Status s = read_record(*node.root, Context::text(text), "Probe",
                                     {required("version", version), field("name", name)});
        // The record's problem is returned before the syntax error is looked at. With
        // {"version":1,"version":2, both exist, the duplicate key at column 22 and the missing
        // end, and the duplicate must win.
        if (!s) return s.error();
        if (node.error) return node.error->text;
        return fmt::format("{}:{}", version, name);
    };
    EXPECT_EQ(read(R"({"name":"n","version":2})"), "2:n");
    EXPECT_EQ(read(R"([3])"), "3:");
    EXPECT_EQ(read(R"({"name":"n"})"), "missing field `version` at line 1 column 12");
    EXPECT_EQ(read(R"({"version":1,"version":2,)"), "duplicate field `version` at line 1 column 22");
    EXPECT_EQ(read(R"([1,"n",3])"), "trailing characters at line 1 column 8");
}

TEST(JsonRecord, OptionalPayload) {
    // A missing key and an explicit null end in the same state, an empty optional, so a reader of
    // the record cannot tell them apart.
    auto absent = read_text<Reply>(R"({"code":0,"message":"ok"})");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->data.has_value());
    auto null = read_text<Reply>(R"({"code":0,"message":"ok","data":null})");
    ASSERT_TRUE(null.ok());
    EXPECT_FALSE(null->data.has_value());
    // A payload that is present but partial is filled from the defaults of Prefs like any other
    // nested record.
    auto present = read_text<Reply>(R"({"code":-3,"message":"","data":{"interval":9}})");
    ASSERT_TRUE(present.ok());
    EXPECT_EQ(present->code, -3);
    ASSERT_TRUE(present->data.has_value());
    EXPECT_EQ(present->data->interval, 9u);
}

TEST(JsonRecord, ValuesHandedOverWholeCarryNoPositionAndKeepTheLastDuplicate) {
    const std::string text = R"({"interval":1,"interval":30,"dir":"x"})";
    // The text is parsed into a complete node first, which keeps only the last value of a repeated
    // key. The same text given to read_text as a Prefs would fail with a duplicate field error.
    auto node = parse(text);
    ASSERT_TRUE(node.ok());
    Prefs p;
    ASSERT_TRUE(read_into(*node, Context::value(), p).ok());
    EXPECT_EQ(p.interval, 30u);

    // The messages end without "at line ... column ...". A surplus element also has its own
    // wording here, a length of 4, where the text form says "trailing characters".
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"interval":"5"})", "invalid type: string \"5\", expected u64"},
        {R"([1,true,"a",4])", "invalid length 4, expected fewer elements in array"},
        {R"(null)", "invalid type: null, expected struct Prefs"},
    };
    for (const auto& c : cases) {
        auto n = parse(c.text);
        ASSERT_TRUE(n.ok());
        // A fresh record for each row keeps one case from leaving values for the next.
        Prefs q;
        const auto r = read_into(*n, Context::value(), q);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(JsonRecord, UnexpectedValueTexts) {
    // Strings are quoted and escaped again, booleans and numbers stand in backticks, and
    // containers give only their kind. Numbers are named by value, not by spelling: 1e2 becomes
    // `100.0`. The largest u64 must remain an integer and not become a floating point number.
    const struct {
        const char* text;
        const char* named;
    } cases[] = {
        {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""}, {"true", "boolean `true`"}, {"-4", "integer `-4`"},
        {"18446744073709551615", "integer `18446744073709551615`"}, {"1e2", "floating point `100.0`"},
        {"0.5", "floating point `0.5`"}, {"null", "null"}, {"[]", "sequence"}, {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto n = parse(c.text);
        ASSERT_TRUE(n.ok()) << c.text;
        EXPECT_EQ(unexpected(*n), c.named);
    }
}

}  // namespace
}  // namespace ambrel::json
