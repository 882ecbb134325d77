#pragma once
// The platform's half of crypto.h, one implementation per platform (posix/, win32/), chosen in
// this folder's CMakeLists.txt: the provider's HMAC and its random source.

#include <array>
#include <cstddef>
#include <string_view>

namespace zerva::common::detail {

inline constexpr std::size_t SHA256_SIZE = 32;
using Sha256Digest = std::array<unsigned char, SHA256_SIZE>;

// HMAC-SHA256 of `payload` keyed with `key`; throws std::runtime_error when the provider fails.
Sha256Digest provider_hmac_sha256(std::string_view key, std::string_view payload);
void provider_random_bytes(unsigned char* out, std::size_t size);

}  // namespace zerva::common::detail
