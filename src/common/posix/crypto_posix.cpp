// HMAC and random bytes through OpenSSL.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "common/crypto_provider.h"

namespace zerva::common::detail {

namespace {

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

}  // namespace

Sha256Digest provider_hmac_sha256(std::string_view key, std::string_view payload) {
    // A null key would make OpenSSL sign again with the previous signature's key.
    static const unsigned char NO_KEY = 0;
    const auto* key_bytes = key.empty() ? &NO_KEY : reinterpret_cast<const unsigned char*>(key.data());
    EVP_MAC_CTX* ctx = thread_hmac_context();
    Sha256Digest digest{};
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

void provider_random_bytes(unsigned char* out, std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
}

}  // namespace zerva::common::detail
