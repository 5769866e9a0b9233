#include "update/minisign.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace ambrel::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Status sodium_ready() {
    if (sodium_init() < 0) return err_text("the signature library could not be initialised");
    return {};
}

/// The lines of a file's text: split at line feeds, a carriage return before one dropped,
/// nothing after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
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
    std::memcpy(out.data(), bytes.data(), N);
}

std::string_view as_text(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

template <std::size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& a) {
    return as_text(a.data(), N);
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error malformed(std::string_view what) { return err("the {} is malformed", what); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    AMBREL_TRY(sodium_ready());
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return err_text("not valid base64");
    }
    out.resize(len);
    return out;
}

std::string key_id_text(const KeyId& id) {
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

Result<PublicKey> parse_public_key_file(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() == 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted) lines.erase(lines.begin());
    if (lines.size() != 1) return malformed("update public key");
    auto raw = base64_decode(lines[0]);
    if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed") return malformed("update public key");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<PublicKey> parse_manifest_pubkey(std::string_view base64_of_file) {
    if (base64_of_file.empty()) return err_text("no update public key is configured");
    auto file = base64_decode(base64_of_file);
    if (!file) return malformed("update public key");
    return parse_public_key_file(*file);
}

Result<Signature> parse_signature_file(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted) {
        return malformed("update signature");
    }
    auto raw = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64) return malformed("update signature");
    Signature sig;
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
    AMBREL_TRY(sodium_ready());
    if (signature.key_id != key.key_id) {
        return err("the update was signed with another key (key id {}, expected {})", key_id_text(signature.key_id),
                   key_id_text(key.key_id));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    std::string_view message = data;
    if (signature.prehashed) {
        crypto_generichash(hash.data(), hash.size(), bytes_of(data), data.size(), nullptr, 0);
        message = as_text(hash);
    }
    if (crypto_sign_verify_detached(signature.signature.data(), bytes_of(message), message.size(), key.key.data()) !=
        0) {
        return err_text("the update's signature does not verify");
    }
    std::string global_message(as_text(signature.signature));
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global_message),
                                    global_message.size(), key.key.data()) != 0) {
        return err_text("the update signature's trusted comment does not verify");
    }
    return {};
}

std::string public_key_file(const PublicKey& key) {
    std::string raw = "Ed";
    raw += as_text(key.key_id);
    raw += as_text(key.key);
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(key.key_id), base64_encode(raw));
}

std::string secret_key_file(const SecretKey& key) {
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
    if (!raw || raw->size() != 2 + 8 + 64 || raw->substr(0, 2) != "Ed") return malformed("signing key");
    SecretKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 64));
    return key;
}

std::pair<PublicKey, SecretKey> generate_key_pair() {
    if (sodium_init() < 0) std::abort();  // no randomness or signing without it
    PublicKey pk;
    SecretKey sk;
    randombytes_buf(pk.key_id.data(), pk.key_id.size());
    sk.key_id = pk.key_id;
    crypto_sign_keypair(pk.key.data(), sk.key.data());
    return {pk, sk};
}

std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment) {
    if (sodium_init() < 0) std::abort();  // no randomness or signing without it
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes_of(data), data.size(), nullptr, 0);
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), key.key.data());
    std::string global_message(as_text(sig));
    global_message += trusted_comment;
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, bytes_of(global_message), global_message.size(), key.key.data());
    std::string raw = "ED";
    raw += as_text(key.key_id);
    raw += as_text(sig);
    return fmt::format("untrusted comment: signature from Ambrel update key\n{}\ntrusted comment: {}\n{}\n",
                       base64_encode(raw), trusted_comment, base64_encode(as_text(global)));
}

}  // namespace ambrel::update
