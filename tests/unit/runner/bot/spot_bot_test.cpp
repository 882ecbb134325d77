// The bot on the spot market: a BUY buys and arms the software tracking, a SELL sells the held
// coin as the close of the spot long; and the tracking of a manual spot buy while no bot runs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/on_log_line.h"
#include "support/runner_probe.h"
#include "unit/runner/bot/bot_fixture.h"

namespace zerva::runner::bot_test {
namespace {

// Follows a spot holding from purchase to sale when the stop-loss and take-profit are kept by the
// runner's software track. A buy, by bot signal or manual payload, fills the position record and
// arms the track; a sell signal or a poll that finds a level reached sells the coin and clears
// both. With a spot bot running the price ping feeds that poll, otherwise a separate ten-second
// watch does. Tests call the tick or the periodic jobs directly and pass in the time, so nothing
// here waits.
class SpotBotTest : public BotStackTest {
  protected:
    void SetUp() override {
        BotStackTest::SetUp();
        set_wallet("USDT", 1000);
        // Starts without the coin, because a held balance makes the bot skip a BUY.
        set_wallet("ETH", 0);
    }
    // Forgets the last judged candle so that the next tick evaluates the current path as new,
    // without moving the clock.
    void next_candle() { probe(service)._bot.last_processed_candle_ts.reset(); }
    double eth() { return service->exchange_adapter().get_spot_base_qty("ETHUSDT"); }
    // Dereferences the optional, so call it only while a track is armed; the reference points into
    // the service and must not be kept past a close.
    const Json& track() { return *probe(service)._spot_track.tracked_position; }
    std::size_t count_matching(const std::string& needle) { return capture->matching(needle).size(); }
    // A manual spot buy with levels arms the tracking.
    std::string manual_spot_buy() {
        // The levels lie 100 either side of the 2000 that the tests set beforehand, so the buy
        // itself triggers neither.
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
    // In these tests the path with step 5 makes the tick signal a BUY, and the one with step -5 a
    // SELL.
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
    // Taken from the event and not assumed to be 2000, because the levels are derived from the
    // actual fill.
    const double entry = opens[0]["entry_price"];
    // Levels are 3 % above and 2 % below the entry: an entry of 2000 would give 2060 and 1960.
    EXPECT_DOUBLE_EQ(track()["take_profit_price"].get<double>(), entry * 1.03);
    EXPECT_DOUBLE_EQ(track()["stop_loss_price"].get<double>(), entry * 0.98);
    EXPECT_TRUE(probe(service)._position.open);
    EXPECT_TRUE(capture->contains("[SPOT MODE] BUY allowed: no base asset held"));
    EXPECT_TRUE(capture->contains("[SET_TPSL] skipped symbol=ETHUSDT reason=non-futures market_type"));

    // Another BUY while tracked is skipped.
    next_candle();
    // The signal is still a BUY, so the armed track alone stops a second purchase.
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
    // Two quantities are in play: 0.013 is sold and leaves the wallet empty, but the event reports
    // the 0.01 that has a known entry price.
    EXPECT_EQ(c["qty"], 0.01);  // the recorded long's quantity
    const double exit = c["exit_price"];
    // A tolerance, since the fill may lie slightly off the last price of the path.
    EXPECT_NEAR(exit, 2100.0, 0.5);
    // Profit covers the recorded 0.01 and not the 0.013 sold, as the extra coin has no entry: from
    // 2000 to 2100 it would be 1.0.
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
    // With no recorded long there is no entry, so entry and profit are null; a zero would read as
    // a trade that broke even.
    EXPECT_TRUE(closes[0]["entry_price"].is_null());
    EXPECT_TRUE(closes[0]["realized_pnl"].is_null());
    // Without a record the event falls back to the quantity sold, here the whole holding.
    EXPECT_EQ(closes[0]["qty"], 0.5);

    // A BUY while the coin is held is skipped with the balance.
    set_wallet("ETH", 0.2);
    next_candle();
    set_path("ETHUSDT", "spot", run_to(2000, 5));
    probe(service)._do_bot_tick();
    skipped = bot_events("ORDER_SKIPPED");
    // The list still holds the skipped SELL from the first tick, so the new entry is at index 1.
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
    // Just past the level, so the next poll has to sell.
    set_spot_price("ETHUSDT", tp + 1.0);
    probe(service)._run_periodic_bot_jobs(clock->monotonic_now());
    EXPECT_EQ(bot_events("PRICE_PING").size(), 1u);
    const auto closes = bot_events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    // The software poll names its reason take_profit, while the ping's own watch over a linear
    // record says tp_hit; the wording tells which of them closed.
    EXPECT_EQ(closes[0]["close_reason"], "take_profit");
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
    // Still unset, so the separate spot watch did not run: while a spot bot is running its ping
    // does that work, and the track is not polled twice.
    EXPECT_FALSE(probe(service)._bot.last_spot_watch_ts);
}

TEST_F(SpotBotTest, ManualSpotTrackIsWatchedEveryTenSecondsWithoutABot) {
    set_spot_price("ETHUSDT", 2000);
    manual_spot_buy();
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    ASSERT_FALSE(probe(service)._bot.running);

    // All later calls are given as offsets from this one start, which makes the ten-second limit
    // exact.
    const double t0 = clock->monotonic_now();
    const std::string monitoring = "[SPOT TPSL] monitoring symbol=ETHUSDT";
    probe(service)._run_periodic_bot_jobs(t0);
    EXPECT_EQ(count_matching(monitoring), 1u);
    // The first call polled at once and started the interval, so 9.9 seconds later nothing is due.
    probe(service)._run_periodic_bot_jobs(t0 + 9.9);
    EXPECT_EQ(count_matching(monitoring), 1u);  // not due yet

    // Changed after the first poll and equal to the take-profit, so the poll at ten seconds must
    // sell and must count equality as a hit.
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
    // Thirty seconds is well past the interval, so the missing request is due to the cleared track
    // and not to the timing.
    probe(service)._run_periodic_bot_jobs(t0 + 30.0);
    EXPECT_EQ(requests_to("/v5/market/tickers").size(), asked);
}

// A linear bot's price ping never looks at a spot track: the watch must go on beside it.
TEST_F(SpotBotTest, ManualSpotTrackIsWatchedBesideALinearBot) {
    set_spot_price("ETHUSDT", 2000);
    manual_spot_buy();
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    start_bot(rsi_config());
    // Guards the premise: if the bot counted as spot, its own ping would poll the track and the
    // test would prove nothing about the watch.
    ASSERT_EQ(probe(service)._bybit_bridge_market_type(), "linear");

    set_spot_price("ETHUSDT", 2100);
    // A single call has to do both jobs, the linear ping and the spot watch.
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
    // The price is still 2000, between the levels, so the empty wallet is the one reason to drop
    // the track.
    probe(service)._run_periodic_bot_jobs(clock->monotonic_now());
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=no_holding"));

    // An armed track blocks further spot buys, so a stale one would lock the symbol. The returned
    // id is used to find this second command's own acknowledgement and event.
    const std::string again = manual_spot_buy();
    EXPECT_EQ(ack_of(again)["status"], "consumed");
    EXPECT_TRUE(event(again, "COMMAND_EXECUTED").is_object());
}

// The coin held, and the wallet read of the gate (or the one after a sale) refused or failed.
TEST_F(SpotBotTest, AWalletThatCannotBeReadIsNoEmptyWalletForTheBot) {
    start_bot(rsi_config({{"market_type", "spot"}}));
    const Json refused{{"retCode", 10016}, {"retMsg", "Server error"}};
    struct Case {
        const char* name;
        const char* signal;
        Json fault;
        bool at_gate;  // else right after the sale, before the bot's own reading
    };
    const std::vector<Case> cases = {
        {"BUY, gate read refused", "BUY", refused, true},
        {"BUY, gate read HTTP 503", "BUY", Json{{"http_status", 503}}, true},
        {"SELL, gate read refused", "SELL", refused, true},
        {"SELL, reading after the sale refused", "SELL", refused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_wallet("ETH", 0.5);
        next_candle();
        set_path("ETHUSDT", "spot", std::string(c.signal) == "BUY" ? run_to(2000, 5) : run_to(2100, -5));
        capture->reset();
        const std::size_t orders = requests_to("/v5/order/create").size();
        const std::size_t skips = bot_events("ORDER_SKIPPED").size();
        const std::size_t closes = bot_events("ORDER_CLOSE").size();
        Json body = c.fault;
        body["path"] = "/v5/account/wallet-balance";
        auto trigger = std::make_shared<testing::OnLogLine>(
            "[SPOT MODE] spot SELL completed, remaining base_qty=", [&] { sim("POST", "/sim/fault", body); });
        if (c.at_gate) {
            sim("POST", "/sim/fault", body);
        } else {
            common::shared_sinks()->add_sink(trigger);
        }
        probe(service)._do_bot_tick();
        common::shared_sinks()->remove_sink(trigger);

        if (!c.at_gate) {
            const auto after = bot_events("ORDER_CLOSE");
            EXPECT_EQ(after.size(), closes + 1) << c.name;
            if (after.size() == closes + 1) {
                EXPECT_EQ(after.back()["close_reason"], "signal_sell") << c.name;
                EXPECT_TRUE(after.back()["wallet_base_qty_after"].is_null())
                    << c.name << ": " << after.back();
            }
            EXPECT_TRUE(capture->contains("[SPOT MODE] spot SELL completed, remaining base_qty=None"))
                << c.name;
            continue;
        }
        EXPECT_EQ(requests_to("/v5/order/create").size(), orders) << c.name << ": no order";
        EXPECT_EQ(bot_events("ORDER_CLOSE").size(), closes) << c.name;
        EXPECT_TRUE(capture->contains("[SPOT MODE] balance read failed symbol=ETHUSDT base=ETH err="))
            << c.name;
        const auto skipped = bot_events("ORDER_SKIPPED");
        EXPECT_EQ(skipped.size(), skips + 1) << c.name;
        if (skipped.size() == skips + 1) {
            EXPECT_EQ(skipped.back(), (Json{{"reason", "spot_balance_unreadable"},
                                            {"symbol", "ETHUSDT"},
                                            {"side", c.signal},
                                            {"market_type", "spot"}}))
                << c.name;
        }
        EXPECT_DOUBLE_EQ(eth(), 0.5) << c.name;
    }
}

// ETHUSDT spot publishes no minimum quantity, so its residual threshold is the 1e-06 fallback; a
// holding of 5e-07 is above the 1e-08 "empty" mark and below any order's minimum value.
TEST_F(SpotBotTest, DustBelowTheResidualThresholdIsNoHolding) {
    constexpr double DUST = 5e-07;
    set_spot_price("ETHUSDT", 2000);
    enum class Road { watch, watch_dust_at_sale, bot_buy, bot_sell, command_buy };
    struct Case {
        const char* name;
        Road road;
        const char* skip;    // ORDER_SKIPPED reason; null: none
        std::size_t orders;  // order/create requests
    };
    const std::vector<Case> cases = {
        {"watch reading dust", Road::watch, nullptr, 0},
        {"watch whose sell-out finds dust", Road::watch_dust_at_sale, nullptr, 0},
        {"bot BUY beside dust", Road::bot_buy, nullptr, 1},
        {"bot SELL of dust", Road::bot_sell, "spot_sell_no_asset", 0},
        {"command buy beside dust", Road::command_buy, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe(service)._spot_track.tracked_position.reset();
        probe(service)._position = PositionRecord{};
        set_wallet("ETH", 0);
        const std::size_t closes = bot_events("ORDER_CLOSE").size();
        const std::size_t skips = bot_events("ORDER_SKIPPED").size();
        std::size_t orders = requests_to("/v5/order/create").size();
        if (c.road == Road::watch || c.road == Road::watch_dust_at_sale) {
            manual_spot_buy();
            ASSERT_TRUE(probe(service)._spot_track.tracked_position) << c.name;
            orders = requests_to("/v5/order/create").size();
            set_wallet("ETH", c.road == Road::watch_dust_at_sale ? 1.0 : DUST);
            capture->reset();
            auto trigger = std::make_shared<testing::OnLogLine>("[SPOT MODE] SELL requested symbol=ETHUSDT",
                                                                [&] { set_wallet("ETH", DUST); });
            common::shared_sinks()->add_sink(trigger);
            probe(service)._handle_spot_long_tpsl_software_poll(2100.0, "2026-01-01T00:10:00.000000Z");
            common::shared_sinks()->remove_sink(trigger);
            EXPECT_FALSE(probe(service)._spot_track.tracked_position) << c.name;
            EXPECT_FALSE(probe(service)._position.open) << c.name;
            EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=no_holding"))
                << c.name;
        } else if (c.road == Road::command_buy) {
            set_wallet("ETH", DUST);
            set_spot_price("ETHUSDT", 2000);  // the levels lie on their sides of the price again
            const std::string id = manual_spot_buy();
            EXPECT_EQ(ack_of(id)["status"], "consumed") << c.name;
            EXPECT_TRUE(event(id, "COMMAND_EXECUTED").is_object()) << c.name;
            EXPECT_TRUE(probe(service)._spot_track.tracked_position) << c.name;
        } else {
            if (!probe(service)._bot.running) {
                start_bot(rsi_config({{"market_type", "spot"}}));
            }
            set_wallet("ETH", DUST);
            next_candle();
            set_path("ETHUSDT", "spot", c.road == Road::bot_buy ? run_to(2000, 5) : run_to(2100, -5));
            probe(service)._do_bot_tick();
        }
        EXPECT_EQ(requests_to("/v5/order/create").size(), orders + c.orders) << c.name;
        const auto skipped = bot_events("ORDER_SKIPPED");
        EXPECT_EQ(skipped.size(), skips + (c.skip ? 1 : 0)) << c.name;
        if (c.skip && skipped.size() == skips + 1) {
            EXPECT_EQ(skipped.back()["reason"], c.skip) << c.name;
        }
        // A close is reported only for a sale; none of these sold anything.
        EXPECT_EQ(bot_events("ORDER_CLOSE").size(), closes) << c.name;
    }
}

}  // namespace
}  // namespace zerva::runner::bot_test
