/*
 * Reads, checks and writes the text files that carry update keys and signatures. Text is cut into
 * lines, a base64 line is decoded, and its bytes are taken at fixed offsets: two for the
 * algorithm, eight for the key id, then the key or signature. The configured key and a release's
 * signature have one more base64 layer around the whole file, which is removed first. Verification
 * compares the key ids, then checks the data's signature, then the trusted comment's, and stops at
 * the first failure.
 */
#include "update/minisign.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "update/signing_crypto.h"

namespace ambrel::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

/// The lines of a file's text: split at line feeds, a carriage return before one dropped,
/// nothing after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The lines are views into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    // "a\r\nb\n" gives "a" and "b". An empty line before the end is kept, so it counts when a
    // parser checks the number of lines.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    // Reads N bytes without looking at the view's size, so callers check the decoded length first.
    std::memcpy(out.data(), bytes.data(), N);
}

std::string_view as_text(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

template <std::size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& a) {
    return as_text(a.data(), N);
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The value of a base64 digit; -1 for any other byte ('=' included).
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error malformed(std::string_view what) { return err("the {} is malformed", what); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four digits for each started group of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
        // n bytes need n + 1 digits and the rest is padding: the single byte 0x4D becomes the
        // group 0x4D0000 and the text "TQ==".
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    // Canonical base64 only: whole groups of four, the padding a short last group needs and
    // no more, unused bits zero, and nothing else (no blanks, no line breaks, no URL-safe
    // digits). One file thus has one transport form.
    const auto invalid = [] { return err_text("not valid base64"); };
    // Empty text passes and decodes to an empty string; the parsers refuse that by its length.
    if (text.size() % 4 != 0) return invalid();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        // Padding is looked for only in the last group and is two at most. Any other '=' reaches
        // base64_digit and is refused, as in "T===", where the second digit fails.
        if (last) pad = text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4 - pad; ++k) {
            const int d = base64_digit(text[i + k]);
            if (d < 0) return invalid();
            group = (group << 6) | static_cast<std::uint32_t>(d);
        }
        // Moves a short group to where a full one would sit, so the bytes come out by the same
        // shifts. "TQ==" gives 0x4D0, then 0x4D0000, whose low 16 bits are zero; "TR==" gives
        // 0x4D1000 and is refused.
        group <<= 6 * pad;
        if ((group & ((1u << (8 * pad)) - 1)) != 0) return invalid();  // bits that no byte holds
        for (std::size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xff);
    }
    return out;
}

std::string key_id_text(const KeyId& id) {
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

Result<PublicKey> parse_public_key_file(std::string_view file_text) {
    auto lines = lines_of(file_text);
    // The comment line is optional here, and its text after the prefix is ignored. Two lines
    // without that prefix stay two and are refused below.
    if (lines.size() == 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted) lines.erase(lines.begin());
    if (lines.size() != 1) return malformed("update public key");
    auto raw = base64_decode(lines[0]);
    // The length is checked before the fixed offsets below are used.
    if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed") return malformed("update public key");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<PublicKey> parse_manifest_pubkey(std::string_view base64_of_file) {
    // Without this check an empty setting would be reported as a malformed key.
    if (base64_of_file.empty()) return err_text("no update public key is configured");
    auto file = base64_decode(base64_of_file);
    if (!file) return malformed("update public key");
    return parse_public_key_file(*file);
}

Result<Signature> parse_signature_file(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    // A final line feed adds no line, but a blank line after it makes five and the file is
    // refused.
    if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted) {
        return malformed("update signature");
    }
    auto raw = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64) return malformed("update signature");
    Signature sig;
    // The two algorithms differ only in the case of the second letter, and the choice decides what
    // verify passes to the signature check.
    const std::string_view alg = std::string_view(*raw).substr(0, 2);
    if (alg == "ED") {
        sig.prehashed = true;
    } else if (alg == "Ed") {
        sig.prehashed = false;
    } else {
        return malformed("update signature");
    }
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    // Kept exactly as it follows the prefix, since the global signature covers these bytes.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(sig.global_signature, *global);
    return sig;
}

Result<Signature> parse_release_signature(std::string_view base64_of_file) {
    auto file = base64_decode(base64_of_file);
    if (!file) return malformed("update signature");
    return parse_signature_file(*file);
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    // Comes first so that a library that cannot be set up is reported as such and not as a bad
    // signature.
    AMBREL_TRY(crypto::ready());
    // Gives a message that names both ids when the keys differ. A matching id proves nothing about
    // the data; the two checks below do that.
    if (signature.key_id != key.key_id) {
        return err("the update was signed with another key (key id {}, expected {})", key_id_text(signature.key_id),
                   key_id_text(key.key_id));
    }
    // Declared outside the branch because message may be a view into it until the signature is
    // checked.
    crypto::Blake2b512 hash{};
    std::string_view message = data;
    if (signature.prehashed) {
        hash = crypto::blake2b_512(data);
        message = as_text(hash);
    }
    if (!crypto::ed25519_verify(signature.signature, message, key.key)) {
        return err_text("the update's signature does not verify");
    }
    // The 64 signature bytes followed by the comment's text, in the order sign uses. This ties the
    // comment to this one signature, so a comment moved over from another file fails.
    std::string global_message(as_text(signature.signature));
    global_message += signature.trusted_comment;
    if (!crypto::ed25519_verify(signature.global_signature, global_message, key.key)) {
        return err_text("the update signature's trusted comment does not verify");
    }
    return {};
}

std::string public_key_file(const PublicKey& key) {
    // 2 + 8 + 32 = 42 bytes, which encode to 56 digits without padding.
    std::string raw = "Ed";
    raw += as_text(key.key_id);
    raw += as_text(key.key);
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(key.key_id), base64_encode(raw));
}

std::string secret_key_file(const SecretKey& key) {
    // Only base64 surrounds the key, so the text must be kept as secret as the key itself.
    std::string raw = "Ed";
    raw += as_text(key.key_id);
    raw += as_text(key.key);
    return fmt::format("untrusted comment: DEVELOPMENT update signing key {} (not for releases)\n{}\n",
                       key_id_text(key.key_id), base64_encode(raw));
}

Result<SecretKey> parse_secret_key_file(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() == 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted) lines.erase(lines.begin());
    if (lines.size() != 1) return malformed("signing key");
    auto raw = base64_decode(lines[0]);
    // 74 bytes are expected, so a public-key file, with its 42, is refused here.
    if (!raw || raw->size() != 2 + 8 + 64 || raw->substr(0, 2) != "Ed") return malformed("signing key");
    SecretKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 64));
    return key;
}

std::pair<PublicKey, SecretKey> generate_key_pair() {
    PublicKey pk;
    SecretKey sk;
    crypto::random_bytes(pk.key_id.data(), pk.key_id.size());
    // The id is random and not derived from the key, so both halves must carry the same copy or
    // verify refuses the pair's signatures.
    sk.key_id = pk.key_id;
    crypto::ed25519_key_pair(pk.key, sk.key);
    return {pk, sk};
}

// The trusted comment must hold no line feed and not end in a carriage return: the first would add
// a line to the file, the second would be dropped on reading and break the global signature.
std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment) {
    const crypto::Blake2b512 hash = crypto::blake2b_512(data);
    const crypto::Ed25519Signature sig = crypto::ed25519_sign(as_text(hash), key.key);
    std::string global_message(as_text(sig));
    global_message += trusted_comment;
    const crypto::Ed25519Signature global = crypto::ed25519_sign(global_message, key.key);
    // Must stay in step with the hashing above: "ED" tells verify to hash the data first.
    std::string raw = "ED";
    raw += as_text(key.key_id);
    raw += as_text(sig);
    return fmt::format("untrusted comment: signature from Ambrel update key\n{}\ntrusted comment: {}\n{}\n",
                       base64_encode(raw), trusted_comment, base64_encode(as_text(global)));
}

}  // namespace ambrel::update
