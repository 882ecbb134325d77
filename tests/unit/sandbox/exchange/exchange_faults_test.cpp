#include <gtest/gtest.h>

#include <chrono>

#include "sim_test_client.h"

namespace zerva::sandbox {
namespace {

using testing::order_body;
using testing::SimClient;

class ExchangeFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim.start();
        sim.set_price("linear", "BTCUSDT", 65000.0);
    }
    ExchangeSimulator sim;
};

TEST_F(ExchangeFaultTest, RetCodeFaultAnswersTheNextCountCallsWithoutSideEffects) {
    SimClient client(sim);
    ASSERT_EQ(client.admin("/sim/fault", {{"path", "/v5/order/create"},
                                          {"count", 2},
                                          {"retCode", 10006},
                                          {"retMsg", "Too many visits!"}})["ok"],
              true);
    const auto body = order_body("linear", "BTCUSDT", "Buy", "0.01");
    for (int i = 0; i < 2; ++i) {
        const auto answer = client.post("/v5/order/create", body);
        EXPECT_EQ(answer["retCode"], 10006);
        EXPECT_EQ(answer["retMsg"], "Too many visits!");
    }
    EXPECT_TRUE(client.admin_get("/sim/orders")["orders"].empty());
    EXPECT_EQ(client.post("/v5/order/create", body)["retCode"], 0);
    EXPECT_EQ(client.admin_get("/sim/orders")["orders"].size(), 1u);
}

TEST_F(ExchangeFaultTest, AfterLetsTheFirstMatchingCallsThrough) {
    SimClient client(sim);
    client.admin("/sim/fault", {{"path", "/v5/market/tickers"}, {"after", 2}, {"retCode", 10016}});
    const auto code = [&] {
        return client.get("/v5/market/tickers", "category=linear&symbol=BTCUSDT")["retCode"];
    };
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(code(), 0);
    EXPECT_EQ(code(), 10016);
    EXPECT_EQ(code(), 0);
}

TEST_F(ExchangeFaultTest, HttpStatusGarbageAndDelayFaults) {
    SimClient client(sim);
    client.admin("/sim/fault", {{"path", "/v5/market/tickers"}, {"http_status", 503}});
    auto res = client.raw_get("/v5/market/tickers", "category=linear", nullptr);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);

    client.admin("/sim/fault", {{"path", "/v5/market/tickers"}, {"garbage", true}});
    res = client.raw_get("/v5/market/tickers", "category=linear", nullptr);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(zerva::Json::parse(res->body, nullptr, false).is_discarded()) << res->body;

    client.admin("/sim/fault", {{"path", "/v5/market/tickers"}, {"delay_ms", 300}});
    const auto t0 = std::chrono::steady_clock::now();
    res = client.raw_get("/v5/market/tickers", "category=linear", nullptr);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(SimClient::parse(res)["retCode"], 0);  // a delay alone still answers normally

    // Every fault was used up: the next call is ordinary.
    res = client.raw_get("/v5/market/tickers", "category=linear", nullptr);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(SimClient::parse(res)["retCode"], 0);
}

TEST_F(ExchangeFaultTest, DelayBeyondTheClientTimeoutTimesOut) {
    SimClient client(sim);
    client.admin("/sim/fault", {{"path", "/v5/position/list"}, {"delay_ms", 400}});
    client.http().set_read_timeout(0, 100'000);
    const auto res = client.raw_get("/v5/position/list", "category=linear&symbol=BTCUSDT", nullptr);
    EXPECT_FALSE(res);
}

TEST_F(ExchangeFaultTest, DropClosesTheConnectionWithoutAnAnswer) {
    SimClient client(sim);
    client.admin("/sim/fault", {{"path", "/v5/order/create"}, {"drop", true}});
    const auto dropped =
        client.raw_post("/v5/order/create", order_body("linear", "BTCUSDT", "Buy", "0.01").dump(), nullptr);
    EXPECT_FALSE(dropped);
    EXPECT_TRUE(client.admin_get("/sim/orders")["orders"].empty());
    // The simulator keeps serving, on a fresh connection.
    EXPECT_EQ(client.post("/v5/order/create", order_body("linear", "BTCUSDT", "Buy", "0.01"))["retCode"], 0);
}

TEST_F(ExchangeFaultTest, LostAnswersLeaveTheOrderPlaced) {
    // The order runs, then its answer is lost: held past the client's patience, or cut off.
    struct Case {
        const char* name;
        zerva::Json fault;
    };
    const Case cases[] = {
        {"answer held past the time-out", {{"delay_ms", 400}}},
        {"connection dropped after the order ran", {{"drop_after", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimClient client(sim);
        client.admin("/sim/reset", zerva::Json::object());
        zerva::Json f = c.fault;
        f["path"] = "/v5/order/create";
        client.admin("/sim/fault", f);
        client.http().set_read_timeout(0, 100'000);
        auto body = order_body("linear", "BTCUSDT", "Buy", "0.01");
        body["orderLinkId"] = "zr-lost-1";
        const testing::SignOptions sign;
        EXPECT_FALSE(client.raw_post("/v5/order/create", body.dump(), &sign)) << c.name;
        // At once, while a held answer is still on its way: the order exists and can be found.
        const auto orders = client.admin_get("/sim/orders")["orders"];
        ASSERT_EQ(orders.size(), 1u) << c.name;
        EXPECT_EQ(orders[0]["orderLinkId"], "zr-lost-1") << c.name;
        SimClient fresh(sim);
        const auto found =
            fresh.get("/v5/order/history", "category=linear&orderLinkId=zr-lost-1&symbol=BTCUSDT");
        ASSERT_EQ(found["result"]["list"].size(), 1u) << c.name;
        EXPECT_EQ(found["result"]["list"][0]["orderStatus"], "Filled") << c.name;
        // The exchange's duplicate check guards the id: a resend is refused, not filled twice.
        EXPECT_EQ(fresh.post("/v5/order/create", body)["retCode"], 110072) << c.name;
        EXPECT_EQ(fresh.admin_get("/sim/orders")["orders"].size(), 1u) << c.name;
    }
}

TEST_F(ExchangeFaultTest, OrderLinkIdsOutsideTheAllowedSetAreRefused) {
    SimClient client(sim);
    const std::pair<std::string, int> cases[] = {
        {"zr-Ab_9-1", 0}, {std::string(36, 'a'), 0}, {std::string(37, 'a'), 10001},
        {"zr 1", 10001},  {"zr.1", 10001},           {"zr\n1", 10001},
    };
    for (const auto& [id, code] : cases) {
        SCOPED_TRACE(id);
        auto body = order_body("linear", "BTCUSDT", "Buy", "0.01");
        body["orderLinkId"] = id;
        EXPECT_EQ(client.post("/v5/order/create", body)["retCode"], code) << id;
    }
}

TEST_F(ExchangeFaultTest, AHeldOrderReachesTheExchangeOnlyAfterItsMissedLookups) {
    // The gateway answers in its own way, keeps the order, and the exchange has it only later.
    struct Case {
        const char* name;
        zerva::Json fault;
        const char* lookup;  // the path of the look-ups
    };
    const Case cases[] = {
        {"server error", {{"retCode", 10016}, {"retMsg", "Server error."}}, "/v5/order/realtime"},
        {"gateway status", {{"http_status", 502}}, "/v5/order/history"},
        {"body not JSON", {{"garbage", true}}, "/v5/order/realtime"},
        {"connection dropped", {{"drop", true}}, "/v5/order/history"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimClient client(sim);
        client.admin("/sim/reset", zerva::Json::object());
        sim.set_price("linear", "BTCUSDT", 65000.0);
        zerva::Json f = c.fault;
        f["path"] = "/v5/order/create";
        f["hold_lookups"] = 2;
        ASSERT_EQ(client.admin("/sim/fault", f)["ok"], true) << c.name;
        auto body = order_body("linear", "BTCUSDT", "Buy", "0.01");
        body["orderLinkId"] = "zr-held-1";
        const testing::SignOptions sign;
        const auto res = client.raw_post("/v5/order/create", body.dump(), &sign);
        if (res) {
            EXPECT_NE(SimClient::parse(res)["retCode"], 0) << c.name << ": " << res->body;
        }
        const std::string query = "category=linear&orderLinkId=zr-held-1&symbol=BTCUSDT";
        for (int miss = 0; miss < 2; ++miss) {
            SimClient fresh(sim);
            const auto answer = fresh.get(c.lookup, query);
            EXPECT_EQ(answer["retCode"], 0) << c.name;
            EXPECT_TRUE(answer["result"]["list"].empty()) << c.name << " look-up " << miss;
            EXPECT_TRUE(fresh.admin_get("/sim/orders")["orders"].empty()) << c.name;
            EXPECT_TRUE(fresh.admin_get("/sim/positions")["positions"].empty()) << c.name;
        }
        SimClient fresh(sim);
        const auto found = fresh.get(c.lookup, query);
        ASSERT_EQ(found["result"]["list"].size(), 1u) << c.name << ": " << found.dump();
        EXPECT_EQ(found["result"]["list"][0]["orderLinkId"], "zr-held-1") << c.name;
        EXPECT_EQ(fresh.admin_get("/sim/orders")["orders"].size(), 1u) << c.name;
        EXPECT_EQ(fresh.admin_get("/sim/positions")["positions"].size(), 1u) << c.name;
    }
}

TEST_F(ExchangeFaultTest, AHeldOrderWithABadSignatureNeverReachesTheExchange) {
    SimClient client(sim);
    client.admin("/sim/fault", {{"path", "/v5/order/create"}, {"retCode", 10016}, {"hold_lookups", 0}});
    auto body = order_body("linear", "BTCUSDT", "Buy", "0.01");
    body["orderLinkId"] = "zr-held-2";
    testing::SignOptions sign;
    sign.secret = "not-the-secret";
    ASSERT_TRUE(client.raw_post("/v5/order/create", body.dump(), &sign));
    const auto answer =
        client.get("/v5/order/realtime", "category=linear&orderLinkId=zr-held-2&symbol=BTCUSDT");
    EXPECT_TRUE(answer["result"]["list"].empty());
    EXPECT_TRUE(client.admin_get("/sim/orders")["orders"].empty());
}

TEST_F(ExchangeFaultTest, RejectsMalformedFaults) {
    SimClient client(sim);
    for (const auto& body :
         {zerva::Json{{"count", 1}, {"retCode", 1}}, zerva::Json{{"path", "/v5/order/create"}},
          zerva::Json{{"path", "/v5/order/create"}, {"http_status", 42}},
          zerva::Json{{"path", "/v5/order/create"}, {"drop", "yes"}},
          // drop_after acts on the call's own answer: nothing that answers in its place.
          zerva::Json{{"path", "/v5/order/create"}, {"drop_after", true}, {"retCode", 10001}},
          zerva::Json{{"path", "/v5/order/create"}, {"drop_after", true}, {"drop", true}},
          // A hold needs an order create and an answer of the fault's own.
          zerva::Json{{"path", "/v5/order/create"}, {"hold_lookups", 1}},
          zerva::Json{{"path", "/v5/order/create"}, {"hold_lookups", 1}, {"drop_after", true}},
          zerva::Json{{"path", "/v5/order/create"}, {"hold_lookups", 1}, {"delay_ms", 10}},
          zerva::Json{{"path", "/v5/position/trading-stop"}, {"hold_lookups", 1}, {"retCode", 10016}},
          zerva::Json{{"path", "/v5/order/create"}, {"hold_lookups", -1}, {"retCode", 10016}}}) {
        auto res = client.http().Post("/sim/fault", body.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body.dump();
        EXPECT_TRUE(zerva::Json::parse(res->body).contains("error"));
    }
    // The in-process admin call refuses the same way.
    EXPECT_THROW(sim.admin("POST", "/sim/price", {{"symbol", "XRPUSDT"}, {"price", 1}}),
                 std::invalid_argument);
    EXPECT_THROW(sim.admin("POST", "/sim/wallet", {{"coin", "USDT"}, {"amount", -1}}), std::invalid_argument);
    EXPECT_THROW(sim.admin("GET", "/sim/nothing"), std::invalid_argument);
}

TEST_F(ExchangeFaultTest, RequestLogKeepsWhatWasSentButNoSignature) {
    SimClient client(sim);
    const auto body = order_body("linear", "BTCUSDT", "Buy", "0.01");
    ASSERT_EQ(client.post("/v5/order/create", body)["retCode"], 0);
    ASSERT_EQ(client.get("/v5/position/list", "category=linear&symbol=BTCUSDT")["retCode"], 0);
    const auto log = client.admin_get("/sim/requests");
    ASSERT_EQ(log["requests"].size(), 2u) << log.dump();
    const auto& post = log["requests"][0];
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["path"], "/v5/order/create");
    EXPECT_EQ(post["body"], body.dump());
    const auto& get = log["requests"][1];
    EXPECT_EQ(get["query"], "category=linear&symbol=BTCUSDT");
    EXPECT_TRUE(get["at"].is_string());
    const std::string text = log.dump();
    EXPECT_EQ(text.find("sandbox-secret"), std::string::npos);
    EXPECT_EQ(text.find("X-BAPI-SIGN"), std::string::npos);
}

TEST_F(ExchangeFaultTest, BinaryBodiesNeverBreakAnswersOrTheLog) {
    SimClient client(sim);
    testing::SignOptions sign;
    sign.override_sign = std::string(64, '0');
    const std::string body = "{\"category\":\"linear\",\"symbol\":\"\xff\xfe\"}";
    const auto res = client.raw_post("/v5/order/create", body, &sign);
    ASSERT_TRUE(res);
    EXPECT_EQ(SimClient::parse(res)["retCode"], 10004) << res->body;
    const auto log = client.http().Get("/sim/requests");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_EQ(zerva::Json::parse(log->body)["requests"].size(), 1u);
}

TEST_F(ExchangeFaultTest, CountsDistinctClientConnections) {
    SimClient first(sim);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(first.get_public("/v5/market/tickers", "category=spot")["retCode"], 0);
    }
    first.admin_get("/sim/orders");  // admin calls are not counted
    EXPECT_EQ(sim.connection_count(), 1u);
    SimClient second(sim);
    second.get_public("/v5/market/time", "");
    EXPECT_EQ(sim.connection_count(), 2u);
}

TEST_F(ExchangeFaultTest, ResetRestoresTheStartingBooks) {
    SimClient client(sim);
    client.admin("/sim/wallet", {{"coin", "USDT"}, {"amount", 50}});
    client.admin("/sim/fault", {{"path", "/v5/market/time"}, {"retCode", 10016}});
    ASSERT_EQ(client.admin("/sim/reset", zerva::Json::object())["ok"], true);
    EXPECT_TRUE(client.admin_get("/sim/requests")["requests"].empty());
    EXPECT_EQ(client.get_public("/v5/market/time", "")["retCode"], 0);
    const auto wallet = client.get("/v5/account/wallet-balance", "accountType=UNIFIED&coin=USDT");
    EXPECT_EQ(wallet["result"]["list"][0]["coin"][0]["walletBalance"], "10000");
}

TEST(ExchangeLifecycleTest, StopsPromptlyWithIdleKeepAliveClients) {
    ExchangeSimulator sim;
    sim.start();
    SimClient client(sim);
    ASSERT_EQ(client.get_public("/v5/market/time", "")["retCode"], 0);
    const auto t0 = std::chrono::steady_clock::now();
    sim.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_THROW(ExchangeSimulator().start("0.0.0.0", 0), std::invalid_argument);
}

}  // namespace
}  // namespace zerva::sandbox
