// Software take-profit / stop-loss of a spot long against the simulator's wallet and orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/checked.h"
#include "support/on_log_line.h"
#include "support/runner_probe.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

constexpr const char* OPEN_TS = "2026-01-01T00:00:00.000000Z";
constexpr const char* TS = "2026-01-01T00:10:00.000000Z";

using testing::OnLogLine;

class SpotTrackingTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_spot_price("ETHUSDT", 3000.0);
        set_wallet("USDT", 10000.0);
        set_wallet("ETH", 1.0);
    }
    void arm(double tp, double sl, double qty = 1.0) {
        probe(service)._start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, qty, sl, tp, OPEN_TS);
        probe(service)._position = PositionRecord{};
        probe(service)._position.open = true;
        probe(service)._position.side = "LONG";
        probe(service)._position.symbol = "ETHUSDT";
    }
    const std::optional<Json>& track() { return probe(service)._spot_track.tracked_position; }
    std::size_t sells() { return requests_to("/v5/order/create").size(); }
};

TEST_F(SpotTrackingTest, ArmingAlignsToAMuchSmallerWallet) {
    struct Case {
        double wallet;
        double tracked;
        bool aligned;
    };
    const std::vector<Case> cases = {{0.99, 1.0, false}, {0.97, 0.97, true}, {0.0, 1.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wallet);
        set_wallet("ETH", c.wallet);
        capture->reset();
        probe(service)._start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 1.0, 2900.0, 3100.0, OPEN_TS);
        ASSERT_TRUE(track().has_value());
        EXPECT_DOUBLE_EQ((*track())["qty"].get<double>(), c.tracked) << c.wallet;
        EXPECT_EQ(
            capture->contains("[SPOT MODE] TP/SL software qty aligned to wallet tracked=0.97 wallet=0.97"),
            c.aligned)
            << c.wallet;
        EXPECT_TRUE(capture->contains(
            "[SPOT TPSL] tracking armed symbol=ETHUSDT qty=" + std::string(c.aligned ? "0.97" : "1.0") +
            " entry=3000.0 tp=3100.0 sl=2900.0"))
            << c.wallet;
    }
}

TEST_F(SpotTrackingTest, LevelReachedDecidesTheCloseReason) {
    struct Case {
        const char* name;
        double tp, sl, price;
        const char* reason;  // null: nothing happens
        double exit;
    };
    const std::vector<Case> cases = {
        {"exactly take-profit", 3100, 2900, 3100, "take_profit", 3100},
        {"exactly stop-loss", 3100, 2900, 2900, "stop_loss", 2900},
        {"between the levels", 3100, 2900, 3000, nullptr, 0},
        {"reversed levels: take-profit tested first", 2900, 3100, 3000, "take_profit", 2900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_wallet("ETH", 1.0);
        arm(c.tp, c.sl);
        const std::size_t closes_before = all_events_of_type("ORDER_CLOSE").size();
        probe(service)._handle_spot_long_tpsl_software_poll(c.price, TS);
        const auto closes = all_events_of_type("ORDER_CLOSE");
        if (c.reason == nullptr) {
            EXPECT_EQ(closes.size(), closes_before) << c.name;
            EXPECT_TRUE(track().has_value()) << c.name;
            EXPECT_FALSE(track()->contains("_sw_tpsl_armed")) << c.name;
            continue;
        }
        ASSERT_EQ(closes.size(), closes_before + 1) << c.name;
        const Json payload = testing::last_of(closes)["payload"];
        EXPECT_EQ(payload["close_reason"], c.reason) << c.name;
        EXPECT_EQ(payload["exit_price"], c.exit) << c.name;
        EXPECT_NEAR(payload["realized_pnl"].get<double>(), (c.exit - 3000.0) * 1.0, 1e-9) << c.name;
        EXPECT_FALSE(track().has_value()) << c.name;
        EXPECT_FALSE(probe(service)._position.open) << c.name;
    }
}

TEST_F(SpotTrackingTest, FailedSalesKeepTheLatchedTrackUntilOneSucceeds) {
    arm(3100.0, 2900.0);
    fault("/v5/order/create", 2, Json{{"retCode", 170131}, {"retMsg", "Insufficient balance."}});

    probe(service)._handle_spot_long_tpsl_software_poll(3150.0, TS);
    probe(service)._handle_spot_long_tpsl_software_poll(3160.0, TS);
    EXPECT_EQ(capture->matching("[SPOT TPSL] TAKE PROFIT triggered symbol=ETHUSDT").size(), 1u);
    EXPECT_EQ(
        capture->matching("[SPOT TPSL] close failed symbol=ETHUSDT reason=tp error=Insufficient balance.")
            .size(),
        2u);
    ASSERT_TRUE(track().has_value());
    EXPECT_EQ((*track())["_sw_tpsl_armed"], "tp");
    EXPECT_TRUE(all_events_of_type("ORDER_CLOSE").empty());
    EXPECT_TRUE(probe(service)._position.open);

    // Back between the levels: the latch goes, and the next crossing announces itself again.
    probe(service)._handle_spot_long_tpsl_software_poll(3000.0, TS);
    EXPECT_FALSE(track()->contains("_sw_tpsl_armed"));
    probe(service)._handle_spot_long_tpsl_software_poll(3120.0, TS);
    EXPECT_EQ(capture->matching("[SPOT TPSL] TAKE PROFIT triggered symbol=ETHUSDT").size(), 2u);
    const auto closes = all_events_of_type("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["payload"]["exit_price"], 3100.0);
    EXPECT_FALSE(track().has_value());
}

TEST_F(SpotTrackingTest, EmptyWalletEndsTheTrackWithoutAClose) {
    arm(3100.0, 2900.0);
    set_wallet("ETH", 1e-08);
    probe(service)._handle_spot_long_tpsl_software_poll(3200.0, TS);
    EXPECT_FALSE(track().has_value());
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_FALSE(probe(service)._position.symbol.has_value());
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=no_holding"));
    EXPECT_TRUE(all_events_of_type("ORDER_CLOSE").empty());
    EXPECT_EQ(sells(), 0u);
}

TEST_F(SpotTrackingTest, AWalletThatCannotBeReadIsNoEmptyWallet) {
    struct Case {
        const char* name;
        Json fault;
    };
    const std::vector<Case> cases = {
        {"refused by the exchange", Json{{"retCode", 10016}, {"retMsg", "Server error"}}},
        {"HTTP 503", Json{{"http_status", 503}}},
        {"not JSON", Json{{"garbage", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_wallet("ETH", 1.0);
        arm(3100.0, 2900.0);
        capture->reset();
        fault("/v5/account/wallet-balance", 1, c.fault);
        probe(service)._handle_spot_long_tpsl_software_poll(3000.0, TS);
        ASSERT_TRUE(track().has_value()) << c.name;
        EXPECT_FALSE(capture->contains("reason=no_holding")) << c.name;
        EXPECT_TRUE(probe(service)._position.open) << c.name;

        // The wallet answers again: the next reading past the level sells the holding.
        const std::size_t closes_before = all_events_of_type("ORDER_CLOSE").size();
        probe(service)._handle_spot_long_tpsl_software_poll(3150.0, TS);
        const auto closes = all_events_of_type("ORDER_CLOSE");
        ASSERT_EQ(closes.size(), closes_before + 1) << c.name;
        EXPECT_EQ(testing::last_of(closes)["payload"]["close_reason"], "take_profit") << c.name;
        EXPECT_EQ(testing::last_of(closes)["payload"]["wallet_base_qty_after_close"], 0.0) << c.name;
        EXPECT_FALSE(track().has_value()) << c.name;
    }
}

TEST_F(SpotTrackingTest, FailedReadAfterTheSaleLeavesTheWalletOutOfTheClose) {
    arm(3100.0, 2900.0);
    // The sell-out is done once it logs its completion; the poll's own reading comes next.
    auto trigger =
        std::make_shared<OnLogLine>("[SPOT MODE] spot SELL completed, remaining base_qty=", [this] {
            fault("/v5/account/wallet-balance", 1, Json{{"retCode", 10016}, {"retMsg", "Server error"}});
        });
    common::shared_sinks()->add_sink(trigger);
    probe(service)._handle_spot_long_tpsl_software_poll(3150.0, TS);
    common::shared_sinks()->remove_sink(trigger);

    const auto closes = all_events_of_type("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_FALSE(closes[0]["payload"].contains("wallet_base_qty_after_close"));
    EXPECT_TRUE(capture->contains(
        "[SPOT MODE] post software TP/SL wallet read err=Bybit API error: Server error (code: 10016)"));
    EXPECT_TRUE(capture->contains("remaining_base_qty=None"));
    EXPECT_FALSE(track().has_value());
}

// Every road to the sell-out: a refused wallet read right after the exchange accepted the sale.
TEST_F(SpotTrackingTest, ASaleAcceptedBeforeAFailedWalletReadIsReportedAsDone) {
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> act;  // the command's id; none for the watch
    };
    const auto command = [this](const Json& payload) {
        return [this, payload] { return std::optional<std::string>(run_payload(payload)); };
    };
    const Json spot_close{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"market_type", "spot"}};
    Json part_close = spot_close;
    part_close["qty"] = 0.4;
    const std::vector<Case> cases = {
        {"take-profit watch",
         [this] {
             probe(service)._handle_spot_long_tpsl_software_poll(3150.0, TS);
             return std::optional<std::string>();
         }},
        {"close of everything", command(spot_close)},
        {"close of a part", command(part_close)},
        {"open command's sell",
         command(Json{
             {"action", "TRADE_OPEN_SHORT"}, {"symbol", "ETHUSDT"}, {"qty", 1.0}, {"market_type", "spot"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_wallet("ETH", 1.0);
        arm(3100.0, 2900.0);
        capture->reset();
        const std::size_t sells_before = sells();
        const std::size_t closes_before = all_events_of_type("ORDER_CLOSE").size();
        auto trigger = std::make_shared<OnLogLine>("[SPOT MODE] spot SELL response:", [this] {
            fault("/v5/account/wallet-balance", 1, Json{{"retCode", 10016}, {"retMsg", "Server error"}});
        });
        common::shared_sinks()->add_sink(trigger);
        const auto id = c.act();
        common::shared_sinks()->remove_sink(trigger);

        EXPECT_EQ(sells(), sells_before + 1) << c.name << ": one sale, no retry on an unread rest";
        EXPECT_TRUE(capture->contains(
            "[SPOT MODE] spot SELL accepted, remaining base_qty unknown symbol=ETHUSDT err=Bybit API error: "
            "Server error (code: 10016)"))
            << c.name;
        const auto closes = all_events_of_type("ORDER_CLOSE");
        if (!id) {
            EXPECT_FALSE(capture->contains("[SPOT TPSL] close failed")) << c.name;
            EXPECT_FALSE(track().has_value()) << c.name;
            EXPECT_EQ(closes.size(), closes_before + 1) << c.name;
            if (closes.size() == closes_before + 1) {
                EXPECT_EQ(closes.back()["payload"]["close_reason"], "take_profit") << c.name;
                EXPECT_EQ(closes.back()["payload"]["qty"], 1.0) << c.name;
            }
            continue;
        }
        EXPECT_EQ(ack_of(*id)["status"], "consumed") << c.name;
        const auto types = types_of(*id);
        EXPECT_NE(std::find(types.begin(), types.end(), "COMMAND_EXECUTED"), types.end()) << c.name;
        EXPECT_EQ(std::find(types.begin(), types.end(), "COMMAND_FAILED"), types.end()) << c.name;
        EXPECT_EQ(closes.size(), closes_before) << c.name << ": a command writes no ORDER_CLOSE";
    }
}

TEST_F(SpotTrackingTest, ArmingKeepsTheGivenQuantityWhenTheWalletCannotBeRead) {
    set_wallet("ETH", 0.5);
    fault("/v5/account/wallet-balance", 1, Json{{"retCode", 10016}, {"retMsg", "Server error"}});
    probe(service)._start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 1.0, 2900.0, 3100.0, OPEN_TS);
    ASSERT_TRUE(track().has_value());
    EXPECT_DOUBLE_EQ((*track())["qty"].get<double>(), 1.0);
    EXPECT_TRUE(
        capture->contains("[SPOT MODE] TP/SL software wallet qty read failed symbol=ETHUSDT "
                          "err=Bybit API error: Server error (code: 10016)"));
}

TEST_F(SpotTrackingTest, ClearingIsPerSymbolAndTracksNeedSoftwareModeAndReadableValues) {
    arm(3100.0, 2900.0);
    probe(service)._clear_spot_tpsl_tracking(std::string("BTCUSDT"), "sell_signal");
    EXPECT_TRUE(track().has_value());
    EXPECT_TRUE(probe(service)._position.open);

    // Another mode, or an unreadable level: the poll does nothing and the track stays.
    (*probe(service)._spot_track.tracked_position)["mode"] = "exchange";
    probe(service)._handle_spot_long_tpsl_software_poll(3200.0, TS);
    (*probe(service)._spot_track.tracked_position)["mode"] = "software";
    (*probe(service)._spot_track.tracked_position)["take_profit_price"] = "n/a";
    probe(service)._handle_spot_long_tpsl_software_poll(3200.0, TS);
    EXPECT_TRUE(track().has_value());
    EXPECT_EQ(sells(), 0u);
    EXPECT_FALSE(capture->contains("[SPOT TPSL] monitoring"));

    probe(service)._clear_spot_tpsl_tracking(std::string("ethusdt"), "sell_signal");
    EXPECT_FALSE(track().has_value());
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=sell_signal"));
}

}  // namespace
}  // namespace zerva::runner::trade_test
