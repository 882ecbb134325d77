#include "exchange/bybit_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "net/http_session.h"
#include "support/capture_sink.h"
#include "support/free_port.h"
#include "support/loopback_server.h"
#include "unit/exchange/exchange_test_util.h"

namespace zerva::exchange {
namespace {

using zerva::testing::ScopedCapture;
using zerva::testing::SettingsGuard;

TEST(BybitSigner, MatchesTheIndependentTestVectors) {
    struct Case {
        long long ts;
        std::string payload;
        std::string expected;
    };
    const Case cases[] = {
        {1658384314791, "category=option&symbol=BTC-29JUL22-25000-C",
         "e9d95f93790258d5680772d879abb9df2571ae26d3edb5f36973f9757eef3a16"},
        {1658385579423,
         R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Market","qty":"0.001"})",
         "f5248a1b61d9b26cdf7ff14d3e50355adb9bfd69c7149195ace5d08334c45451"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string to_sign = string_to_sign(c.ts, "XXXXXXXXXX", 5000, c.payload);
        EXPECT_EQ(to_sign, std::to_string(c.ts) + "XXXXXXXXXX5000" + c.payload);
        EXPECT_EQ(sign_hmac_sha256("test-secret-not-real", to_sign), c.expected) << c.payload;
    }
}

TEST(BybitQueryString, SortsDropsNullsAndEncodesOnce) {
    const Json params = {{"symbol", "BTC-29JUL22-25000-C"}, {"category", "option"}, {"cursor", nullptr}};
    EXPECT_EQ(build_query_string(params), "category=option&symbol=BTC-29JUL22-25000-C");
    const Json odd = {{"z", "a b&c=d"}, {"limit", 1}, {"flag", true}, {"a%", "100%"}};
    EXPECT_EQ(build_query_string(odd), "a%25=100%25&flag=true&limit=1&z=a%20b%26c%3Dd");
    EXPECT_EQ(build_query_string(Json::object()), "");
}

TEST(BybitBaseUrl, LoopbackHostRule) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"localhost", true},
        {"LOCALHOST", true},
        {"::1", true},
        {"[::1]", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"127.0.0", false},
        {"127.0.0.1.nip.io", false},
        {"127.0.0.256", false},
        {"0177.0.0.1", false},
        {"localhost.evil", false},
        {"api-testnet.bybit.com", false},
        {"", false},
        {"::2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
    }
}

TEST(BybitBaseUrl, OnlyLoopbackOverridesAreHonoured) {
    SettingsGuard guard({"BYBIT_TESTNET_BASE_URL"});
    struct Case {
        std::optional<std::string> value;
        std::string expected;
        bool refused;
    };
    const std::string testnet = BYBIT_TESTNET_URL;
    const Case cases[] = {
        {std::nullopt, testnet, false},
        {"   ", testnet, false},
        {"http://127.0.0.1:9090", "http://127.0.0.1:9090", false},
        {" http://localhost:1234/ ", "http://localhost:1234", false},
        {"http://[::1]:8080", "http://[::1]:8080", false},
        {"https://api.bybit.com", testnet, true},
        {"https://api.bytick.com", testnet, true},
        {"http://127.0.0.1@api.bybit.com", testnet, true},
        {"http://127.0.0.1.api.bybit.com:80", testnet, true},
        {"ftp://127.0.0.1:21", testnet, true},
        {"127.0.0.1:9090", testnet, true},
        {"http://127.0.0.1:notaport", testnet, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        if (c.value) {
            guard.set("BYBIT_TESTNET_BASE_URL", *c.value);
        } else {
            guard.erase("BYBIT_TESTNET_BASE_URL");
        }
        ScopedCapture capture;
        EXPECT_EQ(resolve_testnet_base_url(), c.expected) << c.value.value_or("<absent>");
        bool error_logged = false;
        for (const auto& line : capture->lines()) {
            error_logged =
                error_logged || (line.level == spdlog::level::err && line.logger == "bybit_bridge" &&
                                 line.message.find("BYBIT_TESTNET_BASE_URL") != std::string::npos);
        }
        EXPECT_EQ(error_logged, c.refused) << c.value.value_or("<absent>");
    }

    // A refused address is logged without the password that its user info may carry.
    for (const std::string url :
         {"http://trader:hunter2-pass@api.bybit.com", "http://u:hunter2/pass@10.0.0.1"}) {
        guard.set("BYBIT_TESTNET_BASE_URL", url);
        ScopedCapture capture;
        EXPECT_EQ(resolve_testnet_base_url(), testnet) << url;
        const auto refused = capture->matching("[BYBIT] BYBIT_TESTNET_BASE_URL");
        ASSERT_EQ(refused.size(), 1U) << url;
        EXPECT_EQ(refused[0].find("hunter2"), std::string::npos) << refused[0];
        EXPECT_NE(refused[0].find("***@"), std::string::npos) << refused[0];
    }
}

// A loopback peer that records what it received and answers what the test chose.
class RecordingPeer {
  public:
    struct Seen {
        std::string method;
        std::string path;
        std::string raw_query;
        std::string body;
        httplib::Headers headers;
    };

    RecordingPeer() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(_mutex);
                std::string target = req.target;
                const auto q = target.find('?');
                _seen.push_back({req.method, req.path, q == std::string::npos ? "" : target.substr(q + 1),
                                 req.body, req.headers});
            }
            ++_hits;
            if (_delay_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(_delay_ms.load()));
            }
            std::lock_guard lock(_mutex);
            res.status = _status;
            res.set_content(_body, "application/json");
        };
        _server.http().Get(".*", handler);
        _server.http().Post(".*", handler);
        _server.start();
    }
    std::string url() const { return _server.url(); }
    void answer(int status, std::string body) {
        std::lock_guard lock(_mutex);
        _status = status;
        _body = std::move(body);
    }
    void delay(int ms) { _delay_ms = ms; }
    int hits() const { return _hits; }
    Seen last() {
        std::lock_guard lock(_mutex);
        return _seen.back();
    }

  private:
    std::mutex _mutex;
    std::vector<Seen> _seen;
    int _status = 200;
    std::string _body = R"({"retCode":0,"retMsg":"OK","result":{},"retExtInfo":{},"time":1})";
    std::atomic<int> _hits{0};
    std::atomic<int> _delay_ms{0};
    // Last, so it stops before the state its handlers use goes.
    zerva::testing::LoopbackServer _server;
};

class BybitClientWire : public ::testing::Test {
  protected:
    void SetUp() override { guard.set("BYBIT_TESTNET_BASE_URL", peer.url()); }

    BybitClient make(bool raising = false, double timeout = BYBIT_REQUEST_TIMEOUT_SEC) {
        BybitClientOptions o;
        o.api_key = "key-1";
        o.api_secret = "secret-1";
        o.raise_on_rejection = raising;
        o.timeout_seconds = timeout;
        return BybitClient(o);
    }

    RecordingPeer peer;
    SettingsGuard guard{{"BYBIT_TESTNET_BASE_URL"}};
};

long long header_ll(const httplib::Headers& h, const std::string& name) {
    const auto it = h.find(name);
    return it == h.end() ? -1 : std::stoll(it->second);
}

std::string header(const httplib::Headers& h, const std::string& name) {
    const auto it = h.find(name);
    return it == h.end() ? "<absent>" : it->second;
}

TEST_F(BybitClientWire, SignedGetSignsTheQueryExactlyAsSent) {
    auto client = make();
    EXPECT_EQ(client.base_url(), peer.url());
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    client.get_wallet_balance({{"coin", "ETH"}, {"accountType", "UNIFIED"}});
    const auto seen = peer.last();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/v5/account/wallet-balance");
    EXPECT_EQ(seen.raw_query, "accountType=UNIFIED&coin=ETH");
    EXPECT_TRUE(seen.body.empty());
    EXPECT_EQ(header(seen.headers, "X-BAPI-API-KEY"), "key-1");
    EXPECT_EQ(header(seen.headers, "X-BAPI-RECV-WINDOW"), "60000");
    EXPECT_EQ(header(seen.headers, "X-BAPI-SIGN-TYPE"), "2");
    const long long ts = header_ll(seen.headers, "X-BAPI-TIMESTAMP");
    EXPECT_GE(ts, before);
    EXPECT_LT(ts, before + 5000);
    EXPECT_EQ(header(seen.headers, "X-BAPI-SIGN"),
              sign_hmac_sha256("secret-1", string_to_sign(ts, "key-1", 60000, seen.raw_query)));
}

TEST_F(BybitClientWire, SignedPostSignsTheRawBodyAndSendsPricesAsText) {
    auto client = make();
    client.place_order({{"category", "linear"},
                        {"symbol", "BTCUSDT"},
                        {"qty", 0.01},
                        {"positionIdx", "0"},
                        {"orderLinkId", nullptr},
                        {"reduceOnly", false}});
    const auto seen = peer.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v5/order/create");
    EXPECT_EQ(seen.body,
              R"({"category":"linear","symbol":"BTCUSDT","qty":"0.01","positionIdx":0,"reduceOnly":false})");
    EXPECT_EQ(header(seen.headers, "Content-Type"), "application/json");
    const long long ts = header_ll(seen.headers, "X-BAPI-TIMESTAMP");
    EXPECT_EQ(header(seen.headers, "X-BAPI-SIGN"),
              sign_hmac_sha256("secret-1", string_to_sign(ts, "key-1", 60000, seen.body)));
}

TEST_F(BybitClientWire, MarketDataIsNotSigned) {
    auto client = make();
    client.get_tickers({{"category", "linear"}, {"symbol", "BTCUSDT"}});
    const auto seen = peer.last();
    EXPECT_EQ(seen.path, "/v5/market/tickers");
    EXPECT_EQ(seen.raw_query, "category=linear&symbol=BTCUSDT");
    EXPECT_EQ(header(seen.headers, "X-BAPI-SIGN"), "<absent>");
    EXPECT_EQ(header(seen.headers, "X-BAPI-API-KEY"), "<absent>");
}

TEST_F(BybitClientWire, RejectionComesBackOrRaisesInRaisingMode) {
    peer.answer(200, R"({"retCode":10003,"retMsg":"API key is invalid.","result":{}})");
    const Json answer = make().get_wallet_balance({{"accountType", "UNIFIED"}});
    EXPECT_EQ(answer["retCode"], 10003);
    EXPECT_EQ(answer["retMsg"], "API key is invalid.");

    auto raising = make(true);
    try {
        raising.get_wallet_balance({{"accountType", "UNIFIED"}});
        FAIL() << "expected RequestRejectedError";
    } catch (const RequestRejectedError& e) {
        EXPECT_EQ(e.status_code(), 10003);
        EXPECT_EQ(e.message(), "API key is invalid.");
        EXPECT_EQ(e.request(), "GET /v5/account/wallet-balance?accountType=UNIFIED");
        EXPECT_EQ(std::string(e.what()).find("secret-1"), std::string::npos);
    }

    peer.answer(200, R"({"retCode":0,"retMsg":"OK","result":{"list":[]}})");
    EXPECT_EQ(raising.get_wallet_balance({{"accountType", "UNIFIED"}})["retMsg"], "OK");
}

TEST_F(BybitClientWire, CredentialsNeverComeBackInAnswersOrErrors) {
    const std::string key = "live-api-key-0123";
    const std::string secret = "live-api-secret-456789";
    BybitClientOptions o;
    o.api_key = key;
    o.api_secret = secret;
    BybitClient plain(o);
    o.raise_on_rejection = true;
    BybitClient raising(o);
    // The exchange's signature error quotes its string to sign, API key included.
    const std::string sign_error = R"({"retCode":10004,"retMsg":"error sign! origin_string[1700000000000)" +
                                   key + R"(60000accountType=UNIFIED]","result":{},"retExtInfo":{"echo":")" +
                                   secret + R"("}})";

    peer.answer(200, sign_error);
    const Json answer = plain.get_wallet_balance({{"accountType", "UNIFIED"}});
    EXPECT_EQ(answer["retCode"], 10004);
    EXPECT_EQ(answer["retMsg"], "error sign! origin_string[1700000000000***60000accountType=UNIFIED]");
    EXPECT_EQ(answer["retExtInfo"]["echo"], "***");

    // Written with a JSON escape the key is not in the raw text, but is in the decoded answer.
    peer.answer(200, R"({"retCode":10004,"retMsg":"echo \u006cive-api-key-0123 \"q\"","result":{}})");
    EXPECT_EQ(plain.get_wallet_balance({{"accountType", "UNIFIED"}})["retMsg"], "echo *** \"q\"");

    try {
        raising.get_wallet_balance({{"accountType", "UNIFIED"}});
        FAIL() << "expected RequestRejectedError";
    } catch (const RequestRejectedError& e) {
        EXPECT_EQ(e.status_code(), 10004);
        EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
        EXPECT_EQ(e.message().find(key), std::string::npos) << e.message();
    }

    peer.answer(401, "unauthorised key " + key + " secret " + secret);
    try {
        plain.get_positions({{"category", "linear"}});
        FAIL() << "expected FailedRequestError";
    } catch (const FailedRequestError& e) {
        EXPECT_EQ(e.status_code(), 401);
        const std::string what = e.what();
        EXPECT_EQ(what.find(key), std::string::npos) << what;
        EXPECT_EQ(what.find(secret), std::string::npos) << what;
        EXPECT_NE(what.find("unauthorised key *** secret ***"), std::string::npos) << what;
    }

    // Ordinary messages are left as they are, whatever short key a client was given.
    peer.answer(200, R"({"retCode":10001,"retMsg":"params error: key-1 missing","result":{}})");
    EXPECT_EQ(make().get_wallet_balance({{"accountType", "UNIFIED"}})["retMsg"],
              "params error: key-1 missing");
}

// On an error status the body is not decoded as an answer, yet a key or secret behind JSON
// escapes must not come through in the error either; nor in an answer's member names. A body
// nested past the depth limit is one that cannot be decoded.
TEST_F(BybitClientWire, EscapedCredentialsAreCutOutOnEveryStatus) {
    const std::string key = "HKEY-live-0123456";
    const std::string secret = "live-api-secret-456789";
    BybitClientOptions o;
    o.api_key = key;
    o.api_secret = secret;
    BybitClient client(o);
    for (const int status : {400, 401, 403, 500, 502}) {
        SCOPED_TRACE(status);
        peer.answer(status, R"({"retMsg":"bad key \u0048KEY-live-0123456 / \u006cive-api-secret-456789"})");
        try {
            client.get_positions({{"category", "linear"}});
            ADD_FAILURE() << "expected FailedRequestError";
        } catch (const FailedRequestError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(R"({"retMsg":"bad key *** / ***"})"), std::string::npos) << what;
            EXPECT_EQ(what.find("KEY-live-0123456"), std::string::npos) << what;
            EXPECT_EQ(what.find("ive-api-secret-456789"), std::string::npos) << what;
        }
    }
    peer.answer(200, R"({"retCode":0,"retMsg":"OK","result":{"\u0048KEY-live-0123456":1}})");
    EXPECT_EQ(client.get_positions({{"category", "linear"}})["result"].dump(), R"({"***":1})");

    peer.answer(200, std::string(200000, '[') + std::string(200000, ']'));
    try {
        client.get_positions({{"category", "linear"}});
        ADD_FAILURE() << "expected FailedRequestError";
    } catch (const FailedRequestError& e) {
        EXPECT_EQ(e.status_code(), 409);
    }
}

TEST_F(BybitClientWire, HttpFailuresAreFailedRequestsAndNeverRetried) {
    struct Case {
        int status;
        std::string body;
        long expected_status;
    };
    const Case cases[] = {
        {502, "<html>bad gateway</html>", 502},
        {403, R"({"retCode":10009})", 403},
        {200, "<html>not json</html>", 409},
    };
    auto client = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        peer.answer(c.status, c.body);
        const int before = peer.hits();
        try {
            client.place_order({{"category", "linear"}, {"symbol", "BTCUSDT"}, {"qty", "0.01"}});
            FAIL() << "expected FailedRequestError for " << c.status;
        } catch (const FailedRequestError& e) {
            EXPECT_EQ(e.status_code(), c.expected_status);
            EXPECT_NE(e.request().find("/v5/order/create"), std::string::npos);
        }
        EXPECT_EQ(peer.hits(), before + 1) << "an order must be sent once";
    }
}

TEST_F(BybitClientWire, RedirectsAreNotFollowedSoTheKeyNeverReachesAnotherHost) {
    RecordingPeer elsewhere;
    zerva::testing::LoopbackServer redirector;
    redirector.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(elsewhere.url() + req.path);
    });
    redirector.start();
    guard.set("BYBIT_TESTNET_BASE_URL", redirector.url());
    auto client = make();
    try {
        client.request("GET", "/v5/position/list", {{"category", "linear"}}, true);
        ADD_FAILURE() << "a redirect must be a failed request";
    } catch (const FailedRequestError& e) {
        EXPECT_EQ(e.status_code(), 302);
    }
    redirector.stop();
    EXPECT_EQ(elsewhere.hits(), 0);
}

TEST_F(BybitClientWire, TransportFailuresPropagate) {
    peer.delay(600);
    auto slow = make(false, 0.2);
    try {
        slow.get_positions({{"category", "linear"}, {"symbol", "BTCUSDT"}});
        FAIL() << "expected a time-out";
    } catch (const net::ConnectionError& e) {
        EXPECT_EQ(e.kind(), net::ConnectionError::Kind::timeout);
    }
    EXPECT_EQ(peer.hits(), 1);

    // A port nobody listens on: bound without listen, then closed.
    const int dead_port = testing::unused_port();
    guard.set("BYBIT_TESTNET_BASE_URL", "http://127.0.0.1:" + std::to_string(dead_port));
    try {
        make().get_server_time();
        FAIL() << "expected a refused connection";
    } catch (const net::ConnectionError& e) {
        EXPECT_EQ(e.kind(), net::ConnectionError::Kind::refused);
    }
}

}  // namespace
}  // namespace zerva::exchange
