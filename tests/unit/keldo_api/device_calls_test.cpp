// Device registration and shop binding calls: what each sends, and the masking of the
// token and the binding code in the log.
#include <gtest/gtest.h>

#include <limits>

#include "keldo_api/device_calls.h"
#include "keldo_test_support.h"

namespace ambrel::testing {
namespace {

// Each test scripts the platform's replies with on(), makes its calls through config, then checks
// three things: the requests the platform recorded, the value or error returned, and the text
// captured in log. Members are built in the order they are declared, so platform has to stay above
// config, whose initialiser takes it.
class DeviceCalls : public ::testing::Test {
protected:
    FakePlatform platform;
    CapturedExchangeLog log;
    // Development placeholders: the registration uses neither of them.
    KeldoConfig config = config_for(platform, "dev-token", "dev-mac-001");
};

TEST_F(DeviceCalls, RegistrationSendsItsFourKeysWithoutAuthorisationAndMasksTheLog) {
    platform.on("POST", "/api/v1/rpa/devices/bind",
                Reply::ok(R"({"deviceId":"dev_9","deviceToken":"kdt_fresh-secret","shops":[{"sellerNick":"s"}]})"));
    const auto r = post_device_bind(config, "CODE-42", "前台电脑");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["deviceToken"], "kdt_fresh-secret");  // the caller gets the data untouched

    const auto reqs = platform.requests("POST", "/api/v1/rpa/devices/bind");
    ASSERT_EQ(reqs.size(), 1u);
    // The body is compared as exact text, so the order of the keys counts as well as their values.
    EXPECT_EQ(reqs[0].body, R"({"bindingCode":"CODE-42","clientVersion":"1.0.0","deviceName":"前台电脑","os":"windows"})");
    // config does hold a token, dev-token, so this shows that the call leaves it out.
    EXPECT_FALSE(reqs[0].header("Authorization").has_value());
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

    const std::string logged = log.text();
    EXPECT_FALSE(contains(logged, "kdt_fresh-secret"));
    EXPECT_FALSE(contains(logged, "CODE-42"));
    // The checks for absence would also pass on an empty log; finding the masked line proves the
    // request was logged. The mask has eight asterisks for the 7-character code and the
    // 16-character token alike, so it does not show a secret's length.
    EXPECT_TRUE(contains(logged,
                         R"(  request={"bindingCode":"********","clientVersion":"1.0.0","deviceName":"前台电脑","os":"windows"})"));
    EXPECT_TRUE(contains(
        logged,
        R"(  response={"code":0,"data":{"deviceId":"dev_9","deviceToken":"********","shops":[{"sellerNick":"s"}]},"message":"ok"})"));
}

TEST_F(DeviceCalls, ARegistrationReplyTheReaderRefusesIsStillLoggedMasked) {
    // 1e400 fits JSON's grammar but is beyond the largest double, about 1.8e308, so the reader
    // refuses the reply. Masking must therefore work without a parsed value.
    platform.on("POST", "/api/v1/rpa/devices/bind",
                Reply::ok(R"({"deviceId":"dev_9","deviceToken":"kdt_fresh-secret","score":1e400})"));
    const auto r = post_device_bind(config, "CODE-42", "pc");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Keldo JSON parse failed: ")) << r.error();
    // The failure text quotes the body for the page: the token is masked there too.
    EXPECT_FALSE(contains(r.error(), "kdt_fresh-secret")) << r.error();
    EXPECT_TRUE(contains(r.error(), R"("deviceToken":"********")")) << r.error();
    const std::string logged = log.text();
    EXPECT_FALSE(contains(logged, "kdt_fresh-secret"));
    // The number is still written 1e400, as the platform sent it.
    EXPECT_TRUE(contains(logged, R"("deviceId":"dev_9","deviceToken":"********","score":1e400)"));
}

TEST_F(DeviceCalls, FailedRepliesQuoteTheirBodiesWithSecretsMasked) {
    // Here the reply itself repeats the binding code, so masking only the request would let it
    // through into the error text.
    platform.on("POST", "/api/v1/rpa/devices/bind",
                Reply::json(400, R"({"code":7,"message":"bad","data":{"deviceToken":"kdt_fresh-secret","bindingCode":"CODE-42"}})"));
    const auto r = post_device_bind(config, "CODE-42", "pc");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(contains(r.error(), "kdt_fresh-secret")) << r.error();
    EXPECT_FALSE(contains(r.error(), "CODE-42")) << r.error();
    EXPECT_TRUE(contains(r.error(), R"("deviceToken":"********")")) << r.error();
}

TEST_F(DeviceCalls, PreviewAndBindingAddSendOnlyTheCode) {
    platform.on("POST", "/api/v1/rpa/bindings/preview", Reply::ok(R"({"appId":"taobao"})"));
    platform.on("POST", "/api/v1/rpa/devices/dev-mac-001/bindings", Reply::ok("null"));
    // An empty code is not refused locally: it is sent as it stands.
    EXPECT_EQ(*post_binding_preview(config, ""), json::Value({{"appId", "taobao"}}));
    // A reply whose data is null counts as success and yields a null value.
    EXPECT_EQ(*post_device_binding(config, "C2"), json::Value(nullptr));

    const auto reqs = platform.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"bindingCode":""})");
    EXPECT_FALSE(reqs[0].header("Authorization").has_value());
    EXPECT_EQ(reqs[1].body, R"({"bindingCode":"C2"})");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer dev-token");
    EXPECT_FALSE(contains(log.text(), "C2"));
}

TEST_F(DeviceCalls, ListAndRemoveBindings) {
    // The default configuration supplies the device dev_pc1 and the token kdt_secret-token
    // expected below.
    config = config_for(platform);
    platform.on("GET", "/api/v1/rpa/devices/dev_pc1/bindings", Reply::ok(R"({"items":[]})"));
    platform.on("DELETE", "/api/v1/rpa/devices/dev_pc1/bindings/0", Reply::ok(R"({"removed":true})"));
    // This is 2^64 - 1, the largest unsigned 64-bit id. If the id passed through a signed type,
    // the path would end in -1 and miss this route.
    platform.on("DELETE", "/api/v1/rpa/devices/dev_pc1/bindings/18446744073709551615", Reply::api_error(404, "NOT_FOUND"));

    EXPECT_EQ(*get_device_bindings(config), json::Value({{"items", json::Value::array()}}));
    EXPECT_EQ(*delete_device_binding(config, 0), json::Value({{"removed", true}}));
    const auto r = delete_device_binding(config, std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Keldo API 404: NOT_FOUND");
    // The refused delete is among these requests too, so all three must carry the token and an
    // empty body.
    for (const auto& req : platform.requests()) {
        EXPECT_EQ(req.header("Authorization"), "Bearer kdt_secret-token");
        EXPECT_EQ(req.body, "");
    }
}

}  // namespace
}  // namespace ambrel::testing
