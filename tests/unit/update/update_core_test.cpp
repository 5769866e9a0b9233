// Release versions, update packages and their signatures.
#include <string>

#include <gtest/gtest.h>

#include "update/archive.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace ambrel::update {
namespace {

TEST(Versions, OrderAsSemanticVersions) {
    // Each row sorts strictly before the next.
    const char* ascending[] = {"0.0.1",        "0.0.2-alpha",   "0.0.2-alpha.1", "0.0.2-alpha.beta", "0.0.2-beta",
                               "0.0.2-beta.2", "0.0.2-beta.11", "0.0.2-rc.1",    "0.0.2",            "0.0.10",
                               "0.1.0",        "1.0.0",         "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        ASSERT_TRUE(a.ok() && b.ok()) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(compare(parse_version("1.2.3+build.7").value(), parse_version("v1.2.3").value()), 0);
}

TEST(Versions, RefusesWhatIsNotAVersion) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                            "1.2.3+", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.99999999999999999999"}) {
        EXPECT_FALSE(parse_version(bad).ok()) << bad;
    }
}

class Signatures : public ::testing::Test {
protected:
    std::pair<PublicKey, SecretKey> pair = generate_key_pair();
    const std::string data = std::string("the new client \0 with bytes \xff", 30);
};

TEST_F(Signatures, SignedDataVerifiesThroughTheTransportForms) {
    const std::string sig_file = sign(pair.second, data, "timestamp:1 file:ambrel.tar.gz");
    // The manifest and the release reply carry whole files as base64.
    auto key = parse_manifest_pubkey(base64_encode(public_key_file(pair.first)));
    auto sig = parse_release_signature(base64_encode(sig_file));
    ASSERT_TRUE(key.ok()) << key.error();
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_TRUE(sig->prehashed);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:ambrel.tar.gz");
    EXPECT_TRUE(verify(*key, *sig, data).ok());

    auto secret = parse_secret_key_file(secret_key_file(pair.second));
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(secret->key, pair.second.key);
}

TEST_F(Signatures, EveryTamperingIsRefused) {
    auto sig = parse_signature_file(sign(pair.second, data, "trusted")).value();

    std::string changed = data;
    changed[3] ^= 1;
    EXPECT_EQ(verify(pair.first, sig, changed).error(), "the update's signature does not verify");

    Signature comment = sig;
    comment.trusted_comment = "trusted but changed";
    EXPECT_EQ(verify(pair.first, comment, data).error(), "the update signature's trusted comment does not verify");

    const auto other = generate_key_pair();
    auto refused = verify(other.first, sig, data);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("signed with another key"), std::string::npos) << refused.error();

    // The same key id with another key (a forged id) still fails the check itself.
    PublicKey forged = other.first;
    forged.key_id = pair.first.key_id;
    EXPECT_EQ(verify(forged, sig, data).error(), "the update's signature does not verify");
}

TEST_F(Signatures, MalformedFilesAreRefused) {
    const std::string good = sign(pair.second, data, "c");
    const std::string lines[] = {good.substr(0, good.find('\n') + 1), "", "not base64 at all"};
    for (const std::string& bad : {std::string(), std::string("untrusted comment: x\n"), lines[0] + "!!!\n",
                                   good.substr(0, good.rfind('\n', good.size() - 2) + 1)}) {
        EXPECT_EQ(parse_signature_file(bad).error(), "the update signature is malformed") << bad;
    }
    EXPECT_FALSE(parse_release_signature("%%%").ok());
    EXPECT_EQ(parse_manifest_pubkey("").error(), "no update public key is configured");
    EXPECT_EQ(parse_manifest_pubkey(base64_encode("untrusted comment: k\nRWQ=\n")).error(),
              "the update public key is malformed");
}

TEST(Packages, FileRoundTripsAndIsFoundByName) {
    const std::string content = std::string(70'000, 'x') + "end";
    auto archive = make_single_file_archive("ambrel", content);
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto back = extract_file(*archive, "ambrel", 1 << 20);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, content);

    EXPECT_EQ(extract_file(*archive, "other", 1 << 20).error(), R"(the update package holds no file "other")");
    EXPECT_EQ(extract_file(*archive, "ambrel", 1000).error(), "the update package is larger than allowed");
}

TEST(Packages, DamageIsRefused) {
    auto archive = make_single_file_archive("ambrel", std::string(5000, 'y')).value();
    EXPECT_FALSE(extract_file(archive.substr(0, archive.size() / 2), "ambrel", 1 << 20).ok());
    EXPECT_FALSE(extract_file("not a gzip stream", "ambrel", 1 << 20).ok());
    std::string flipped = archive;
    flipped[flipped.size() / 2] ^= 0x55;
    EXPECT_FALSE(extract_file(flipped, "ambrel", 1 << 20).ok());
}

}  // namespace
}  // namespace ambrel::update
