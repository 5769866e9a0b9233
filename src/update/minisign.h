#pragma once
// Update signatures in the minisign format: Ed25519 over the BLAKE2b-512 hash of the
// file ("ED"; the older "Ed" signs the file itself), with a trusted comment signed too.
//
// A public-key file is two lines: an untrusted comment, then base64 of "Ed", the 8-byte
// key id and the 32-byte public key. The manifest carries the base64 of that whole file.
// A signature file is four lines: an untrusted comment, base64 of the algorithm, the key
// id and the 64-byte signature, "trusted comment: ..." and base64 of the 64-byte global
// signature over the signature and the trusted comment's text. The release reply
// carries the base64 of that whole file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace ambrel::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
    KeyId key_id{};
    std::array<std::uint8_t, 64> key{};  // libsodium's form: seed followed by the public key
};

struct Signature {
    bool prehashed = true;  // "ED": the file's BLAKE2b-512 hash was signed
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

/// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

/// Reads a public-key file's text (two lines; a lone key line is accepted too).
Result<PublicKey> parse_public_key_file(std::string_view file_text);

/// Reads the manifest's `pubkey`: the base64 of the public-key file.
Result<PublicKey> parse_manifest_pubkey(std::string_view base64_of_file);

/// Reads a signature file's text.
Result<Signature> parse_signature_file(std::string_view file_text);

/// Reads a release's `signature`: the base64 of the signature file.
Result<Signature> parse_release_signature(std::string_view base64_of_file);

/// Checks that `signature` was made for `data` by `key`: the key ids agree, the signature
/// verifies, and the trusted comment verifies.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

/// The public-key file's text of a key pair.
std::string public_key_file(const PublicKey& key);

/// The text of a development secret-key file (a key id and libsodium's secret key), and
/// back. Release keys never live in the repository; see tools/ambrel-sign-update.
std::string secret_key_file(const SecretKey& key);
Result<SecretKey> parse_secret_key_file(std::string_view file_text);

/// A new key pair with a random key id.
std::pair<PublicKey, SecretKey> generate_key_pair();

/// The signature file's text for `data` (prehashed), with `trusted_comment` signed too.
std::string sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment);

/// Base64 (standard alphabet, padded), as the manifest and the release reply carry files.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace ambrel::update
