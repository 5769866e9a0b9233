// The package download against a real HTTP server on loopback: bodies, redirects and the
// limits on them, on both hosts (libcurl on Linux, WinHTTP on Windows).
#include "update/download.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "test_support.h"
#include "update/updater.h"

namespace ambrel::update {
namespace {

using testing::FakePlatform;
using testing::Reply;
using namespace std::chrono_literals;

// 1048576 bytes, the number that the size errors below spell out.
constexpr std::size_t kMax = 1 << 20;
// Far longer than a test may take, so a transfer that ends sooner was ended by the client.
constexpr auto kNeverInTime = std::chrono::hours(1);

/// A chain of `n` redirects from /r0 to /pkg, in every followed status, with relative and
/// absolute Locations.
void serve_redirects(FakePlatform& p, int n) {
    // Ten redirects use each status twice, once with a relative and once with an absolute
    // Location: 301 is sent by /r0 and by /r5.
    const int statuses[] = {301, 302, 303, 307, 308};
    for (int i = 0; i < n; ++i) {
        // The last hop leads to the package: with n = 10, /r9 points to /pkg.
        const std::string next = i + 1 < n ? "/r" + std::to_string(i + 1) : "/pkg";
        const std::string location = i % 2 == 0 ? next : p.base_url() + next;
        p.on("GET", "/r" + std::to_string(i), Reply::json(statuses[i % 5], "").header("Location", location));
    }
}

constexpr char kPackageBytes[] = "\x1f\x8b package \0 bytes \xff\xfe";
// The length is given explicitly because the bytes include a zero, where a plain C string would
// end. The 1 taken off is the literal's own terminator.
const std::string kPackage(kPackageBytes, sizeof kPackageBytes - 1);

TEST(Download, BodiesArriveWholeThroughRedirectsAndPastAnyProxy) {
    struct Case {
        const char* what;
        // Scripts the server for the case; `path` is where the download starts and `body` what
        // must arrive.
        std::function<void(FakePlatform&)> script;
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {"binary bytes", [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(200, kPackage)); }, "/pkg", kPackage},
        {"exactly the cap, written piece by piece",
         [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(200, "0123456789").streamed(kMax)); }, "/pkg",
         [] {
             // Ten-byte pieces overshoot the cap: 104858 of them make 1048580 bytes, and the cut
             // drops the last four.
             std::string s;
             while (s.size() < kMax) s += "0123456789";
             return s.substr(0, kMax);
         }()},
        {"ten redirects",
         [](FakePlatform& p) {
             // Ten is the most that is followed; the failure test below shows that eleven are
             // refused.
             serve_redirects(p, 10);
             p.on("GET", "/pkg", Reply::json(200, kPackage));
         },
         "/r0", kPackage},
        {"any 3xx with a Location is followed",
         [](FakePlatform& p) {
             // Neither 300 nor 399 is among the statuses of serve_redirects, so this covers the
             // rest of the range by its two ends.
             p.on("GET", "/r0", Reply::json(300, "").header("Location", "/r1"));
             p.on("GET", "/r1", Reply::json(399, "").header("Location", "/pkg"));
             p.on("GET", "/pkg", Reply::json(200, kPackage));
         },
         "/r0", kPackage},
        {"a redirect's own body is dropped",
         [](FakePlatform& p) {
             p.on("GET", "/r0", Reply::json(302, "not the package").header("Location", "/pkg"));
             p.on("GET", "/pkg", Reply::json(200, kPackage));
         },
         "/r0", kPackage},
    };
    // A proxy named in the environment is never used: the download goes straight to the
    // server (a proxy on this port would refuse the connection).
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    // libcurl reads the plain HTTP proxy only from the lower-case name. The variables stay set for
    // the whole loop.
    testing::ScopedEnv http_proxy("http_proxy", nowhere), https_proxy("https_proxy", nowhere),
        all_proxy("ALL_PROXY", nowhere);
    for (const Case& c : cases) {
        // A new server for each case, so no scripted reply carries over.
        FakePlatform platform;
        c.script(platform);
        // `true` admits plain HTTP, which the loopback server needs.
        const auto body = download_package(platform.base_url() + c.path, true, kMax);
        ASSERT_TRUE(body.ok()) << c.what << ": " << body.error();
        EXPECT_EQ(body->size(), c.body.size()) << c.what;
        // Compared as a bool so that a mismatch does not print a megabyte of binary data; the size
        // check above gives the readable hint.
        EXPECT_TRUE(*body == c.body) << c.what;
    }
}

TEST(Download, FailuresAreNamedAndNothingPastARefusedStepIsAsked) {
    struct Case {
        const char* what;
        std::function<void(FakePlatform&)> script;
        std::string path;
        bool allow_http;
        std::string error;  // the whole text, or its start when it ends in ": "
        // A path that must not have been requested, showing that the client stopped before it and
        // did not merely discard the answer.
        std::optional<std::string> never_asked;
    };
    const Case cases[] = {
        {"a 404", [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(404, "no such package")); }, "/pkg", true,
         "the package download answered HTTP 404", std::nullopt},
        {"a 302 without a Location is the final reply",
         [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(302, "")); }, "/pkg", true,
         "the package download answered HTTP 302", std::nullopt},
        {"eleven redirects",
         [](FakePlatform& p) {
             // /r10 sends the eleventh redirect, the one to /pkg. It must be refused before /pkg
             // is asked for.
             serve_redirects(p, 11);
             p.on("GET", "/pkg", Reply::json(200, kPackage));
         },
         "/r0", true, "the package could not be downloaded: ", "/pkg"},
        {"plain HTTP when only HTTPS is allowed",
         [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(200, kPackage)); }, "/pkg", false,
         "the package could not be downloaded: ", "/pkg"},
        {"a redirect to another scheme",
         [](FakePlatform& p) { p.on("GET", "/r0", Reply::json(302, "").header("Location", "ftp://127.0.0.1/pkg")); },
         "/r0", true, "the package could not be downloaded: ", std::nullopt},
        {"one byte over the cap",
         [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(200, "0123456789").streamed(kMax + 1)); }, "/pkg", true,
         "the package is larger than 1048576 bytes", std::nullopt},
        {"an endless body", [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(200, "x").without_end()); }, "/pkg",
         true, "the package is larger than 1048576 bytes", std::nullopt},
        {"the connection cut after the headers",
         [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(200, kPackage).cut_at(Reply::Cut::AfterHeaders)); },
         "/pkg", true, "the package could not be downloaded: ", std::nullopt},
        {"the connection cut before the headers",
         [](FakePlatform& p) { p.on("GET", "/pkg", Reply::json(200, kPackage).cut_at(Reply::Cut::BeforeHeaders)); },
         "/pkg", true, "the package could not be downloaded: ", std::nullopt},
    };
    for (const Case& c : cases) {
        FakePlatform platform;
        c.script(platform);
        const auto body = download_package(platform.base_url() + c.path, c.allow_http, kMax);
        ASSERT_FALSE(body.ok()) << c.what;
        // A text ending in ": " is followed by a detail that differs between the HTTP libraries,
        // so only its start is compared.
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(body.error().rfind(c.error, 0), 0u) << c.what << ": " << body.error();
        } else {
            EXPECT_EQ(body.error(), c.error) << c.what;
        }
        // The new server of each case makes its request log cover this download alone.
        if (c.never_asked) {
            EXPECT_TRUE(platform.requests("GET", *c.never_asked).empty()) << c.what;
        }
    }

    // Kept out of the table because no server takes part: nothing listens on the port.
    const auto refused =
        download_package("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/pkg", true, kMax);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("the package could not be downloaded: ", 0), 0u) << refused.error();
}

TEST(Download, AStalledTransferIsGivenUp) {
    // Half the body, then nothing until the server stops: only the stall limit ends it.
    FakePlatform platform;
    platform.on("GET", "/pkg", Reply::json(200, std::string(4000, 'p')).stalled(kNeverInTime));
    // The other kind of stall: here the reply itself is held back, so the limit must also cover
    // waiting for an answer.
    platform.on("GET", "/silent", Reply::json(200, kPackage).delayed(kNeverInTime));
    for (const char* path : {"/pkg", "/silent"}) {
        // The last argument is the stall limit, which the other tests leave at its default; one
        // second keeps this test short.
        const auto body = download_package(platform.base_url() + path, true, kMax, 1s);
        ASSERT_FALSE(body.ok()) << path;
        EXPECT_EQ(body.error().rfind("the package could not be downloaded: ", 0), 0u) << path << ": " << body.error();
    }
}

TEST(Download, UrlParserReadsTheScheme) {
    // std::pair turns the literals into plain pointers, which gives both entries the same type as
    // the list requires.
    for (const auto& [text, scheme] :
         {std::pair{"https://updates.example/a?b=c", "https"}, std::pair{"HTTP://127.0.0.1:8470/x", "http"}}) {
        const auto url = Url::parse(text);
        ASSERT_TRUE(url.ok()) << text << ": " << url.error();
        EXPECT_EQ(url->scheme(), scheme) << text;
        EXPECT_EQ(url->text(), text);
    }
    // The last one has a scheme but no host, which is not enough for a URL here.
    for (const char* bad : {"", "not a url", "https://"}) EXPECT_FALSE(Url::parse(bad).ok()) << bad;
}

}  // namespace
}  // namespace ambrel::update
