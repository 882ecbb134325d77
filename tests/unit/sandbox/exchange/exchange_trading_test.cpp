#include <gtest/gtest.h>

#include "sim_test_client.h"
#include "support/checked.h"

namespace zerva::sandbox {
namespace {

using testing::order_body;
using testing::SimClient;
using zerva::Json;

double num(const Json& v) {
    return std::stod(v.get<std::string>());
}

class ExchangeTradingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim.start();
        client = std::make_unique<SimClient>(sim);
        sim.set_price("linear", "BTCUSDT", 65000.0);
        sim.set_price("linear", "ETHUSDT", 3000.0);
        sim.set_price("spot", "BTCUSDT", 65000.0);
        sim.set_price("spot", "ETHUSDT", 3000.0);
    }
    Json position(const std::string& symbol) {
        return zerva::testing::result_row(
            client->get("/v5/position/list", "category=linear&symbol=" + symbol));
    }
    Json coin(const std::string& coin) {
        const Json account = zerva::testing::result_row(
            client->get("/v5/account/wallet-balance", "accountType=UNIFIED&coin=" + coin));
        for (const auto& row : account.value("coin", Json::array())) {
            if (row["coin"] == coin) {
                return row;
            }
        }
        return Json();
    }
    Json last_order(const std::string& category) {
        return zerva::testing::result_row(
            client->get("/v5/order/history", "category=" + category + "&limit=1"));
    }
    Json price(const std::string& category, const std::string& symbol, double value) {
        return client->admin("/sim/price", {{"symbol", symbol}, {"category", category}, {"price", value}});
    }

    ExchangeSimulator sim;
    std::unique_ptr<SimClient> client;
};

TEST_F(ExchangeTradingTest, LinearMarketOrdersFillAtTheTouchAndSettlePnl) {
    const auto placed = client->post("/v5/order/create", order_body("linear", "BTCUSDT", "Buy", "0.01"));
    ASSERT_EQ(placed["retCode"], 0) << placed.dump();
    const std::string id = placed["result"]["orderId"];
    EXPECT_FALSE(id.empty());

    const auto order = last_order("linear");
    EXPECT_EQ(order["orderId"], id);
    EXPECT_EQ(order["orderStatus"], "Filled");
    EXPECT_EQ(order["avgPrice"], "65000.10");  // the ask
    EXPECT_EQ(order["cumExecQty"], "0.01");
    EXPECT_EQ(order["leavesQty"], "0");

    auto pos = position("BTCUSDT");
    EXPECT_EQ(pos["side"], "Buy");
    EXPECT_EQ(pos["size"], "0.010");
    EXPECT_EQ(pos["avgPrice"], "65000.10");
    EXPECT_EQ(pos["positionIdx"], 0);
    EXPECT_EQ(pos["leverage"], "10");
    price("linear", "BTCUSDT", 66000.0);
    EXPECT_NEAR(num(position("BTCUSDT")["unrealisedPnl"]), (66000.0 - 65000.1) * 0.01, 1e-6);

    // Adding at a new price averages; a reduce-only sell of more than held closes exactly the size.
    ASSERT_EQ(client->post("/v5/order/create", order_body("linear", "BTCUSDT", "Buy", "0.01"))["retCode"], 0);
    EXPECT_NEAR(num(position("BTCUSDT")["avgPrice"]), (65000.1 + 66000.1) / 2, 0.01);
    auto close = order_body("linear", "BTCUSDT", "Sell", "0.05");
    close["reduceOnly"] = true;
    ASSERT_EQ(client->post("/v5/order/create", close)["retCode"], 0);
    EXPECT_EQ(last_order("linear")["cumExecQty"], "0.02");
    pos = position("BTCUSDT");
    EXPECT_EQ(pos["size"], "0");
    EXPECT_EQ(pos["side"], "");
    const double pnl = (65999.9 - 65000.1) * 0.01 + (65999.9 - 66000.1) * 0.01;
    EXPECT_NEAR(num(coin("USDT")["walletBalance"]), 10000.0 + pnl, 1e-6);
    EXPECT_NEAR(num(pos["cumRealisedPnl"]), pnl, 1e-6);

    // Reduce-only on a flat position and an order beyond the margin are refused.
    EXPECT_EQ(client->post("/v5/order/create", close)["retCode"], 110017);
    EXPECT_EQ(client->post("/v5/order/create", order_body("linear", "BTCUSDT", "Sell", "5"))["retCode"],
              110007);
    const auto flat = position("BTCUSDT");
    EXPECT_EQ(flat["size"], "0");
}

TEST_F(ExchangeTradingTest, SpotOrdersMoveTheWalletCoins) {
    auto buy = order_body("spot", "BTCUSDT", "Buy", "0.001");
    buy["marketUnit"] = "baseCoin";
    buy["isLeverage"] = 0;
    ASSERT_EQ(client->post("/v5/order/create", buy)["retCode"], 0);
    EXPECT_EQ(last_order("spot")["avgPrice"], "65000.01");
    EXPECT_EQ(last_order("spot")["marketUnit"], "baseCoin");
    EXPECT_EQ(coin("BTC")["walletBalance"], "0.001");
    EXPECT_NEAR(num(coin("USDT")["walletBalance"]), 10000.0 - 65.00001, 1e-8);

    // A market Buy without a unit counts in the quote coin.
    ASSERT_EQ(client->post("/v5/order/create", order_body("spot", "ETHUSDT", "Buy", "30"))["retCode"], 0);
    EXPECT_NEAR(num(coin("ETH")["walletBalance"]), 0.00999, 1e-12);  // 30 / 3000.01, floored to 0.00001

    ASSERT_EQ(client->post("/v5/order/create", order_body("spot", "BTCUSDT", "Sell", "0.001"))["retCode"], 0);
    EXPECT_EQ(last_order("spot")["avgPrice"], "64999.99");
    EXPECT_TRUE(coin("BTC").is_null());  // zero balances are left out
    EXPECT_EQ(client->post("/v5/order/create", order_body("spot", "BTCUSDT", "Sell", "0.001"))["retCode"],
              170131);
}

TEST_F(ExchangeTradingTest, SpotLotRulesRefuseSmallOrTooPreciseOrders) {
    sim.admin("POST", "/sim/wallet", {{"coin", "BTC"}, {"amount", 1}});
    struct Case {
        const char* side;
        const char* qty;
        const char* unit;
        int code;
    } cases[] = {
        {"Buy", "0.0000001", "baseCoin", 170137},  // 7 decimals, basePrecision 0.000001
        {"Sell", "0.000005", "baseCoin", 170136},  // below minOrderQty 0.000011
        {"Buy", "0.00005", "baseCoin", 170140},    // 3.25 USDT, below minOrderAmt 5
        {"Sell", "0.00005", "baseCoin", 170140},  {"Buy", "3", "quoteCoin", 170140},
        {"Buy", "100", "baseCoin", 170135},       {"Buy", "0.0001", "baseCoin", 0},  // 6.5 USDT
        {"Sell", "0.0001", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        auto body = order_body("spot", "BTCUSDT", c.side, c.qty);
        if (c.unit != nullptr) {
            body["marketUnit"] = c.unit;
        }
        const auto answer = client->post("/v5/order/create", body);
        EXPECT_EQ(answer["retCode"], c.code) << c.side << " " << c.qty << " " << answer.dump();
    }
    const auto info = client->get_public("/v5/market/instruments-info", "category=spot&symbol=BTCUSDT");
    const auto& lot = info["result"]["list"][0]["lotSizeFilter"];
    EXPECT_EQ(lot["basePrecision"], "0.000001");
    EXPECT_EQ(lot["minOrderQty"], "0.000011");
    EXPECT_EQ(lot["minOrderAmt"], "5");
    EXPECT_EQ(lot["maxOrderQty"], "83");
}

TEST_F(ExchangeTradingTest, SpotSymbolWithBlankMinimumQuantityIsBoundByTheOrderValueAlone) {
    const auto info = client->get_public("/v5/market/instruments-info", "category=spot&symbol=ETHUSDT");
    const auto& lot = info["result"]["list"][0]["lotSizeFilter"];
    EXPECT_EQ(lot["minOrderQty"], "");
    EXPECT_EQ(lot["basePrecision"], "0.00001");
    EXPECT_EQ(lot["minOrderAmt"], "5");
    sim.admin("POST", "/sim/price", {{"symbol", "ETHUSDT"}, {"category", "spot"}, {"price", 1000000}});
    sim.admin("POST", "/sim/wallet", {{"coin", "ETH"}, {"amount", 1}});
    // 0.00001 ETH is worth 10 USDT at this price: below the old minimum quantity, above the value.
    EXPECT_EQ(client->post("/v5/order/create", order_body("spot", "ETHUSDT", "Sell", "0.00001"))["retCode"],
              0);
    EXPECT_EQ(client->post("/v5/order/create", order_body("spot", "ETHUSDT", "Sell", "0.000001"))["retCode"],
              170137);
}

TEST_F(ExchangeTradingTest, ExchangeStopsTriggerOnLastPrice) {
    struct Case {
        const char* side;
        double tp;
        double sl;
        double move_to;
        const char* kind;  // nullptr: nothing triggers
        const char* trigger_by = "LastPrice";
    } cases[] = {
        {"Buy", 3100, 2900, 2899, "StopLoss"},
        {"Buy", 3100, 2900, 3100, "TakeProfit"},
        {"Sell", 2900, 3100, 3100.5, "StopLoss"},
        {"Sell", 2900, 3100, 2850, "TakeProfit"},
        {"Buy", 3100, 2900, 3050, nullptr},
        // Triggered by the mark, which the move leaves at 3000: the last price alone does nothing.
        {"Buy", 3100, 2900, 2899, nullptr, "MarkPrice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " -> " + std::to_string(c.move_to) + " by " + c.trigger_by);
        client->admin("/sim/reset", Json::object());
        price("linear", "ETHUSDT", 3000.0);
        ASSERT_EQ(client->post("/v5/order/create", order_body("linear", "ETHUSDT", c.side, "1"))["retCode"],
                  0);
        const Json stop{{"category", "linear"},
                        {"symbol", "ETHUSDT"},
                        {"takeProfit", std::to_string(c.tp)},
                        {"stopLoss", std::to_string(c.sl)},
                        {"tpTriggerBy", c.trigger_by},
                        {"slTriggerBy", c.trigger_by},
                        {"tpslMode", "Full"},
                        {"tpOrderType", "Market"},
                        {"slOrderType", "Market"},
                        {"positionIdx", 0}};
        ASSERT_EQ(client->post("/v5/position/trading-stop", stop)["retCode"], 0);
        EXPECT_NEAR(num(position("ETHUSDT")["takeProfit"]), c.tp, 1e-9);
        client->admin("/sim/price", {{"symbol", "ETHUSDT"},
                                     {"category", "linear"},
                                     {"price", c.move_to},
                                     {"mark", 3000.0},
                                     {"index", 3000.0}});
        const auto pos = position("ETHUSDT");
        const auto orders = client->admin_get("/sim/orders")["orders"];
        if (c.kind == nullptr) {
            EXPECT_EQ(pos["size"], "1.00");
            EXPECT_EQ(orders.size(), 1u);
            continue;
        }
        EXPECT_EQ(pos["size"], "0");
        ASSERT_EQ(orders.size(), 2u);
        const auto& fill = orders[1];
        EXPECT_EQ(fill["stopOrderType"], c.kind);
        EXPECT_EQ(fill["orderStatus"], "Filled");
        EXPECT_EQ(fill["reduceOnly"], true);
        const bool long_side = std::string(c.side) == "Buy";
        EXPECT_EQ(fill["side"], long_side ? "Sell" : "Buy");
        const double exit = c.move_to + (long_side ? -0.01 : 0.01);
        EXPECT_NEAR(num(fill["avgPrice"]), exit, 1e-9);
        const double entry = 3000.0 + (long_side ? 0.01 : -0.01);
        const double pnl = (exit - entry) * (long_side ? 1.0 : -1.0);
        EXPECT_NEAR(num(coin("USDT")["walletBalance"]), 10000.0 + pnl, 1e-6);
        EXPECT_TRUE(client->admin_get("/sim/positions")["positions"].empty());
    }
}

TEST_F(ExchangeTradingTest, AMalformedEntryStopRefusesTheOrderBeforeAnythingIsPlaced) {
    for (const char* field : {"takeProfit", "stopLoss"}) {
        SCOPED_TRACE(field);
        auto body = order_body("linear", "BTCUSDT", "Buy", "0.01");
        body[field] = "not-a-price";
        EXPECT_NE(client->post("/v5/order/create", body)["retCode"], 0);
        EXPECT_TRUE(client->admin_get("/sim/orders")["orders"].empty());
        EXPECT_TRUE(client->admin_get("/sim/positions")["positions"].empty());
        EXPECT_NEAR(num(coin("USDT")["walletBalance"]), 10000.0, 1e-9);
    }
}

TEST_F(ExchangeTradingTest, TradingStopRules) {
    const Json base{{"category", "linear"}, {"symbol", "BTCUSDT"}, {"tpslMode", "Full"}, {"positionIdx", 0}};
    auto with = [&](const char* tp, const char* sl) {
        Json body = base;
        if (tp != nullptr) {
            body["takeProfit"] = tp;
        }
        if (sl != nullptr) {
            body["stopLoss"] = sl;
        }
        return client->post("/v5/position/trading-stop", body)["retCode"];
    };
    EXPECT_EQ(with("70000", "60000"), 10001);  // zero position
    ASSERT_EQ(client->post("/v5/order/create", order_body("linear", "BTCUSDT", "Buy", "0.01"))["retCode"], 0);
    EXPECT_EQ(with("70000", "60000"), 0);
    EXPECT_EQ(with("70000", "60000"), 34040);  // same values again
    EXPECT_EQ(with("70000.0", nullptr), 34040);
    EXPECT_EQ(with(nullptr, nullptr), 34040);
    EXPECT_EQ(with("64000", nullptr), 10001);  // a long's take-profit below the price
    EXPECT_EQ(with(nullptr, "66000"), 10001);
    EXPECT_EQ(with("0", nullptr), 0);  // "0" cancels
    const auto pos = position("BTCUSDT");
    EXPECT_EQ(pos["takeProfit"], "");
    EXPECT_EQ(pos["stopLoss"], "60000.00");
}

TEST_F(ExchangeTradingTest, OrderRulesRefuseInTheExchangeWords) {
    sim.set_price("linear", "SOLUSDT", 10.0);  // 0.1 SOL, the smallest lot, is then worth 1 USDT
    struct Case {
        const char* name;
        Json body;
        int code;
        const char* message;
    };
    const auto linear = order_body("linear", "BTCUSDT", "Buy", "0.01");
    const auto spot = order_body("spot", "BTCUSDT", "Buy", "20");
    const auto with = [](Json body, const Json& patch) {
        body.merge_patch(patch);
        return body;
    };
    const Case cases[] = {
        {"side", with(linear, {{"side", "Hold"}}), 10001, "params error: side invalid"},
        {"type", with(linear, {{"orderType", "Stop"}}), 10001, "params error: orderType invalid"},
        {"qty", with(linear, {{"qty", "0"}}), 10001, "params error: qty invalid"},
        {"conditional", with(linear, {{"triggerPrice", "70000"}}), 10001,
         "params error: conditional orders are not supported by the sandbox"},
        {"long link id", with(linear, {{"orderLinkId", std::string(37, 'a')}}), 10001,
         "params error: orderLinkId is too long"},
        {"limit without price", with(linear, {{"orderType", "Limit"}}), 10001,
         "params error: price is required for Limit orders"},
        {"linear price off the tick", with(linear, {{"orderType", "Limit"}, {"price", "64000.05"}}), 10001,
         "params error: price invalid"},
        {"spot price off the tick",
         with(spot, {{"orderType", "Limit"}, {"qty", "0.001"}, {"price", "64000.005"}}), 170134,
         "Order price has too many decimals."},
        {"spot margin", with(spot, {{"isLeverage", 1}}), 170130,
         "Margin trading is not supported by the sandbox."},
        {"spot unit", with(spot, {{"marketUnit", "coins"}}), 170130, "Invalid marketUnit."},
        {"spot amount decimals", with(spot, {{"qty", "20.12345678"}}), 170148,
         "Market order amount decimal too long."},
        {"spot quantity above the maximum", with(spot, {{"marketUnit", "baseCoin"}, {"qty", "84"}}), 170135,
         "Order quantity exceeded the upper limit 83."},
        {"linear step", with(linear, {{"qty", "0.0015"}}), 10001, "Qty invalid: qtyStep is 0.001"},
        {"linear maximum", with(linear, {{"qty", "1191"}}), 10001,
         "The number of contracts exceeds maximum limit allowed"},
        {"linear position index", with(linear, {{"positionIdx", 1}}), 10001,
         "position idx not match position mode"},
        {"linear order value", order_body("linear", "SOLUSDT", "Buy", "0.1"), 110094,
         "Order does not meet minimum order value 5USDT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = client->post("/v5/order/create", c.body);
        EXPECT_EQ(answer["retCode"], c.code) << answer.dump();
        EXPECT_EQ(answer["retMsg"], c.message);
    }
    EXPECT_TRUE(client->admin_get("/sim/orders")["orders"].empty());
}

TEST_F(ExchangeTradingTest, StopLevelsOffTheTickAreRefusedLikeTheExchangeDoes) {
    // BTCUSDT's linear tick is 0.1.
    ASSERT_EQ(client->post("/v5/order/create", order_body("linear", "BTCUSDT", "Buy", "0.01"))["retCode"], 0);
    struct Case {
        const char* tp;
        const char* sl;
        int code;
    };
    const Case stops[] = {
        {"66974.102", nullptr, 10001},
        {nullptr, "60000.05", 10001},
        {"70000.25", "60000.5", 10001},
        {"66974.1", "60000.5", 0},
        {"0", nullptr, 0},
    };
    for (const auto& c : stops) {
        SCOPED_TRACE(std::string(c.tp ? c.tp : "-") + " / " + (c.sl ? c.sl : "-"));
        Json body{{"category", "linear"}, {"symbol", "BTCUSDT"}, {"tpslMode", "Full"}, {"positionIdx", 0}};
        if (c.tp != nullptr) {
            body["takeProfit"] = c.tp;
        }
        if (c.sl != nullptr) {
            body["stopLoss"] = c.sl;
        }
        const auto answer = client->post("/v5/position/trading-stop", body);
        EXPECT_EQ(answer["retCode"], c.code) << answer.dump();
    }
    // The refusals left the accepted levels as they were; the cancel cleared the take-profit.
    EXPECT_EQ(position("BTCUSDT")["stopLoss"], "60000.50");
    EXPECT_EQ(position("BTCUSDT")["takeProfit"], "");

    // Stops attached to an entry follow the same rule, and a refused one places nothing.
    auto entry = order_body("linear", "ETHUSDT", "Buy", "1");
    entry["takeProfit"] = "3100.005";
    const auto refused = client->post("/v5/order/create", entry);
    EXPECT_EQ(refused["retCode"], 10001) << refused.dump();
    EXPECT_EQ(position("ETHUSDT")["size"], "0");
}

TEST_F(ExchangeTradingTest, FilledLinearEntryCarriesItsStopsAndARestingOneDoesNot) {
    auto entry = order_body("linear", "BTCUSDT", "Buy", "0.01");
    entry["takeProfit"] = "70000";
    entry["stopLoss"] = "60000";
    ASSERT_EQ(client->post("/v5/order/create", entry)["retCode"], 0);
    auto pos = position("BTCUSDT");
    EXPECT_EQ(pos["takeProfit"], "70000.00");
    EXPECT_EQ(pos["stopLoss"], "60000.00");

    auto resting = order_body("linear", "ETHUSDT", "Buy", "1");
    resting["orderType"] = "Limit";
    resting["price"] = "2900";
    resting["takeProfit"] = "3500";
    ASSERT_EQ(client->post("/v5/order/create", resting)["retCode"], 0);
    EXPECT_EQ(last_order("linear")["orderStatus"], "New");
    pos = position("ETHUSDT");
    EXPECT_EQ(pos["size"], "0");
    EXPECT_EQ(pos["takeProfit"], "");
}

TEST_F(ExchangeTradingTest, StopsOnTheWrongSideOfTheirTriggerAreRefusedInTheExchangeWords) {
    struct Case {
        const char* side;
        const char* key;
        const char* level;
        const char* trigger;
        const char* message;
    } cases[] = {
        {"Buy", "takeProfit", "2990", "LastPrice",
         "TakeProfit:2990.00 set for Buy position should be higher than base_price:3000.00??LastPrice"},
        {"Buy", "stopLoss", "3010", "LastPrice",
         "StopLoss:3010.00 set for Buy position should be lower than base_price:3000.00??LastPrice"},
        {"Sell", "takeProfit", "3010", "LastPrice",
         "TakeProfit:3010.00 set for Sell position should be lower than base_price:3000.00??LastPrice"},
        {"Sell", "stopLoss", "2990", "LastPrice",
         "StopLoss:2990.00 set for Sell position should be higher than base_price:3000.00??LastPrice"},
        // Judged by the trigger's own price: above the last price, below the mark.
        {"Buy", "takeProfit", "3050", "MarkPrice",
         "TakeProfit:3050.00 set for Buy position should be higher than base_price:3100.00??MarkPrice"},
        {"Buy", "stopLoss", "2950", "IndexPrice",
         "StopLoss:2950.00 set for Buy position should be lower than base_price:2900.00??IndexPrice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " " + c.key + " " + c.level + " by " + c.trigger);
        client->admin("/sim/reset", Json::object());
        client->admin("/sim/price", {{"symbol", "ETHUSDT"},
                                     {"category", "linear"},
                                     {"price", 3000.0},
                                     {"mark", 3100.0},
                                     {"index", 2900.0}});
        ASSERT_EQ(client->post("/v5/order/create", order_body("linear", "ETHUSDT", c.side, "1"))["retCode"],
                  0);
        const std::string trigger_key = std::string(c.key) == "takeProfit" ? "tpTriggerBy" : "slTriggerBy";
        const Json stop{
            {"category", "linear"}, {"symbol", "ETHUSDT"}, {c.key, c.level}, {trigger_key, c.trigger}};
        const auto answer = client->post("/v5/position/trading-stop", stop);
        EXPECT_EQ(answer["retCode"], 10001) << answer.dump();
        EXPECT_EQ(answer["retMsg"], c.message);
        const auto pos = position("ETHUSDT");
        EXPECT_EQ(pos["takeProfit"], "");
        EXPECT_EQ(pos["stopLoss"], "");
    }
}

TEST_F(ExchangeTradingTest, LeverageMarginAndPositionModeSettings) {
    const auto lev = [&](const char* value, const char* sell = nullptr) {
        return client->post("/v5/position/set-leverage", {{"category", "linear"},
                                                          {"symbol", "SOLUSDT"},
                                                          {"buyLeverage", value},
                                                          {"sellLeverage", sell ? sell : value}})["retCode"];
    };
    EXPECT_EQ(lev("20"), 0);
    EXPECT_EQ(lev("20"), 110043);
    EXPECT_EQ(lev("20.0"), 110043);
    EXPECT_EQ(lev("0"), 10001);
    EXPECT_EQ(lev("51"), 10001);  // above the instrument's maximum
    EXPECT_EQ(lev("5", "6"), 10001);
    EXPECT_EQ(position("SOLUSDT")["leverage"], "20");

    const auto isolate = [&](int mode, const char* leverage) {
        return client->post("/v5/position/switch-isolated", {{"category", "linear"},
                                                             {"symbol", "SOLUSDT"},
                                                             {"tradeMode", mode},
                                                             {"buyLeverage", leverage},
                                                             {"sellLeverage", leverage}})["retCode"];
    };
    EXPECT_EQ(isolate(1, "15"), 0);
    EXPECT_EQ(isolate(1, "15"), 110026);
    EXPECT_EQ(isolate(2, "15"), 10001);
    const auto pos = position("SOLUSDT");
    EXPECT_EQ(pos["tradeMode"], 1);
    EXPECT_EQ(pos["leverage"], "15");

    const auto mode = [&](int m) {
        return client->post("/v5/position/switch-mode",
                            {{"category", "linear"}, {"symbol", "SOLUSDT"}, {"mode", m}})["retCode"];
    };
    EXPECT_EQ(mode(0), 110025);
    EXPECT_EQ(mode(1), 10001);
    sim.set_price("linear", "SOLUSDT", 150.0);
    ASSERT_EQ(client->post("/v5/order/create", order_body("linear", "SOLUSDT", "Buy", "1"))["retCode"], 0);
    EXPECT_EQ(mode(3), 110024);
    // The margin of the entry follows the leverage in force.
    EXPECT_NEAR(num(position("SOLUSDT")["positionIM"]), 150.01 / 15.0, 1e-6);
}

TEST_F(ExchangeTradingTest, RestingOrdersAndCancelAll) {
    auto limit = order_body("linear", "ETHUSDT", "Buy", "0.5");
    limit["orderType"] = "Limit";
    limit["price"] = "2900";
    limit["orderLinkId"] = "link-1";
    const auto placed = client->post("/v5/order/create", limit);
    ASSERT_EQ(placed["retCode"], 0);
    EXPECT_EQ(placed["result"]["orderLinkId"], "link-1");
    EXPECT_EQ(client->post("/v5/order/create", limit)["retCode"], 110072);  // duplicate link id

    auto open = client->get("/v5/order/realtime", "category=linear&symbol=ETHUSDT")["result"]["list"];
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["orderStatus"], "New");
    EXPECT_EQ(open[0]["leavesQty"], "0.5");
    EXPECT_EQ(open[0]["avgPrice"], "");

    EXPECT_EQ(client->post("/v5/order/cancel-all", {{"category", "linear"}})["retCode"], 10001);
    const auto cancelled =
        client->post("/v5/order/cancel-all", {{"category", "linear"}, {"symbol", "ETHUSDT"}});
    ASSERT_EQ(cancelled["retCode"], 0);
    ASSERT_EQ(cancelled["result"]["list"].size(), 1u);
    EXPECT_EQ(cancelled["result"]["list"][0]["orderId"], placed["result"]["orderId"]);
    EXPECT_TRUE(
        client->get("/v5/order/realtime", "category=linear&symbol=ETHUSDT")["result"]["list"].empty());
    EXPECT_EQ(last_order("linear")["orderStatus"], "Cancelled");

    // A resting order fills when the market comes to it.
    limit["orderLinkId"] = "link-2";
    ASSERT_EQ(client->post("/v5/order/create", limit)["retCode"], 0);
    price("linear", "ETHUSDT", 2899.0);
    const auto filled =
        client->get("/v5/order/realtime", "category=linear&orderLinkId=link-2")["result"]["list"];
    ASSERT_EQ(filled.size(), 1u);  // a look-up by id finds a closed order too
    EXPECT_EQ(filled[0]["orderStatus"], "Filled");
    EXPECT_EQ(filled[0]["avgPrice"], "2900.00");
    EXPECT_EQ(position("ETHUSDT")["size"], "0.50");
}

TEST_F(ExchangeTradingTest, AccountAndPositionViews) {
    for (const char* type : {"UNIFIED"}) {
        const auto answer = client->get("/v5/account/wallet-balance", std::string("accountType=") + type);
        ASSERT_EQ(answer["retCode"], 0) << type;
        const auto& account = answer["result"]["list"][0];
        EXPECT_EQ(account["accountType"], type);
        EXPECT_EQ(account["totalWalletBalance"], "10000");
        EXPECT_EQ(account["totalAvailableBalance"], "10000");
        ASSERT_EQ(account["coin"].size(), 1u);  // BTC and ETH hold 0
        const auto& usdt = account["coin"][0];
        EXPECT_EQ(usdt["coin"], "USDT");
        EXPECT_EQ(usdt["walletBalance"], "10000");
        EXPECT_EQ(usdt["availableToWithdraw"], "10000");
        EXPECT_EQ(usdt["locked"], "0");
    }
    // The account is unified: another account type does not match it (HTTP 404).
    const testing::SignOptions sign;
    for (const char* type : {"CONTRACT", "SPOT"}) {
        const auto res =
            client->raw_get("/v5/account/wallet-balance", std::string("accountType=") + type, &sign);
        ASSERT_TRUE(res) << type;
        EXPECT_EQ(res->status, 404) << type;
    }
    EXPECT_EQ(client->get("/v5/account/wallet-balance", "coin=USDT")["retCode"], 10001);  // required

    const auto flat = position("ETHUSDT");
    EXPECT_EQ(flat["size"], "0");
    EXPECT_EQ(flat["side"], "");
    EXPECT_EQ(flat["symbol"], "ETHUSDT");
    EXPECT_TRUE(
        client->get("/v5/position/list", "category=linear&settleCoin=USDT")["result"]["list"].empty());
    ASSERT_EQ(client->post("/v5/order/create", order_body("linear", "ETHUSDT", "Sell", "2"))["retCode"], 0);
    const auto open = client->get("/v5/position/list", "category=linear&settleCoin=USDT")["result"]["list"];
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["side"], "Sell");
    const auto account =
        client->get("/v5/account/wallet-balance", "accountType=UNIFIED")["result"]["list"][0];
    EXPECT_NEAR(num(account["totalInitialMargin"]), 2 * 2999.99 / 10.0, 1e-6);
    EXPECT_NEAR(num(account["totalAvailableBalance"]), 10000 - 599.998 - 0.02,
                1e-6);  // mark 3000 above entry
    const auto admin = client->admin_get("/sim/positions")["positions"];
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0]["category"], "linear");

    // Coins other than USDT leave the deprecated availableToWithdraw blank and carry no
    // availableToTrade: what is spendable is walletBalance - locked.
    sim.admin("POST", "/sim/wallet", {{"coin", "ETH"}, {"amount", 1.25}});
    const auto coins = client->get("/v5/account/wallet-balance",
                                   "accountType=UNIFIED&coin=ETH")["result"]["list"][0]["coin"];
    ASSERT_EQ(coins.size(), 1u);
    EXPECT_EQ(coins[0]["availableToWithdraw"], "");
    EXPECT_FALSE(coins[0].contains("availableToTrade"));
    EXPECT_EQ(coins[0]["walletBalance"], "1.25");
    EXPECT_EQ(coins[0]["locked"], "0");
}

TEST_F(ExchangeTradingTest, MalformedRequestsGetExchangeErrors) {
    struct Case {
        const char* path;
        const char* body;
        int code;
    } posts[] = {
        {"/v5/order/create", "{not json", 10001},
        {"/v5/order/create", "[]", 10001},
        {"/v5/order/create", R"({"symbol":"BTCUSDT","side":"Buy","orderType":"Market","qty":"1"})", 10001},
        {"/v5/order/create",
         R"({"category":"linear","symbol":"BTCUSDT","side":"buy","orderType":"Market","qty":"1"})", 10001},
        {"/v5/order/create",
         R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Market","qty":"abc"})", 10001},
        {"/v5/order/create",
         R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Market","qty":"0.0015"})",
         10001},
        {"/v5/order/create",
         R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Market","qty":{"a":1}})",
         10001},
        {"/v5/order/create",
         R"({"category":"spot","symbol":"DOGEUSDT","side":"Buy","orderType":"Market","qty":"1"})", 170121},
        {"/v5/order/create",
         R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Market","qty":"0.001","positionIdx":1})",
         10001},
        {"/v5/position/set-leverage", R"({"category":"linear","symbol":"BTCUSDT"})", 10001},
        {"/v5/position/trading-stop", R"({"category":"spot","symbol":"BTCUSDT","takeProfit":"1"})", 10001},
        {"/v5/order/cancel", R"({"category":"linear","symbol":"BTCUSDT","orderId":"42"})", 110001},
    };
    for (const auto& c : posts) {
        testing::SignOptions sign;
        const auto res = client->raw_post(c.path, c.body, &sign);
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, 200);
        const auto answer = SimClient::parse(res);
        EXPECT_EQ(answer["retCode"], c.code) << c.path << " " << c.body << " " << answer.dump();
        EXPECT_TRUE(answer["retExtInfo"].is_object());
        EXPECT_TRUE(answer["time"].is_number_integer());
    }
    EXPECT_EQ(client->get("/v5/position/list", "category=linear")["retCode"], 10001);
    EXPECT_EQ(client->get("/v5/order/history", "category=linear&limit=500")["retCode"], 10001);
    const auto unknown = client->raw_get("/v5/market/nothing", "", nullptr);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(client->admin_get("/sim/orders")["orders"].empty());
}

}  // namespace
}  // namespace zerva::sandbox
