// HMAC and random bytes through Windows CNG (bcrypt).

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "common/crypto_provider.h"

namespace zerva::common::detail {

namespace {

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

}  // namespace

Sha256Digest provider_hmac_sha256(std::string_view key, std::string_view payload) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    check(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
          "BCryptOpenAlgorithmProvider");
    BCRYPT_HASH_HANDLE hash = nullptr;
    Sha256Digest digest{};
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

void provider_random_bytes(unsigned char* out, std::size_t size) {
    check(BCryptGenRandom(nullptr, out, ulong_size(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
          "BCryptGenRandom");
}

}  // namespace zerva::common::detail
