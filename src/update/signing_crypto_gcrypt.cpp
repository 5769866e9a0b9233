// The update signatures' primitives over libgcrypt (Windows): Ed25519 through its EdDSA
// s-expressions, BLAKE2b-512 as a message digest, random bytes from the system's source.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <gcrypt.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "update/signing_crypto.h"

namespace ambrel::update::crypto {

namespace {

struct SexpDeleter {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

/// The library's set-up, done once: no secure memory (nothing here keeps a secret beyond
/// the signing tool's own run), and the version this program was built against.
bool initialised() {
    static const bool ok = [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return gcry_md_test_algo(GCRY_MD_BLAKE2B_512) == 0;
    }();
    return ok;
}

void ready_or_abort() {
    if (!initialised()) std::abort();
}

Sexp build(const char* format, auto... args) {
    gcry_sexp_t out = nullptr;
    if (gcry_sexp_build(&out, nullptr, format, args...) != 0) return nullptr;
    return Sexp(out);
}

Sexp message_of(std::string_view message) {
    return build("(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(message.size()),
                 message.data());
}

/// The bytes of the token `name` inside `s` (its first datum), copied into `out` when
/// they have its size exactly.
template <std::size_t N>
bool datum_of(gcry_sexp_t s, const char* name, std::uint8_t* out) {
    Sexp token(gcry_sexp_find_token(s, name, 0));
    if (!token) return false;
    std::size_t n = 0;
    const char* data = gcry_sexp_nth_data(token.get(), 1, &n);
    if (data == nullptr || n != N) return false;
    std::memcpy(out, data, N);
    return true;
}

/// S must lie below the group order L (little-endian), as libsodium insists: otherwise
/// S + L would verify as well as S and one signature would have many forms.
bool scalar_is_reduced(const std::uint8_t* s) {
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    for (int i = 31; i >= 0; --i) {
        if (s[i] != kOrder[i]) return s[i] < kOrder[i];
    }
    return false;  // equal to L
}

}  // namespace

Status ready() {
    if (!initialised()) return err_text("the signature library could not be initialised");
    return {};
}

Blake2b512 blake2b_512(std::string_view data) {
    ready_or_abort();
    Blake2b512 hash{};
    gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, hash.data(), data.data(), data.size());
    return hash;
}

bool ed25519_verify(const Ed25519Signature& signature, std::string_view message, const Ed25519PublicKey& key) {
    if (!initialised() || !scalar_is_reduced(signature.data() + 32)) return false;
    const Sexp pk = build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32, key.data());
    const Sexp sig = build("(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32, signature.data() + 32);
    const Sexp data = message_of(message);
    return pk && sig && data && gcry_pk_verify(sig.get(), data.get(), pk.get()) == 0;
}

void random_bytes(std::uint8_t* out, std::size_t n) {
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        std::abort();
}

void ed25519_seed_key_pair(const std::array<std::uint8_t, 32>& seed, Ed25519PublicKey& public_key,
                           Ed25519SecretKey& secret_key) {
    ready_or_abort();
    const Sexp sk = build("(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32, seed.data());
    gcry_ctx_t ctx = nullptr;
    if (!sk || gcry_mpi_ec_new(&ctx, sk.get(), nullptr) != 0) std::abort();
    // The public key in its 32-byte EdDSA encoding.
    gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
    unsigned int bits = 0;
    const void* encoded = q != nullptr ? gcry_mpi_get_opaque(q, &bits) : nullptr;
    if (encoded == nullptr || bits != 8 * public_key.size()) std::abort();
    std::memcpy(public_key.data(), encoded, public_key.size());
    gcry_mpi_release(q);
    gcry_ctx_release(ctx);
    std::memcpy(secret_key.data(), seed.data(), 32);
    std::memcpy(secret_key.data() + 32, public_key.data(), 32);
}

void ed25519_key_pair(Ed25519PublicKey& public_key, Ed25519SecretKey& secret_key) {
    std::array<std::uint8_t, 32> seed{};
    random_bytes(seed.data(), seed.size());
    ed25519_seed_key_pair(seed, public_key, secret_key);
}

Ed25519Signature ed25519_sign(std::string_view message, const Ed25519SecretKey& secret_key) {
    ready_or_abort();
    const Sexp sk = build("(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32, secret_key.data() + 32,
                          32, secret_key.data());
    const Sexp data = message_of(message);
    gcry_sexp_t out = nullptr;
    if (!sk || !data || gcry_pk_sign(&out, data.get(), sk.get()) != 0) std::abort();
    const Sexp sig(out);
    Ed25519Signature signature{};
    if (!datum_of<32>(sig.get(), "r", signature.data()) || !datum_of<32>(sig.get(), "s", signature.data() + 32))
        std::abort();
    return signature;
}

}  // namespace ambrel::update::crypto
