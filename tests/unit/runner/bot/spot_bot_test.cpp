// The bot on the spot market: a BUY buys and arms the software tracking, a SELL sells the held
// coin as the close of the spot long; and the tracking of a manual spot buy while no bot runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runner_probe.h"
#include "unit/runner/bot/bot_fixture.h"

namespace zerva::runner::bot_test {
namespace {

class SpotBotTest : public BotStackTest {
  protected:
    void SetUp() override {
        BotStackTest::SetUp();
        set_wallet("USDT", 1000);
        set_wallet("ETH", 0);
    }
    void next_candle() { probe(service)._bot.last_processed_candle_ts.reset(); }
    double eth() { return service->exchange_adapter().get_spot_base_qty("ETHUSDT"); }
    const Json& track() { return *probe(service)._spot_track.tracked_position; }
    std::size_t count_matching(const std::string& needle) { return capture->matching(needle).size(); }
    // A manual spot buy with levels arms the tracking.
    std::string manual_spot_buy() {
        return run_payload(Json{{"action", "trade_open_long"},
                                {"symbol", "ETHUSDT"},
                                {"qty", 0.01},
                                {"market_type", "spot"},
                                {"stop_loss", 1900},
                                {"take_profit", 2100}});
    }
};

TEST_F(SpotBotTest, BuySignalBuysAndArmsTrackingThenSellSignalSellsTheWholeHolding) {
    start_bot(rsi_config({{"market_type", "spot"}}));
    set_path("ETHUSDT", "spot", run_to(2000, 5));
    probe(service)._do_bot_tick();

    const auto opens = bot_events("ORDER_OPEN");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["side"], "LONG");
    EXPECT_EQ(opens[0]["qty"], 0.01);  // 1000 x 2 % / 2000, leverage ignored on spot
    EXPECT_DOUBLE_EQ(eth(), 0.01);
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    EXPECT_EQ(track()["symbol"], "ETHUSDT");
    EXPECT_EQ(track()["mode"], "software");
    const double entry = opens[0]["entry_price"];
    EXPECT_DOUBLE_EQ(track()["take_profit_price"].get<double>(), entry * 1.03);
    EXPECT_DOUBLE_EQ(track()["stop_loss_price"].get<double>(), entry * 0.98);
    EXPECT_TRUE(probe(service)._position.open);
    EXPECT_TRUE(capture->contains("[SPOT MODE] BUY allowed: no base asset held"));
    EXPECT_TRUE(capture->contains("[SET_TPSL] skipped symbol=ETHUSDT reason=non-futures market_type"));

    // Another BUY while tracked is skipped.
    next_candle();
    probe(service)._do_bot_tick();
    auto skipped = bot_events("ORDER_SKIPPED");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], (Json{{"reason", "spot_position_already_tracked"},
                                {"symbol", "ETHUSDT"},
                                {"side", "BUY"},
                                {"market_type", "spot"}}));

    set_wallet("ETH", 0.013);  // more than the bot bought: the sale takes the whole holding
    next_candle();
    set_path("ETHUSDT", "spot", run_to(2100, -5));
    probe(service)._do_bot_tick();
    const auto closes = bot_events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    const Json& c = closes[0];
    EXPECT_EQ(c["close_reason"], "signal_sell");
    EXPECT_EQ(c["side"], "LONG");
    EXPECT_EQ(c["entry_price"], entry);
    EXPECT_EQ(c["qty"], 0.01);  // the recorded long's quantity
    const double exit = c["exit_price"];
    EXPECT_NEAR(exit, 2100.0, 0.5);
    EXPECT_DOUBLE_EQ(c["realized_pnl"].get<double>(), (exit - entry) * 0.01);
    EXPECT_EQ(c["market_type"], "spot");
    EXPECT_EQ(c["wallet_base_qty_after"], 0.0);
    EXPECT_NEAR(eth(), 0.0, 1e-9);
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_TRUE(capture->contains("[SPOT MODE] SELL sizing: full spendable base qty=0.013"));
}

TEST_F(SpotBotTest, SellWhoseHoldingCannotBeReadSellsNothingAndKeepsTheLong) {
    start_bot(rsi_config({{"market_type", "spot"}}));
    set_path("ETHUSDT", "spot", run_to(2000, 5));
    probe(service)._do_bot_tick();
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    set_wallet("ETH", 0.013);

    // The gate's balance read and the sizing's wallet read pass; the holding read is refused. A
    // risk-sized part sold as "the whole holding" would clear the track over what is left.
    next_candle();
    set_path("ETHUSDT", "spot", run_to(2100, -5));
    fault("/v5/account/wallet-balance", 1,
          Json{{"after", 2}, {"retCode", 10016}, {"retMsg", "Server error"}});
    probe(service)._do_bot_tick();
    EXPECT_TRUE(bot_events("ORDER_CLOSE").empty());
    EXPECT_DOUBLE_EQ(eth(), 0.013);
    EXPECT_TRUE(probe(service)._spot_track.tracked_position);
    EXPECT_TRUE(probe(service)._position.open);
    EXPECT_TRUE(capture->contains("[BOT_TICK] Errore scrittura SIGNAL/auto-trade: "));

    next_candle();  // the next signal sells the whole holding
    probe(service)._do_bot_tick();
    ASSERT_EQ(bot_events("ORDER_CLOSE").size(), 1u);
    EXPECT_NEAR(eth(), 0.0, 1e-9);
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
}

TEST_F(SpotBotTest, SellWithoutARecordedLongAndTheBalanceGates) {
    start_bot(rsi_config({{"market_type", "spot"}}));
    set_path("ETHUSDT", "spot", run_to(2100, -5));
    probe(service)._do_bot_tick();  // nothing held: skipped
    auto skipped = bot_events("ORDER_SKIPPED");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["reason"], "spot_sell_no_asset");
    EXPECT_EQ(skipped[0]["base_qty"], 0.0);

    set_wallet("ETH", 0.5);
    next_candle();
    probe(service)._do_bot_tick();
    const auto closes = bot_events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0]["entry_price"].is_null());
    EXPECT_TRUE(closes[0]["realized_pnl"].is_null());
    EXPECT_EQ(closes[0]["qty"], 0.5);

    // A BUY while the coin is held is skipped with the balance.
    set_wallet("ETH", 0.2);
    next_candle();
    set_path("ETHUSDT", "spot", run_to(2000, 5));
    probe(service)._do_bot_tick();
    skipped = bot_events("ORDER_SKIPPED");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[1]["reason"], "spot_buy_already_holding");
    EXPECT_EQ(skipped[1]["base_qty"], 0.2);
}

TEST_F(SpotBotTest, RunningSpotBotPingHandsThePriceToTheSoftwarePoll) {
    start_bot(rsi_config({{"market_type", "spot"}}));
    set_path("ETHUSDT", "spot", run_to(2000, 5));
    probe(service)._do_bot_tick();
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    const double tp = track()["take_profit_price"];
    set_spot_price("ETHUSDT", tp + 1.0);
    probe(service)._run_periodic_bot_jobs(clock->monotonic_now());
    EXPECT_EQ(bot_events("PRICE_PING").size(), 1u);
    const auto closes = bot_events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["close_reason"], "take_profit");
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
    EXPECT_FALSE(probe(service)._bot.last_spot_watch_ts);
}

TEST_F(SpotBotTest, ManualSpotTrackIsWatchedEveryTenSecondsWithoutABot) {
    set_spot_price("ETHUSDT", 2000);
    manual_spot_buy();
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    ASSERT_FALSE(probe(service)._bot.running);

    const double t0 = clock->monotonic_now();
    const std::string monitoring = "[SPOT TPSL] monitoring symbol=ETHUSDT";
    probe(service)._run_periodic_bot_jobs(t0);
    EXPECT_EQ(count_matching(monitoring), 1u);
    probe(service)._run_periodic_bot_jobs(t0 + 9.9);
    EXPECT_EQ(count_matching(monitoring), 1u);  // not due yet

    set_spot_price("ETHUSDT", 2100);
    probe(service)._run_periodic_bot_jobs(t0 + 10.0);
    const auto closes = bot_events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["close_reason"], "take_profit");
    EXPECT_EQ(closes[0]["exit_price"], 2100.0);
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
    EXPECT_NEAR(eth(), 0.0, 1e-9);
    EXPECT_TRUE(bot_events("PRICE_PING").empty());  // the ping stays the running bot's

    // Nothing tracked: the watch asks nothing of the exchange.
    const auto asked = requests_to("/v5/market/tickers").size();
    probe(service)._run_periodic_bot_jobs(t0 + 30.0);
    EXPECT_EQ(requests_to("/v5/market/tickers").size(), asked);
}

// A linear bot's price ping never looks at a spot track: the watch must go on beside it.
TEST_F(SpotBotTest, ManualSpotTrackIsWatchedBesideALinearBot) {
    set_spot_price("ETHUSDT", 2000);
    manual_spot_buy();
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    start_bot(rsi_config());
    ASSERT_EQ(probe(service)._bybit_bridge_market_type(), "linear");

    set_spot_price("ETHUSDT", 2100);
    probe(service)._run_periodic_bot_jobs(clock->monotonic_now());
    EXPECT_EQ(bot_events("PRICE_PING").size(), 1u);
    const auto closes = bot_events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["close_reason"], "take_profit");
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
    EXPECT_NEAR(eth(), 0.0, 1e-9);
}

TEST_F(SpotBotTest, HoldingSoldElsewhereNoLongerLocksTheNextSpotBuy) {
    set_spot_price("ETHUSDT", 2000);
    manual_spot_buy();
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    set_wallet("ETH", 0);  // sold outside the runner
    probe(service)._run_periodic_bot_jobs(clock->monotonic_now());
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=no_holding"));

    const std::string again = manual_spot_buy();
    EXPECT_EQ(ack_of(again)["status"], "consumed");
    EXPECT_TRUE(event(again, "COMMAND_EXECUTED").is_object());
}

}  // namespace
}  // namespace zerva::runner::bot_test
