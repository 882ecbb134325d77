#include "common/crypto.h"

#include "common/crypto_provider.h"

namespace zerva::common {

namespace {

std::string hex(const detail::Sha256Digest& d) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(d.size() * 2);
    for (const unsigned char b : d) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
    return out;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view payload) {
    return hex(detail::provider_hmac_sha256(key, payload));
}

void random_bytes(unsigned char* out, std::size_t size) {
    detail::provider_random_bytes(out, size);
}

}  // namespace zerva::common
