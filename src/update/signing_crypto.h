#pragma once
// The few primitives the update signatures need, one sibling per host chosen by CMake:
// libsodium on Linux (signing_crypto_sodium.cpp), libgcrypt on Windows
// (signing_crypto_gcrypt.cpp), where Debian carries no libsodium. Both accept and refuse
// the same signatures. Not for use outside src/update.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace ambrel::update::crypto {

using Blake2b512 = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
/// libsodium's form of a secret key: the 32-byte seed followed by the public key.
using Ed25519SecretKey = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

/// Sets the library up once; its failure text when it cannot be used.
Status ready();

/// The unkeyed BLAKE2b hash of `data` with a 64-byte output.
Blake2b512 blake2b_512(std::string_view data);

/// True when `signature` is `key`'s Ed25519 signature of `message`. A signature whose S
/// is not reduced below the group order is refused.
bool ed25519_verify(const Ed25519Signature& signature, std::string_view message, const Ed25519PublicKey& key);

// For the signing tool and the tests. These end the process when the library cannot be
// set up: there is no signing without it.

/// `n` bytes from the system's random source.
void random_bytes(std::uint8_t* out, std::size_t n);

/// The key pair of a 32-byte seed.
void ed25519_seed_key_pair(const std::array<std::uint8_t, 32>& seed, Ed25519PublicKey& public_key,
                           Ed25519SecretKey& secret_key);

/// A new key pair from a random seed.
void ed25519_key_pair(Ed25519PublicKey& public_key, Ed25519SecretKey& secret_key);

/// The (deterministic) Ed25519 signature of `message`.
Ed25519Signature ed25519_sign(std::string_view message, const Ed25519SecretKey& secret_key);

}  // namespace ambrel::update::crypto
