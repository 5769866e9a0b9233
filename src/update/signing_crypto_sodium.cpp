// The update signatures' primitives over libsodium (Linux).
#include <sodium.h>

#include <cstdlib>

#include "update/signing_crypto.h"

namespace ambrel::update::crypto {

namespace {

// libsodium takes unsigned bytes. Only the pointer type changes here: nothing is copied, so the
// view's data must outlive the call.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// For the functions below that have no way to report failure. sodium_init gives 0 the first time,
// 1 when already initialised and -1 on failure, so calling it again before each operation is
// harmless.
void ready_or_abort() {
    if (sodium_init() < 0) std::abort();
}

}  // namespace

Status ready() {
    if (sodium_init() < 0) return err_text("the signature library could not be initialised");
    return {};
}

Blake2b512 blake2b_512(std::string_view data) {
    // BLAKE2b mixes the output length into the hash, so a shorter array would give a different
    // digest and not a prefix of this one.
    static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<Blake2b512>);
    Blake2b512 hash{};
    crypto_generichash(hash.data(), hash.size(), bytes_of(data), data.size(), nullptr, 0);
    return hash;
}

bool ed25519_verify(const Ed25519Signature& signature, std::string_view message, const Ed25519PublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), bytes_of(message), message.size(), key.data()) == 0;
}

void random_bytes(std::uint8_t* out, std::size_t n) {
    ready_or_abort();
    randombytes_buf(out, n);
}

// Deterministic: the same 32-byte seed gives the same pair each time, unlike ed25519_key_pair,
// which draws a fresh one.
void ed25519_seed_key_pair(const std::array<std::uint8_t, 32>& seed, Ed25519PublicKey& public_key,
                           Ed25519SecretKey& secret_key) {
    ready_or_abort();
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
}

void ed25519_key_pair(Ed25519PublicKey& public_key, Ed25519SecretKey& secret_key) {
    ready_or_abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
}

Ed25519Signature ed25519_sign(std::string_view message, const Ed25519SecretKey& secret_key) {
    ready_or_abort();
    Ed25519Signature sig{};
    // The null pointer declines the signature length, which is fixed at 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, bytes_of(message), message.size(), secret_key.data());
    return sig;
}

}  // namespace ambrel::update::crypto
