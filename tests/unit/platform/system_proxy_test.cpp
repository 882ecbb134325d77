// The proxy rule for the system's settings: loopback always direct, the bypass list, one proxy
// for every scheme or one per scheme.

#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zerva::platform {
namespace {

TEST(SystemProxy, LoopbackHostsAreKnownAndOthersAreNot) {
    for (const char* host :
         {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "[::1]", "::1", "api.localhost"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (const char* host : {"127.0.0.1.example.com", "128.0.0.1", "api-testnet.bybit.com",
                             "localhost.example", "[::2]", "", "10.0.0.1", "127.x.0.1"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

TEST(SystemProxy, ListsGiveTheProxyForTheSchemeUnlessBypassed) {
    struct Case {
        const char* scheme;
        const char* host;
        const char* proxies;
        const char* bypass;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https", "api-testnet.bybit.com", "proxy.corp:8080", "", "http://proxy.corp:8080"},
        {"http", "backend.example", "proxy.corp:8080", "", "http://proxy.corp:8080"},
        {"https", "api.example", "http=p1:80;https=p2:443", "", "http://p2:443"},
        {"http", "api.example", "http=p1:80;https=p2:443", "", "http://p1:80"},
        {"https", "api.example", "http=p1:80", "", std::nullopt},
        {"https", "api.example", "HTTPS=p2:443", "", "http://p2:443"},
        {"https", "api.example", "http://p3:3128", "", "http://p3:3128"},
        // Loopback is never sent to a proxy, whatever the lists say.
        {"http", "127.0.0.1", "proxy.corp:8080", "", std::nullopt},
        {"http", "localhost", "proxy.corp:8080", "", std::nullopt},
        {"http", "[::1]", "proxy.corp:8080", "", std::nullopt},
        // The bypass list: wildcards, case, <local> for names without a dot, its separators.
        {"https", "api.corp.example", "proxy:1", "*.corp.example", std::nullopt},
        {"https", "API.Corp.Example", "proxy:1", "*.corp.example", std::nullopt},
        {"https", "corp.example", "proxy:1", "*.corp.example", "http://proxy:1"},
        {"https", "10.1.2.3", "proxy:1", "192.168.*; 10.*", std::nullopt},
        {"https", "intranet", "proxy:1", "<local>", std::nullopt},
        {"https", "intranet.example", "proxy:1", "<local>", "http://proxy:1"},
        {"https", "a.example", "proxy:1", "b.example,a.example", std::nullopt},
        {"https", "api.example", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxy_from_lists(c.scheme, c.host, c.proxies, c.bypass), c.expected)
            << c.scheme << "://" << c.host << " proxies '" << c.proxies << "' bypass '" << c.bypass << "'";
    }
}

}  // namespace
}  // namespace zerva::platform
