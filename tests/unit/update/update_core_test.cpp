// Release versions, update packages and their signatures. The signatures are made and
// checked by libsodium on Linux and by libgcrypt on Windows: the fixed vectors below
// (made once with libsodium) hold both to the same bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "update/archive.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/signing_crypto.h"

namespace ambrel::update {
namespace {

// Rows are picked where plain text order goes wrong: beta.2 comes before beta.11 and 0.0.2 before
// 0.0.10 because numeric parts compare as numbers. A pre-release sorts before its release, so
// 0.0.2-rc.1 stands before 0.0.2.
TEST(Versions, OrderAsSemanticVersions) {
    // Each row sorts strictly before the next.
    const char* ascending[] = {"0.0.1",        "0.0.2-alpha",   "0.0.2-alpha.1", "0.0.2-alpha.beta", "0.0.2-beta",
                               "0.0.2-beta.2", "0.0.2-beta.11", "0.0.2-rc.1",    "0.0.2",            "0.0.10",
                               "0.1.0",        "1.0.0",         "10.0.0"};
    // Only neighbours are compared, so 13 rows give 12 pairs. The bound is i + 1, which keeps the
    // second index inside the array.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        // An ASSERT, since the next lines dereference both results.
        ASSERT_TRUE(a.ok() && b.ok()) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        // The reverse order is checked too: a compare() that answered a negative number for every
        // pair would pass the line before.
        EXPECT_GT(compare(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata has no part in the order, and a leading "v" is accepted, so these two texts
    // count as equal.
    EXPECT_EQ(compare(parse_version("1.2.3+build.7").value(), parse_version("v1.2.3").value()), 0);
}

TEST(Versions, RefusesWhatIsNotAVersion) {
    // A leading zero is refused in a core number (01.2.3) and in a numeric pre-release part
    // (1.2.3-01). Blanks are not trimmed away, and the last patch number does not fit in 64 bits,
    // so it must fail instead of wrapping round.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                            "1.2.3+", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.99999999999999999999"}) {
        EXPECT_FALSE(parse_version(bad).ok()) << bad;
    }
}

// GoogleTest builds a new fixture for each test, so every test signs with its own fresh key pair
// and nothing carries over between them.
class Signatures : public ::testing::Test {
protected:
    std::pair<PublicKey, SecretKey> pair = generate_key_pair();
    // The length is given because a string built from the bare literal would end at the NUL at
    // index 15. The 30 bytes are the literal's 29 characters and its closing NUL.
    const std::string data = std::string("the new client \0 with bytes \xff", 30);
};

TEST_F(Signatures, SignedDataVerifiesThroughTheTransportForms) {
    // The third argument becomes the trusted comment, which has to come back unchanged from the
    // parsed signature.
    const std::string sig_file = sign(pair.second, data, "timestamp:1 file:ambrel.tar.gz");
    // The manifest and the release reply carry whole files as base64.
    auto key = parse_manifest_pubkey(base64_encode(public_key_file(pair.first)));
    auto sig = parse_release_signature(base64_encode(sig_file));
    ASSERT_TRUE(key.ok()) << key.error();
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_TRUE(sig->prehashed);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:ambrel.tar.gz");
    EXPECT_TRUE(verify(*key, *sig, data).ok());

    // The secret key goes through its file form without the base64 layer. Only the key bytes are
    // compared afterwards, not the key id.
    auto secret = parse_secret_key_file(secret_key_file(pair.second));
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(secret->key, pair.second.key);
}

// Each case alters one thing in an otherwise good set, and the expected error text shows which
// check refused it.
TEST_F(Signatures, EveryTamperingIsRefused) {
    auto sig = parse_signature_file(sign(pair.second, data, "trusted")).value();

    std::string changed = data;
    // Flips a single bit and keeps the length, so only the content can give the change away.
    changed[3] ^= 1;
    EXPECT_EQ(verify(pair.first, sig, changed).error(), "the update's signature does not verify");

    // Works on a copy, as the cases below need the good signature. The data still matches its own
    // signature here. What fails is the second, global signature, which also covers the trusted
    // comment.
    Signature comment = sig;
    comment.trusted_comment = "trusted but changed";
    EXPECT_EQ(verify(pair.first, comment, data).error(), "the update signature's trusted comment does not verify");

    const auto other = generate_key_pair();
    auto refused = verify(other.first, sig, data);
    ASSERT_FALSE(refused.ok());
    // The full message names both key ids, which are not fixed for generated keys, so only the
    // constant part is looked for.
    EXPECT_NE(refused.error().find("signed with another key"), std::string::npos) << refused.error();

    // The same key id with another key (a forged id) still fails the check itself.
    PublicKey forged = other.first;
    forged.key_id = pair.first.key_id;
    EXPECT_EQ(verify(forged, sig, data).error(), "the update's signature does not verify");
}

TEST_F(Signatures, MalformedFilesAreRefused) {
    const std::string good = sign(pair.second, data, "c");
    const std::string lines[] = {good.substr(0, good.find('\n') + 1), "", "not base64 at all"};
    // The four inputs are an empty file, a comment line with nothing after it, a good comment line
    // followed by invalid base64, and a signature file without its last line. For that one, rfind
    // starts before the final line break and so finds the end of the third line, which drops the
    // global signature.
    for (const std::string& bad : {std::string(), std::string("untrusted comment: x\n"), lines[0] + "!!!\n",
                                   good.substr(0, good.rfind('\n', good.size() - 2) + 1)}) {
        EXPECT_EQ(parse_signature_file(bad).error(), "the update signature is malformed") << bad;
    }
    EXPECT_FALSE(parse_release_signature("%%%").ok());
    EXPECT_EQ(parse_manifest_pubkey("").error(), "no update public key is configured");
    // The outer base64 and the two-line layout are right, but the key line holds just two bytes,
    // too few for a key id and a 32-byte key.
    EXPECT_EQ(parse_manifest_pubkey(base64_encode("untrusted comment: k\nRWQ=\n")).error(),
              "the update public key is malformed");
}

// Takes two hex digits for each of the N bytes, so "9d61" begins with 0x9d, 0x61. The text needs 2
// * N digits: one that is a whole byte or more short makes substr or stoi throw, and digits beyond
// that are ignored.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

// RFC 8032's first Ed25519 test: a seed, its public key and its signature of the empty
// message.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptyMessageSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
// RFC 7693's BLAKE2b-512 of "abc".
constexpr std::string_view kBlake2bOfAbc =
    "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925a"
    "b92386edd4009923";

// That key with the key id 11 22 .. 88, and two signatures of `data` below: the
// prehashed form that sign() makes, and the older form over the file itself.
const std::string kPublicKeyFile =
    "untrusted comment: minisign public key 8877665544332211\n"
    "RWQRIjNEVWZ3iNdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea\n";
// sign() is compared with this text byte for byte, so the untrusted comment and the final line
// break count as well, though neither is covered by a signature.
const std::string kSignatureFile =
    "untrusted comment: signature from Ambrel update key\n"
    "RUQRIjNEVWZ3iKDki0lA4PIEBa0I8xxiak+4wP1x3HXVd7Qbfr0w0kV2kIeSNtOjuzknXKHu+CvapZnYvbvInuSMtAWABqDJIg4=\n"
    "trusted comment: timestamp:1 file:ambrel.tar.gz\n"
    "IcVbJfNyRQ7G9vafilmiSGSPTo3lI71y0i/RzN7j08R1Td8yZPv0Hp6xeqZVn5mrMJpoHMnTGOBp6X5byKSODw==\n";
const std::string kLegacySignatureFile =
    "untrusted comment: signature of the file itself\n"
    "RWQRIjNEVWZ3iL3gRGV1BBbmZEtnhNV1/RjZNerXXzRiCyrm/VtbIjNQPVYGUkwm+5X5b6bFrvB3G4jRG9arUA/MJsYOfeZ15gE=\n"
    "trusted comment: timestamp:1 file:ambrel.tar.gz\n"
    "jaCpi8LwlfIovij1H448Mf/QIT4A0aFEKCDhuMaJhd0skAEuE6uXW7dKlWXTL3E99jX4h5++Ovo2MxDSw2+RAA==\n";
// Both signature files above hold for exactly these 30 bytes, the closing NUL included. A change
// here calls for new signatures.
const std::string kSignedData = std::string("the new client \0 with bytes \xff", 30);

SecretKey fixed_secret_key() {
    SecretKey key;
    // Error texts print the id from its last byte to its first, so this one reads
    // 8877665544332211.
    key.key_id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // The seed call fills both halves of the pair. Only the secret half is kept here.
    crypto::Ed25519PublicKey public_key{};
    crypto::ed25519_seed_key_pair(from_hex<32>(kSeed), public_key, key.key);
    return key;
}

/// Adds the group order L to the 32-byte little-endian scalar at `s`: the same value
/// modulo L, in a form that is not reduced.
void add_group_order(std::uint8_t* s) {
    // L is 2^252 plus a smaller number, stored lowest byte first, so the 0x10 at the end is the
    // 2^252 part.
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Adds byte by byte with a carry: 0x20 + 0xed is 0x10d, which stores 0x0d and carries 1.
        // The carry out of the last byte can be dropped, because a reduced scalar is below L and
        // the sum, below 2L, fits in 32 bytes.
        const unsigned sum = s[i] + kOrder[i] + carry;
        s[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
}

// Checks the bare primitives against published vectors first and the file formats built on them
// afterwards, so a failure shows which layer differs.
TEST(SignatureVectors, KeysHashesAndSignaturesAreTheSameOnEveryHost) {
    crypto::Ed25519PublicKey public_key{};
    crypto::Ed25519SecretKey secret_key{};
    crypto::ed25519_seed_key_pair(from_hex<32>(kSeed), public_key, secret_key);
    EXPECT_EQ(public_key, from_hex<32>(kPublicKey));
    EXPECT_EQ(crypto::ed25519_sign("", secret_key), from_hex<64>(kEmptyMessageSignature));
    EXPECT_TRUE(crypto::ed25519_verify(from_hex<64>(kEmptyMessageSignature), "", public_key));
    EXPECT_EQ(crypto::blake2b_512("abc"), from_hex<64>(kBlake2bOfAbc));

    // Ed25519 is deterministic: the same key signs the same bytes alike everywhere.
    EXPECT_EQ(sign(fixed_secret_key(), kSignedData, "timestamp:1 file:ambrel.tar.gz"), kSignatureFile);
    EXPECT_EQ(public_key_file(PublicKey{fixed_secret_key().key_id, public_key}), kPublicKeyFile);

    const PublicKey key = parse_public_key_file(kPublicKeyFile).value();
    // One key has to verify both forms. The parsed signature's prehashed flag decides whether the
    // data or its BLAKE2b-512 hash is what was signed.
    for (const std::string& file : {kSignatureFile, kLegacySignatureFile}) {
        const auto signature = parse_signature_file(file);
        ASSERT_TRUE(signature.ok()) << signature.error();
        const Status verified = verify(key, *signature, kSignedData);
        EXPECT_TRUE(verified.ok()) << file << verified.error();
    }
}

TEST(SignatureVectors, RefusedAlikeOnEveryHost) {
    struct Case {
        const char* what;
        const std::string& file;
        // Gets the key, signature and data by reference and alters just the one its case is about.
        std::function<void(PublicKey&, Signature&, std::string&)> spoil;
        const char* error;
    };
    // Two texts tell the two checks apart: the first is for the signature of the data, the second
    // for the global signature over the trusted comment.
    constexpr auto kNotVerified = "the update's signature does not verify";
    constexpr auto kCommentNotVerified = "the update signature's trusted comment does not verify";
    // A signature is R in bytes 0 to 31 and S in bytes 32 to 63, so index 5 falls in R, index 40
    // in S, and data() + 32 is where S starts. S plus L satisfies the same curve equation as S, so
    // only a check that S is below L refuses it. Without that check one message would have several
    // valid signatures. For the other key id, 0x88 ^ 1 gives 0x89, which is printed first.
    const Case cases[] = {
        {"one byte of the data changed", kSignatureFile, [](PublicKey&, Signature&, std::string& d) { d[0] ^= 1; },
         kNotVerified},
        {"one byte of the data changed (older form)", kLegacySignatureFile,
         [](PublicKey&, Signature&, std::string& d) { d[29] ^= 0x80; }, kNotVerified},
        {"the data cut by a byte", kSignatureFile, [](PublicKey&, Signature&, std::string& d) { d.pop_back(); },
         kNotVerified},
        {"R changed", kSignatureFile, [](PublicKey&, Signature& s, std::string&) { s.signature[5] ^= 4; },
         kNotVerified},
        {"S changed", kSignatureFile, [](PublicKey&, Signature& s, std::string&) { s.signature[40] ^= 4; },
         kNotVerified},
        {"S plus the group order", kSignatureFile,
         [](PublicKey&, Signature& s, std::string&) { add_group_order(s.signature.data() + 32); }, kNotVerified},
        {"S plus the group order (older form)", kLegacySignatureFile,
         [](PublicKey&, Signature& s, std::string&) { add_group_order(s.signature.data() + 32); }, kNotVerified},
        {"a signature of zeros", kSignatureFile, [](PublicKey&, Signature& s, std::string&) { s.signature = {}; },
         kNotVerified},
        {"the prehash flag dropped", kSignatureFile,
         [](PublicKey&, Signature& s, std::string&) { s.prehashed = false; }, kNotVerified},
        {"the prehash flag added", kLegacySignatureFile,
         [](PublicKey&, Signature& s, std::string&) { s.prehashed = true; }, kNotVerified},
        {"another key under the same key id", kSignatureFile,
         [](PublicKey& k, Signature&, std::string&) { k.key[0] ^= 1; }, kNotVerified},
        {"the trusted comment changed", kSignatureFile,
         [](PublicKey&, Signature& s, std::string&) { s.trusted_comment.back() = 'x'; }, kCommentNotVerified},
        {"the global signature's S plus the group order", kSignatureFile,
         [](PublicKey&, Signature& s, std::string&) { add_group_order(s.global_signature.data() + 32); },
         kCommentNotVerified},
        {"another key id", kSignatureFile, [](PublicKey&, Signature& s, std::string&) { s.key_id[7] ^= 1; },
         "the update was signed with another key (key id 8977665544332211, expected 8877665544332211)"},
    };
    for (const Case& c : cases) {
        // Key, signature and data are made anew for each case, so one case's damage never reaches
        // the next.
        PublicKey key = parse_public_key_file(kPublicKeyFile).value();
        Signature signature = parse_signature_file(c.file).value();
        std::string data = kSignedData;
        c.spoil(key, signature, data);
        const Status verified = verify(key, signature, data);
        ASSERT_FALSE(verified.ok()) << c.what;
        EXPECT_EQ(verified.error(), c.error) << c.what;
    }
}

TEST(Base64, OnlyTheCanonicalFormIsRead) {
    // Each pair is checked in both directions. The value with NUL bytes needs its explicit length,
    // and "+/+/" uses the two digits that differ in the URL-safe alphabet.
    const std::pair<const char*, std::string> read[] = {
        {"", ""},         {"Zg==", "f"},           {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
        {"AP8A", std::string("\0\xff\0", 3)}, {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& [text, bytes] : read) {
        const auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded.ok()) << text;
        EXPECT_EQ(*decoded, bytes) << text;
        EXPECT_EQ(base64_encode(bytes), text);
    }
    // Canonical means one text per value. In "Zg==" the two digits carry 12 bits, of which 8 make
    // the byte and the last 4 must be zero. "Zh==" sets one of those, and a lenient decoder would
    // read both as "f".
    const char* refused[] = {
        "Zg",        // padding missing
        "Zg=",       // padding cut short
        "Zg===",     // padding too long
        "Zm8==",     // padding where a digit belongs
        "=Zg=",      // padding first
        "Zg==Zg==",  // padding inside
        "Zh==",      // bits that no byte holds are set
        "Zm9=",      // likewise
        "Z",         // a lone digit
        "Zm9v\n",    // a line break
        " Zm9v",     // a blank
        "Zm 9v",     // a blank inside
        "Zm-v",      // URL-safe digits
        "Zm_v",
        "Zm9\x80",   // a byte above ASCII (libsodium's decoder read these as '/')
        "Zm9\xff",
        "!!!!",
    };
    for (const char* text : refused) EXPECT_EQ(base64_decode(text).error(), "not valid base64") << text;

    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
    for (std::size_t n = 0; n <= all_bytes.size(); ++n) {
        // Takes the last n bytes, so n = 1 is 0xff alone and n = 256 is every byte value. Lengths
        // 0 to 256 go through all remainders modulo 3 and so through each form of padding.
        const std::string bytes = all_bytes.substr(all_bytes.size() - n);
        EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes) << n;
    }
}

TEST(Packages, FileRoundTripsAndIsFoundByName) {
    // The content is 70,003 bytes long and ends in different letters, so a lost or shifted tail
    // shows in the comparison.
    const std::string content = std::string(70'000, 'x') + "end";
    auto archive = make_single_file_archive("ambrel", content);
    ASSERT_TRUE(archive.ok()) << archive.error();
    // The last argument is the size limit, here 1 MiB, well above the content.
    auto back = extract_file(*archive, "ambrel", 1 << 20);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, content);

    EXPECT_EQ(extract_file(*archive, "other", 1 << 20).error(), R"(the update package holds no file "other")");
    // The file exists but exceeds the limit of 1000 bytes, so the call has to fail with its own
    // error and not hand back a shortened file.
    EXPECT_EQ(extract_file(*archive, "ambrel", 1000).error(), "the update package is larger than allowed");
}

// Covers a package cut in half, input that was never gzip, and one altered byte in the middle.
// Only failure is checked, as the error text may depend on where the damage is noticed.
TEST(Packages, DamageIsRefused) {
    auto archive = make_single_file_archive("ambrel", std::string(5000, 'y')).value();
    EXPECT_FALSE(extract_file(archive.substr(0, archive.size() / 2), "ambrel", 1 << 20).ok());
    EXPECT_FALSE(extract_file("not a gzip stream", "ambrel", 1 << 20).ok());
    std::string flipped = archive;
    // The length stays the same. Damaged gzip data may still unpack, in which case the CRC-32 at
    // the end of the stream is what gives it away.
    flipped[flipped.size() / 2] ^= 0x55;
    EXPECT_FALSE(extract_file(flipped, "ambrel", 1 << 20).ok());
}

}  // namespace
}  // namespace ambrel::update
