#include "common/crypto.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#endif

#include <array>
#include <limits>
#include <memory>
#include <stdexcept>

namespace zerva::common {

namespace {

constexpr std::size_t SHA256_SIZE = 32;
using Digest = std::array<unsigned char, SHA256_SIZE>;

std::string hex(const Digest& d) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(d.size() * 2);
    for (const unsigned char b : d) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
    return out;
}

#ifdef _WIN32

void check(NTSTATUS status, const char* what) {
    if (!BCRYPT_SUCCESS(status)) {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

ULONG ulong_size(std::size_t n) {
    if (n > std::numeric_limits<ULONG>::max()) {
        throw std::runtime_error("HMAC-SHA256 input too large");
    }
    return static_cast<ULONG>(n);
}

// CNG takes mutable byte pointers for inputs it only reads.
PUCHAR bytes(std::string_view s) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

Digest hmac_sha256(std::string_view key, std::string_view payload) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    check(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
          "BCryptOpenAlgorithmProvider");
    BCRYPT_HASH_HANDLE hash = nullptr;
    Digest digest{};
    NTSTATUS status = BCryptCreateHash(alg, &hash, nullptr, 0, bytes(key), ulong_size(key.size()), 0);
    if (BCRYPT_SUCCESS(status)) {
        status = BCryptHashData(hash, bytes(payload), ulong_size(payload.size()), 0);
    }
    if (BCRYPT_SUCCESS(status)) {
        status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    }
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    check(status, "HMAC-SHA256");
    return digest;
}

#else

// Fetching the algorithm looks it up in the provider tables under a lock: once per process,
// not per signature. The fetched object is immutable and safe to share between threads.
EVP_MAC* hmac_algorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        throw std::runtime_error("HMAC-SHA256 unavailable");
    }
    return mac;
}

using MacCtx = std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)>;

// This thread's context, its digest chosen once: naming the digest at each initialisation
// fetched SHA-256 from the provider every time. Re-keyed for every signature.
EVP_MAC_CTX* thread_hmac_context() {
    thread_local const MacCtx ctx = [] {
        MacCtx made(EVP_MAC_CTX_new(hmac_algorithm()), EVP_MAC_CTX_free);
        char digest_name[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                     OSSL_PARAM_construct_end()};
        if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1) {
            made.reset();
        }
        return made;
    }();
    if (!ctx) {
        throw std::runtime_error("HMAC-SHA256 unavailable");
    }
    return ctx.get();
}

Digest hmac_sha256(std::string_view key, std::string_view payload) {
    // A null key would make OpenSSL sign again with the previous signature's key.
    static const unsigned char NO_KEY = 0;
    const auto* key_bytes = key.empty() ? &NO_KEY : reinterpret_cast<const unsigned char*>(key.data());
    EVP_MAC_CTX* ctx = thread_hmac_context();
    Digest digest{};
    std::size_t len = 0;
    const bool ok =
        EVP_MAC_init(ctx, key_bytes, key.size(), nullptr) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1 &&
        EVP_MAC_final(ctx, digest.data(), &len, digest.size()) == 1;
    if (!ok || len != digest.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return digest;
}

#endif

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view payload) {
    return hex(hmac_sha256(key, payload));
}

void random_bytes(unsigned char* out, std::size_t size) {
#ifdef _WIN32
    check(BCryptGenRandom(nullptr, out, ulong_size(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
          "BCryptGenRandom");
#else
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
#endif
}

}  // namespace zerva::common
