// Orders whose answer never came back: the exchange is asked by our orderLinkId before anything
// is reported, and the order is never sent again. Whole path: backend, service, adapter, simulator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/adapter_probe.h"
#include "support/checked.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

using Strings = std::vector<std::string>;

class LostAnswerTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
    }
    void TearDown() override { TradeStackTest::TearDown(); }
    // A client that gives up on an answer well before the simulator sends it.
    void quick_client() {
        probe(service->exchange_adapter())._set_request_timeout(0.5);
        service->exchange_adapter().reset_http_session();
    }
    Json orders() { return sim("GET", "/sim/orders")["orders"]; }
    std::string open_with_stops() {
        return run_payload(Json{{"action", "TRADE_OPEN"},
                                {"symbol", "ETHUSDT"},
                                {"qty", 0.05},
                                {"side", "long"},
                                {"stop_loss", 2900},
                                {"take_profit", 3200}});
    }
    size_t lookups() {
        return requests_to("/v5/order/realtime").size() + requests_to("/v5/order/history").size();
    }
};

TEST_F(LostAnswerTest, AnOpenFilledAtTheExchangeIsReportedPlacedOnceWithItsStops) {
    struct Case {
        const char* name;
        bool quick_client;
        Json fault;
    };
    const std::vector<Case> cases = {
        {"answer slower than the time-out", true, Json{{"delay_ms", 900}}},
        {"connection cut once the order ran", false, Json{{"drop_after", true}}},
        // The gateway answers with an error of its own and lets the order in a moment later:
        // the first round of look-ups misses it, the second finds it.
        {"gateway status, order held", false, Json{{"http_status", 502}, {"hold_lookups", 2}}},
        {"body not JSON, order held", false, Json{{"garbage", true}, {"hold_lookups", 2}}},
        {"server timeout, order held", false, Json{{"retCode", 10000}, {"hold_lookups", 2}}},
        {"server error, order held", false, Json{{"retCode", 10016}, {"hold_lookups", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim("POST", "/sim/reset");
        capture->reset();
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        if (c.quick_client) {
            quick_client();
        }
        fault("/v5/order/create", 1, c.fault);

        const std::string id = open_with_stops();
        EXPECT_EQ(ack_of(id)["status"], "consumed") << c.name;
        Strings types = types_of(id);
        std::erase(types, "SIGNAL_EVAL");  // written once a minute per symbol, not per command
        EXPECT_EQ(types, (Strings{"COMMAND_RECEIVED", "ORDER_INTENT", "ORDER_RESULT", "COMMAND_EXECUTED"}))
            << c.name;
        ASSERT_EQ(requests_to("/v5/order/create").size(), 1u) << c.name << ": never sent twice";
        ASSERT_EQ(orders().size(), 1u) << c.name;
        const Json placed = orders()[0];
        EXPECT_EQ(placed["orderLinkId"], "zr-" + id.substr(0, 23) + "-1") << c.name;

        const Json result = event(id, "ORDER_RESULT");
        EXPECT_EQ(result["success"], true) << c.name;
        EXPECT_EQ(result["order_id"], placed["orderId"]) << c.name;
        EXPECT_EQ(result["bybit_summary"]["order_link_id"], placed["orderLinkId"]) << c.name;
        EXPECT_EQ(result["bybit_summary"]["avg_price"], placed["avgPrice"]) << c.name;
        EXPECT_TRUE(capture->contains("[ORDER_RECOVERY] risposta recuperata dall'exchange orderLinkId=" +
                                      placed["orderLinkId"].get<std::string>()))
            << c.name;
        EXPECT_EQ(capture->contains("[ORDER_RECOVERY] ordine non ancora trovato, nuova ricerca 2/4"),
                  c.fault.contains("hold_lookups"))
            << c.name;

        // The entry goes on as an accepted one: the stops are set on the position.
        const Json positions = sim("GET", "/sim/positions")["positions"];
        ASSERT_EQ(positions.size(), 1u) << c.name;
        EXPECT_EQ(std::stod(positions[0]["stopLoss"].get<std::string>()), 2900.0) << c.name;
        EXPECT_EQ(std::stod(positions[0]["takeProfit"].get<std::string>()), 3200.0) << c.name;
        probe(service->exchange_adapter())._set_request_timeout(std::nullopt);
        service->exchange_adapter().reset_http_session();
    }
}

TEST_F(LostAnswerTest, ACloseWhoseAnswerWasLostIsReportedExecuted) {
    const std::string open_id = open_with_stops();
    ASSERT_EQ(ack_of(open_id)["status"], "consumed");
    for (const char* qty : {"0.02", "all"}) {
        fault("/v5/order/create", 1, Json{{"drop_after", true}});
        const size_t sent_before = requests_to("/v5/order/create").size();
        const std::string id = run_text(std::string("/trade close ETHUSDT ") + qty);
        EXPECT_EQ(ack_of(id)["status"], "consumed") << qty;
        EXPECT_EQ(requests_to("/v5/order/create").size(), sent_before + 1) << qty;
        const Json last = testing::last_of(orders());
        EXPECT_EQ(last["orderLinkId"], "zr-" + id.substr(0, 23) + "-1") << qty;
        EXPECT_EQ(event(id, "COMMAND_EXECUTED")["order_id"], last["orderId"]) << qty;
    }
    EXPECT_TRUE(sim("GET", "/sim/positions")["positions"].empty());
}

TEST_F(LostAnswerTest, SpotBuyAndSellOutGoOnFromRecoveredAnswers) {
    set_spot_price("ETHUSDT", 3000.0);
    set_wallet("USDT", 10000.0);
    set_wallet("ETH", 0.0);
    for (const char* action : {"TRADE_OPEN", "TRADE_OPEN_SHORT"}) {
        fault("/v5/order/create", 1, Json{{"drop_after", true}});
        const size_t sent_before = requests_to("/v5/order/create").size();
        const std::string id = run_payload(
            Json{{"action", action}, {"symbol", "ETHUSDT"}, {"qty", 0.1}, {"market_type", "spot"}});
        EXPECT_EQ(ack_of(id)["status"], "consumed") << action;
        EXPECT_EQ(requests_to("/v5/order/create").size(), sent_before + 1) << action;
        const Json last = testing::last_of(orders());
        EXPECT_EQ(last["orderLinkId"], "zr-" + id.substr(0, 23) + "-1") << action;
        EXPECT_EQ(event(id, "ORDER_RESULT")["order_id"], last["orderId"]) << action;
    }
    // Bought, then sold again: once each.
    EXPECT_EQ(orders().size(), 2u);
    EXPECT_EQ(orders()[0]["side"], "Buy");
    EXPECT_EQ(orders()[1]["side"], "Sell");
}

TEST_F(LostAnswerTest, FailuresSayWhatTheExchangeKnowsAndNothingIsResent) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Json>> faults;
        size_t orders_at_exchange;
        bool looked_up;
        std::string message_part;  // besides the orderLinkId, when the message names it
        bool names_link_id = true;
    };
    const std::vector<Case> cases = {
        {"refused by the exchange",
         {{"/v5/order/create", Json{{"retCode", 110007}, {"retMsg", "ab not enough for new order"}}}},
         0,
         false,
         "Bybit API error: ab not enough for new order (code: 110007)",
         false},
        {"server error, nothing there after every round",
         {{"/v5/order/create", Json{{"retCode", 10016}, {"retMsg", "Server error."}}}},
         0,
         true,
         "Bybit API error: Server error. (code: 10016)",
         false},
        {"gateway status, nothing there after every round",
         {{"/v5/order/create", Json{{"http_status", 502}}}},
         0,
         true,
         "l'exchange non ha alcun ordine con orderLinkId="},
        {"cut before the order ran",
         {{"/v5/order/create", Json{{"drop", true}}}},
         0,
         true,
         "l'exchange non ha alcun ordine con orderLinkId="},
        {"lookup refused too",
         {{"/v5/order/create", Json{{"drop_after", true}}},
          {"/v5/order/realtime", Json{{"retCode", 10016}, {"retMsg", "Server error."}, {"count", 4}}},
          {"/v5/order/history", Json{{"retCode", 10016}, {"retMsg", "Server error."}, {"count", 4}}}},
         1,
         true,
         "esito dell'ordine sconosciuto: verificare sull'exchange l'ordine orderLinkId="},
        {"history unreachable after an empty open-orders answer",
         {{"/v5/order/create", Json{{"drop", true}}}, {"/v5/order/history", Json{{"http_status", 502}}}},
         0,
         true,
         "esito dell'ordine sconosciuto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim("POST", "/sim/reset");
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        for (const auto& [path, extra] : c.faults) {
            fault(path, 1, extra);
        }
        const std::string id = open_with_stops();
        const Json ack = ack_of(id);
        EXPECT_EQ(ack["status"], "failed") << c.name;
        const std::string message = ack["error_message"].get<std::string>();
        EXPECT_EQ(message.rfind("Errore esecuzione ordine Bybit: ", 0) == 0 ||
                      message.rfind("Bybit API error: ", 0) == 0,
                  true)
            << c.name << ": " << message;
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
        if (c.looked_up && c.names_link_id) {
            EXPECT_NE(message.find("zr-" + id.substr(0, 23) + "-1"), std::string::npos) << c.name;
        }
        EXPECT_EQ(event(id, "COMMAND_FAILED")["reason"], message) << c.name;
        EXPECT_EQ(lookups() > 0, c.looked_up) << c.name;
        EXPECT_EQ(requests_to("/v5/order/create").size(), 1u) << c.name << ": never sent twice";
        EXPECT_EQ(orders().size(), c.orders_at_exchange) << c.name;
        EXPECT_TRUE(requests_to("/v5/position/trading-stop").empty()) << c.name;
    }
}

}  // namespace
}  // namespace zerva::runner::trade_test
