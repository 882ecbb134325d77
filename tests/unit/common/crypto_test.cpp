#include "common/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace zerva::common {
namespace {

// RFC 4231's vectors (a short key, a key shorter than the digest, a key longer than the
// block, which must be hashed first) and the empty key and message, which a provider may
// refuse: an exchange secret left blank still signs.
TEST(Crypto, HmacSha256MatchesTheStandardVectors) {
    struct Case {
        std::string key;
        std::string payload;
        const char* hex;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    // Each signature after another with a different key: no key may carry over, an empty one
    // (even without storage behind it) included.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.payload);
            EXPECT_EQ(hmac_sha256_hex(c.key, c.payload), c.hex) << c.payload;
        }
    }
    EXPECT_EQ(hmac_sha256_hex(std::string_view(), std::string_view()), cases[3].hex);
}

// The algorithm is looked up once and shared: threads signing at once, the first signatures
// of the process among them, all get the right digest.
TEST(Crypto, HmacSha256FromManyThreadsAtOnce) {
    const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&wrong, &expected, t] {
            for (int i = 0; i < 200; ++i) {
                wrong[t] += hmac_sha256_hex("Jefe", "what do ya want for nothing?") == expected ? 0 : 1;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(Crypto, RandomBytesFillTheWholeBufferAndDiffer) {
    // A provider that filled only part of the buffer would leave these guard bytes zero.
    std::array<unsigned char, 64> a{};
    std::array<unsigned char, 64> b{};
    random_bytes(a.data(), a.size());
    random_bytes(b.data(), b.size());
    EXPECT_NE(a, b);
    int zero_tail = 0;
    for (std::size_t i = 48; i < a.size(); ++i) {
        zero_tail += (a[i] == 0 && b[i] == 0) ? 1 : 0;
    }
    EXPECT_LT(zero_tail, 16);
    random_bytes(a.data(), 0);  // nothing asked, nothing thrown
}

}  // namespace
}  // namespace zerva::common
