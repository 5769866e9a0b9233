// The typed reply envelopes: strict records, read whole before the code is judged.
#include <gtest/gtest.h>

#include "keldo_api/envelope.h"

namespace ambrel {
namespace {

// Pins how read_envelope turns reply text into a code, a message and optional typed data, and how
// two serializers write such data back out. The reader looks at shape alone: an envelope with a
// non-zero code is still a successful read, and its code is handed over as a plain value. One test
// shows what is accepted, two show what is refused and with which text, and the last fixes the
// written form.
TEST(ApiEnvelope, ReadsCodeMessageAndOptionalData) {
    auto e = read_envelope<ClaimData>(R"({"code":0,"message":"ok"})");
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_FALSE(e->data.has_value());

    // A null data counts as absent, and the unknown member x is skipped although it holds an
    // array.
    e = read_envelope<ClaimData>(R"({"code":0,"message":"ok","data":null,"x":[1]})");
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_FALSE(e->data.has_value());

    // An empty object is data that is present but has no task, which differs from no data at all.
    // An empty message passes too.
    for (const char* body : {R"({"code":0,"message":"ok","data":{}})", R"({"code":0,"message":"","data":{"task":null}})"}) {
        e = read_envelope<ClaimData>(body);
        ASSERT_TRUE(e.ok()) << e.error();
        ASSERT_TRUE(e->data.has_value()) << body;
        EXPECT_FALSE(e->data->task.has_value()) << body;
    }

    e = read_envelope<ClaimData>(R"({"data":{"task":"t","other":1},"message":"m","code":-5})");
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->code, -5);
    EXPECT_EQ(e->message, "m");
    EXPECT_EQ(e->data->task, json::Value("t"));
}

TEST(ApiEnvelope, StrictFailures) {
    struct Case {
        const char* body;
        const char* text;
    };
    // Columns count from 1 and mark where reading stopped. Column 10 is the closing brace of the
    // first body, the earliest point where message is known to be missing. Column 16 is the end of
    // the second code key, so a repeat fails before its value is looked at, even when both values
    // agree. 2147483648 is one above the largest i32.
    const Case cases[] = {
        {R"({"code":0})", "missing field `message` at line 1 column 10"},
        {R"({"code":0,"message":null})", "invalid type: null, expected a string at line 1 column 24"},
        {R"({"message":"m"})", "missing field `code` at line 1 column 15"},
        {R"({"code":0,"code":0,"message":"m"})", "duplicate field `code` at line 1 column 16"},
        {R"({"code":2147483648,"message":"m"})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
        {R"({"code":"0","message":"m"})", "invalid type: string \"0\", expected i32 at line 1 column 11"},
        {R"([)", nullptr},
        {R"({"code":0,"message":"m"} x)", nullptr},
    };
    for (const auto& c : cases) {
        const auto e = read_envelope<ClaimData>(c.body);
        ASSERT_FALSE(e.ok()) << c.body;
        // A null text asks only for a failure; the wording for cut or trailing input is left open.
        if (c.text) {
            EXPECT_EQ(e.error(), c.text) << c.body;
        }
    }
}

TEST(ApiEnvelope, MalformedDataFailsEvenWithANonZeroCode) {
    // Column 34 is the closing brace of the empty data object, so the error comes from inside data
    // and code 1 does not excuse it.
    auto r = read_envelope<KeldoReportResponse>(R"({"code":1,"message":"no","data":{}})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "missing field `taskId` at line 1 column 34");

    r = read_envelope<KeldoReportResponse>(R"({"code":0,"message":"ok","data":{"taskId":"t","status":"DONE"}})");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("missing field `accepted`"), std::string::npos) << r.error();

    auto a = read_envelope<KeldoArtifactsResponse>(
        R"({"code":0,"message":"ok","data":{"taskId":"t","accepted":true,"stored":["a",1]}})");
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().find("invalid type: integer `1`, expected a string"), std::string::npos) << a.error();

    a = read_envelope<KeldoArtifactsResponse>(R"({"code":0,"message":"ok","data":"x"})");
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().find("expected struct KeldoArtifactsResponse"), std::string::npos) << a.error();
}

TEST(SerializeResponses, KeysInByteOrder) {
    EXPECT_EQ(serialize_report_response({"t1", "SUCCEEDED", false}).dump(),
              R"({"accepted":false,"status":"SUCCEEDED","taskId":"t1"})");
    // Sorting applies to keys only; the list keeps its order, b before a.
    EXPECT_EQ(serialize_artifacts_response({"t1", true, {"b", "a"}}).dump(),
              R"({"accepted":true,"stored":["b","a"],"taskId":"t1"})");
    EXPECT_EQ(serialize_artifacts_response({"t1", true, {}}).dump(), R"({"accepted":true,"stored":[],"taskId":"t1"})");
}

}  // namespace
}  // namespace ambrel
