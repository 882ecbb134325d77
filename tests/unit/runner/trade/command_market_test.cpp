// What a command names is what reaches the exchange: the market, leverage and levels of a payload
// open, the pre-flight of the command's own market, and quantities written with a decimal comma.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/adapter_probe.h"
#include "support/runner_probe.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

class CommandMarketTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_spot_price("ETHUSDT", 3000.0);
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        set_wallet("USDT", 10000.0);
        set_wallet("ETH", 0.0);
    }
    std::vector<Json> order_bodies() {
        std::vector<Json> out;
        for (const Json& r : requests_to("/v5/order/create")) {
            out.push_back(body_of(r));
        }
        return out;
    }
    double spot_eth() { return service->exchange_adapter().get_spot_base_qty("ETHUSDT"); }
    // Opens a linear position on the simulator without the runner.
    void open_linear(const std::string& side, double qty) {
        const auto answer =
            probe(service->exchange_adapter())._place_market("ETHUSDT", side, qty, false, "linear");
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(exchange::_answer_ret_code(*answer), 0) << answer->dump();
    }
};

TEST_F(CommandMarketTest, APayloadOpenKeepsItsMarketLeverageAndLevels) {
    // Spot: the order goes to the spot market and is followed by the software watch.
    const std::string spot = run_payload(Json{{"action", "open_long"},
                                              {"symbol", "ETHUSDT"},
                                              {"qty", 0.1},
                                              {"market_type", "spot"},
                                              {"stop_loss", 2900},
                                              {"take_profit", 3100}});
    EXPECT_EQ(ack_of(spot)["status"], "consumed");
    ASSERT_EQ(order_bodies().size(), 1u);
    EXPECT_EQ(order_bodies()[0]["category"], "spot");
    EXPECT_TRUE(requests_to("/v5/position/set-leverage").empty());
    ASSERT_TRUE(probe(service)._spot_track.tracked_position.has_value());
    const Json track = *probe(service)._spot_track.tracked_position;
    EXPECT_EQ(track["stop_loss_price"], 2900.0);
    EXPECT_EQ(track["take_profit_price"], 3100.0);
    EXPECT_TRUE(sim("GET", "/sim/positions")["positions"].empty());

    // Linear: the leverage asked for, and both levels as exchange stops.
    const std::string linear = run_payload(Json{{"action", "OPEN_SHORT"},
                                                {"symbol", "ETHUSDT"},
                                                {"size", 0.05},
                                                {"leverage", 7},
                                                {"stop_loss", 3150},
                                                {"take_profit", 2800}});
    EXPECT_EQ(ack_of(linear)["status"], "consumed");
    EXPECT_EQ(event(linear, "COMMAND_RECEIVED")["leverage"], 7);
    ASSERT_EQ(order_bodies().size(), 2u);
    EXPECT_EQ(order_bodies()[1]["category"], "linear");
    const auto leverage = requests_to("/v5/position/set-leverage");
    ASSERT_EQ(leverage.size(), 1u);
    EXPECT_EQ(body_of(leverage[0])["buyLeverage"], "7");
    const Json positions = sim("GET", "/sim/positions")["positions"];
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(std::stod(positions[0]["stopLoss"].get<std::string>()), 3150.0);
    EXPECT_EQ(std::stod(positions[0]["takeProfit"].get<std::string>()), 2800.0);
}

TEST_F(CommandMarketTest, APayloadCloseSellsFromTheMarketItNames) {
    set_wallet("ETH", 0.4);
    const std::string id =
        run_payload(Json{{"action", "close"}, {"symbol", "ETHUSDT"}, {"qty", 0.1}, {"market_type", "spot"}});
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    ASSERT_EQ(order_bodies().size(), 1u);
    EXPECT_EQ(order_bodies()[0]["category"], "spot");
    EXPECT_EQ(order_bodies()[0]["side"], "Sell");
    EXPECT_NEAR(spot_eth(), 0.3, 1e-9);
}

TEST_F(CommandMarketTest, ThePreflightFollowsTheCommandsMarketNotTheBots) {
    struct Case {
        const char* name;
        Json bot_config;  // null: no bot runs
        Json payload;
        bool placed;
        const char* category;  // of the order, when placed
    };
    // The command's reference is the spot price; the linear market trades 20 % higher, so only
    // the linear pre-flight refuses it.
    const auto open = [](const char* market) {
        return Json{{"action", "TRADE_OPEN"},
                    {"symbol", "ETHUSDT"},
                    {"qty", 0.1},
                    {"price", 3000},
                    {"market_type", market}};
    };
    const std::vector<Case> cases = {
        {"spot buy, no bot", nullptr, open("spot"), true, "spot"},
        {"spot buy, linear bot", Json{{"market_type", "linear"}}, open("spot"), true, "spot"},
        {"linear buy, spot bot", Json{{"market_type", "spot"}}, open("linear"), false, nullptr},
        {"linear buy, no bot", nullptr, open("linear"), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim("POST", "/sim/reset");
        set_spot_price("ETHUSDT", 3000.0);
        set_linear_book("ETHUSDT", 3600.0, 3600.0, 3599.5, 3600.5);
        set_wallet("USDT", 10000.0);
        probe(service)._spot_track.tracked_position.reset();
        if (c.bot_config.is_null()) {
            probe(service)._bot.config.reset();
        } else {
            probe(service)._bot.config = c.bot_config;
        }
        const std::string id = run_payload(c.payload);
        EXPECT_EQ(ack_of(id)["status"], c.placed ? "consumed" : "failed") << c.name;
        ASSERT_EQ(order_bodies().size(), c.placed ? 1u : 0u) << c.name;
        if (c.placed) {
            EXPECT_EQ(order_bodies()[0]["category"], c.category) << c.name;
        } else {
            const std::string detail = event(id, "ORDER_OPEN_FAILED")["detail"].get<std::string>();
            EXPECT_EQ(detail.rfind("reference_too_far_from_mark ", 0), 0u) << c.name << ": " << detail;
        }
    }
}

TEST_F(CommandMarketTest, ADecimalCommaIsReadAsThePoint) {
    open_linear("Buy", 1.0);
    struct Case {
        const char* name;
        bool text;  // a text command, else a payload
        std::string text_or_qty;
        double sold;  // by this command
        const char* sent;
    };
    const std::vector<Case> cases = {
        {"text close", true, "/trade close ETHUSDT 0,25", 0.25, "0.25"},
        {"text close of one side", true, "/trade close_long ETHUSDT 0,1", 0.1, "0.1"},
        {"payload close", false, "0,15", 0.15, "0.15"},
    };
    double size = 1.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            c.text
                ? run_text(c.text_or_qty)
                : run_payload(Json{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"qty", c.text_or_qty}});
        EXPECT_EQ(ack_of(id)["status"], "consumed") << c.name;
        const Json last = order_bodies().back();
        EXPECT_EQ(last["qty"], c.sent) << c.name;
        size -= c.sold;
        const Json positions = sim("GET", "/sim/positions")["positions"];
        ASSERT_EQ(positions.size(), 1u) << c.name << ": the position must stay open";
        EXPECT_NEAR(std::stod(positions[0]["size"].get<std::string>()), size, 1e-9) << c.name;
    }

    // An open, and its levels, with decimal commas.
    const std::string open = run_payload(Json{{"action", "OPEN_LONG"},
                                              {"symbol", "ETHUSDT"},
                                              {"qty", "0,05"},
                                              {"stop_loss", "2900,5"},
                                              {"take_profit", "3200,25"}});
    EXPECT_EQ(ack_of(open)["status"], "consumed");
    EXPECT_EQ(order_bodies().back()["qty"], "0.05");
    const Json positions = sim("GET", "/sim/positions")["positions"];
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(std::stod(positions[0]["stopLoss"].get<std::string>()), 2900.5);
    EXPECT_EQ(std::stod(positions[0]["takeProfit"].get<std::string>()), 3200.25);
    const std::string text_open = run_text("/trade open long ETHUSDT 0,02");
    EXPECT_EQ(ack_of(text_open)["status"], "consumed");
    EXPECT_EQ(order_bodies().back()["qty"], "0.02");
}

TEST_F(CommandMarketTest, ANumberThatCannotBeReadClosesNothing) {
    open_linear("Buy", 1.0);
    const size_t sent_before = requests_to("/v5/order/create").size();
    for (const char* text :
         {"/trade close ETHUSDT 1.000,5", "/trade close ETHUSDT 0,5,1", "/trade close ETHUSDT 0..5"}) {
        SCOPED_TRACE(text);
        const std::string id = run_text(text);
        EXPECT_EQ(ack_of(id)["status"], "failed") << text;
        EXPECT_EQ(ack_of(id)["error_message"], "Comando non riconosciuto") << text;
    }
    EXPECT_EQ(requests_to("/v5/order/create").size(), sent_before);
    // Words are still "all".
    const std::string all = run_text("/trade close ETHUSDT half");
    EXPECT_EQ(ack_of(all)["status"], "consumed");
    EXPECT_TRUE(sim("GET", "/sim/positions")["positions"].empty());
}

}  // namespace
}  // namespace zerva::runner::trade_test
