// Software take-profit / stop-loss of a spot long against the simulator's wallet and orders.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

constexpr const char* OPENED = "2026-01-01T00:00:00.000000Z";
constexpr const char* TS = "2026-01-01T00:10:00.000000Z";

class SpotTrackingTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_spot_price("ETHUSDT", 3000.0);
        set_wallet("USDT", 10000.0);
        set_wallet("ETH", 1.0);
    }
    void arm(double tp, double sl, double qty = 1.0) {
        service->_start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, qty, sl, tp, OPENED);
        service->_position = PositionRecord{};
        service->_position._position_open = true;
        service->_position._position_side = "LONG";
        service->_position._position_symbol = "ETHUSDT";
    }
    const std::optional<Json>& track() { return service->_spot_track._spot_tracked_position; }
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
        set_wallet("ETH", c.wallet);
        capture->reset();
        service->_start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 1.0, 2900.0, 3100.0, OPENED);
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
        set_wallet("ETH", 1.0);
        arm(c.tp, c.sl);
        const std::size_t closes_before = all_events_of_type("ORDER_CLOSE").size();
        service->_handle_spot_long_tpsl_software_poll(c.price, TS);
        const auto closes = all_events_of_type("ORDER_CLOSE");
        if (c.reason == nullptr) {
            EXPECT_EQ(closes.size(), closes_before) << c.name;
            EXPECT_TRUE(track().has_value()) << c.name;
            EXPECT_FALSE(track()->contains("_sw_tpsl_armed")) << c.name;
            continue;
        }
        ASSERT_EQ(closes.size(), closes_before + 1) << c.name;
        const Json payload = closes.back()["payload"];
        EXPECT_EQ(payload["close_reason"], c.reason) << c.name;
        EXPECT_EQ(payload["exit_price"], c.exit) << c.name;
        EXPECT_NEAR(payload["realized_pnl"].get<double>(), (c.exit - 3000.0) * 1.0, 1e-9) << c.name;
        EXPECT_FALSE(track().has_value()) << c.name;
        EXPECT_FALSE(service->_position._position_open) << c.name;
    }
}

TEST_F(SpotTrackingTest, FailedSalesKeepTheLatchedTrackUntilOneSucceeds) {
    arm(3100.0, 2900.0);
    fault("/v5/order/create", 2, Json{{"retCode", 170131}, {"retMsg", "Insufficient balance."}});

    service->_handle_spot_long_tpsl_software_poll(3150.0, TS);
    service->_handle_spot_long_tpsl_software_poll(3160.0, TS);
    EXPECT_EQ(capture->matching("[SPOT TPSL] TAKE PROFIT triggered symbol=ETHUSDT").size(), 1u);
    EXPECT_EQ(
        capture->matching("[SPOT TPSL] close failed symbol=ETHUSDT reason=tp error=Insufficient balance.")
            .size(),
        2u);
    ASSERT_TRUE(track().has_value());
    EXPECT_EQ((*track())["_sw_tpsl_armed"], "tp");
    EXPECT_TRUE(all_events_of_type("ORDER_CLOSE").empty());
    EXPECT_TRUE(service->_position._position_open);

    // Back between the levels: the latch goes, and the next crossing announces itself again.
    service->_handle_spot_long_tpsl_software_poll(3000.0, TS);
    EXPECT_FALSE(track()->contains("_sw_tpsl_armed"));
    service->_handle_spot_long_tpsl_software_poll(3120.0, TS);
    EXPECT_EQ(capture->matching("[SPOT TPSL] TAKE PROFIT triggered symbol=ETHUSDT").size(), 2u);
    const auto closes = all_events_of_type("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["payload"]["exit_price"], 3100.0);
    EXPECT_FALSE(track().has_value());
}

TEST_F(SpotTrackingTest, EmptyWalletEndsTheTrackWithoutAClose) {
    arm(3100.0, 2900.0);
    set_wallet("ETH", 1e-08);
    service->_handle_spot_long_tpsl_software_poll(3200.0, TS);
    EXPECT_FALSE(track().has_value());
    EXPECT_FALSE(service->_position._position_open);
    EXPECT_FALSE(service->_position._position_symbol.has_value());
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=no_holding"));
    EXPECT_TRUE(all_events_of_type("ORDER_CLOSE").empty());
    EXPECT_EQ(sells(), 0u);
}

TEST_F(SpotTrackingTest, ClearingIsPerSymbolAndTracksNeedSoftwareModeAndReadableValues) {
    arm(3100.0, 2900.0);
    service->_clear_spot_tpsl_tracking(std::string("BTCUSDT"), "sell_signal");
    EXPECT_TRUE(track().has_value());
    EXPECT_TRUE(service->_position._position_open);

    // Another mode, or an unreadable level: the poll does nothing and the track stays.
    (*service->_spot_track._spot_tracked_position)["mode"] = "exchange";
    service->_handle_spot_long_tpsl_software_poll(3200.0, TS);
    (*service->_spot_track._spot_tracked_position)["mode"] = "software";
    (*service->_spot_track._spot_tracked_position)["take_profit_price"] = "n/a";
    service->_handle_spot_long_tpsl_software_poll(3200.0, TS);
    EXPECT_TRUE(track().has_value());
    EXPECT_EQ(sells(), 0u);
    EXPECT_FALSE(capture->contains("[SPOT TPSL] monitoring"));

    service->_clear_spot_tpsl_tracking(std::string("ethusdt"), "sell_signal");
    EXPECT_FALSE(track().has_value());
    EXPECT_FALSE(service->_position._position_open);
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=sell_signal"));
}

}  // namespace
}  // namespace zerva::runner::trade_test
