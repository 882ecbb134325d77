#pragma once
// The two cryptographic facilities the runner needs, from the platform's own provider:
// Windows CNG (bcrypt) there, OpenSSL elsewhere. Failures throw std::runtime_error.

#include <cstddef>
#include <string>
#include <string_view>

namespace zerva::common {

// Lower-case hex HMAC-SHA256 of `payload` keyed with `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view payload);

// Fills `out` with `size` bytes from the system's cryptographic random source.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace zerva::common
