#include <gtest/gtest.h>

#include "sim_test_client.h"

namespace zerva::sandbox {
namespace {

using testing::SignOptions;
using testing::SimClient;

class ExchangeAuthTest : public ::testing::Test {
  protected:
    void SetUp() override { sim.start(); }
    ExchangeSimulator sim;
};

TEST(ExchangeSigningTest, HmacMatchesIndependentVectors) {
    struct Case {
        const char* payload;
        const char* hex;
    } cases[] = {
        {"1658384314791XXXXXXXXXX5000category=option&symbol=BTC-29JUL22-25000-C",
         "e9d95f93790258d5680772d879abb9df2571ae26d3edb5f36973f9757eef3a16"},
        {"1658385579423XXXXXXXXXX5000{\"category\":\"linear\",\"symbol\":\"BTCUSDT\",\"side\":\"Buy\","
         "\"orderType\":\"Market\",\"qty\":\"0.001\"}",
         "f5248a1b61d9b26cdf7ff14d3e50355adb9bfd69c7149195ace5d08334c45451"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(sim::hmac_sha256_hex("test-secret-not-real", c.payload), c.hex) << c.payload;
    }
}

TEST_F(ExchangeAuthTest, AcceptsSignedCallsWithOrWithoutSignType) {
    SimClient client(sim);
    for (const bool sign_type : {true, false}) {
        SignOptions sign;
        sign.sign_type = sign_type;
        const auto positions = client.get("/v5/position/list", "category=linear&symbol=BTCUSDT", sign);
        EXPECT_EQ(positions["retCode"], 0) << positions.dump();
        const auto lev = client.post("/v5/position/set-leverage",
                                     {{"category", "linear"},
                                      {"symbol", "ETHUSDT"},
                                      {"buyLeverage", sign_type ? "5" : "6"},
                                      {"sellLeverage", sign_type ? "5" : "6"}},
                                     sign);
        EXPECT_EQ(lev["retCode"], 0) << lev.dump();
    }
}

TEST_F(ExchangeAuthTest, VerifiesTheRawQueryAndBodyAsSent) {
    SimClient client(sim);
    // Unsorted query and a body with blanks: both must verify over the bytes on the wire.
    const auto unsorted = client.get("/v5/position/list", "symbol=BTCUSDT&category=linear");
    EXPECT_EQ(unsorted["retCode"], 0) << unsorted.dump();
    const std::string spaced =
        R"({ "category": "linear", "symbol": "BTCUSDT", "buyLeverage": "7", "sellLeverage": "7" })";
    SignOptions sign;
    const auto res = client.raw_post("/v5/position/set-leverage", spaced, &sign);
    ASSERT_TRUE(res);
    EXPECT_EQ(SimClient::parse(res)["retCode"], 0) << res->body;

    // Signed over a re-serialisation (compact body) while the spaced one is sent: refused.
    const std::string compact = zerva::Json::parse(spaced).dump();
    const std::string ts = std::to_string(sim::unix_ms_now());
    httplib::Headers h{
        {"X-BAPI-API-KEY", "sandbox-key"},
        {"X-BAPI-TIMESTAMP", ts},
        {"X-BAPI-RECV-WINDOW", "5000"},
        {"X-BAPI-SIGN", sim::hmac_sha256_hex("sandbox-secret", ts + "sandbox-key5000" + compact)}};
    const auto refused =
        SimClient::parse(client.http().Post("/v5/position/set-leverage", h, spaced, "application/json"));
    EXPECT_EQ(refused["retCode"], 10004);
}

TEST_F(ExchangeAuthTest, RejectsUnknownKeyAndBadSignature) {
    SimClient client(sim);
    SignOptions wrong_key;
    wrong_key.key = "other-key";
    const auto unknown = client.raw_get("/v5/account/wallet-balance", "accountType=UNIFIED", &wrong_key);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 401);
    EXPECT_EQ(SimClient::parse(unknown)["retCode"], 10003);

    SignOptions wrong_secret;
    wrong_secret.secret = "not-the-secret";
    const std::string query = "accountType=UNIFIED&coin=USDT";
    const auto bad = client.get("/v5/account/wallet-balance", query, wrong_secret);
    EXPECT_EQ(bad["retCode"], 10004);
    const std::string msg = bad["retMsg"].get<std::string>();
    // The server's string to sign: timestamp, key, window, then the query exactly as sent.
    const auto open = msg.find("origin_string[");
    ASSERT_NE(open, std::string::npos) << msg;
    const std::string origin = msg.substr(open + 14, msg.rfind(']') - open - 14);
    EXPECT_EQ(origin.substr(13), "sandbox-key5000" + query);
    EXPECT_EQ(msg.find("sandbox-secret"), std::string::npos);

    const auto missing = client.raw_get("/v5/account/wallet-balance", "accountType=UNIFIED", nullptr);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 401);
    EXPECT_EQ(SimClient::parse(missing)["retCode"], 10003);
}

TEST_F(ExchangeAuthTest, EnforcesTheTimeWindow) {
    SimClient client(sim);
    struct Case {
        long long shift_ms;
        const char* window;
        int code;
    } cases[] = {
        {0, "5000", 0},         {-4000, "5000", 0},  // late but inside the window
        {-7000, "5000", 10002},                      // older than the window
        {-50000, "60000", 0},                        // a wide window admits it
        {3000, "5000", 10002},                       // a second or more ahead of the server
        {-2000, "1000", 10002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift_ms);
        SignOptions sign;
        sign.timestamp_shift_ms = c.shift_ms;
        sign.recv_window = c.window;
        const auto answer = client.get("/v5/position/list", "category=linear&symbol=ETHUSDT", sign);
        EXPECT_EQ(answer["retCode"], c.code) << c.shift_ms << " " << answer.dump();
        if (c.code == 10002) {
            const std::string msg = answer["retMsg"];
            EXPECT_NE(msg.find("req_timestamp["), std::string::npos) << msg;
            EXPECT_NE(msg.find(std::string("recv_window[") + c.window + "]"), std::string::npos) << msg;
        }
    }
}

TEST_F(ExchangeAuthTest, PublicMarketDataNeedsNoSignatureAndGetBodiesAreRefused) {
    SimClient client(sim);
    for (const char* path : {"/v5/market/tickers", "/v5/market/instruments-info"}) {
        const auto answer = client.get_public(path, "category=linear&symbol=BTCUSDT");
        EXPECT_EQ(answer["retCode"], 0) << path;
        EXPECT_EQ(answer["result"]["list"].size(), 1u) << path;
    }
    const auto time = client.get_public("/v5/market/time", "");
    EXPECT_EQ(time["retCode"], 0);
    const long long seconds = std::stoll(time["result"]["timeSecond"].get<std::string>());
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(sim::unix_ms_now()) / 1000.0, 2.0);

    // A GET carrying a body is what the exchange answers with 403.
    httplib::Request req;
    req.method = "GET";
    req.path = "/v5/market/tickers?category=linear";
    req.body = "{}";
    req.set_header("Content-Type", "application/json");
    const auto res = client.http().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

}  // namespace
}  // namespace zerva::sandbox
