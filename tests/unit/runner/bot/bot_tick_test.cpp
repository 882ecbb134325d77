// The tick against the exchange simulator: candles from a price path, the events it writes and
// the automatic entry on the linear market.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "sandbox/exchange/price_engine.h"
#include "support/checked.h"
#include "support/runner_probe.h"
#include "unit/runner/bot/bot_fixture.h"

namespace zerva::runner::bot_test {
namespace {

// Alternating closes: an RSI near 50, no signal.
std::vector<double> sideways(double around, int count = 20) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        // Even positions give the base price and odd ones the base plus 1. With the default 20
        // closes the last position is 19, so the path around 2000 ends at 2001.
        out.push_back(around + (i % 2 == 0 ? 0.0 : 1.0));
    }
    return out;
}

class BotTickTest : public BotStackTest {
  protected:
    void SetUp() override {
        BotStackTest::SetUp();
        set_wallet("USDT", 1000);
    }
    // A running bot whose configuration then holds `changes`: values BOT_START refuses, to show
    // that the tick's and the entry's own guards still hold.
    void start_bot_with_refused(const Json& changes) {
        start_bot(rsi_config());
        ASSERT_TRUE(probe(service)._bot.config);
        probe(service)._bot.config->update(changes);
    }
    // The next tick sees a candle not evaluated yet (the simulator's candles hold still).
    void next_candle() { probe(service)._bot.last_processed_candle_ts.reset(); }
    // The exchange's open linear position as the adapter reads it; null when none.
    Json position_row(const std::string& symbol) {
        return service->exchange_adapter().snapshot_open_position(symbol, "linear").value_or(Json());
    }
};

TEST_F(BotTickTest, EvaluatesEachCandleOnceAndReportsTheTick) {
    start_bot(rsi_config());
    set_path("ETHUSDT", "linear", sideways(2000));
    probe(service)._do_bot_tick();
    auto ticks = bot_events("BOT_TICK");
    ASSERT_EQ(ticks.size(), 1u);
    const Json& tick = ticks[0];
    EXPECT_EQ(tick["reason"], "candle_close");
    EXPECT_EQ(tick["symbol"], "ETHUSDT");
    // The forming candle repeats the path's last close, so one change of the window is 0.
    const double rsi = tick["rsi"];
    // With one change of 0, the other thirteen of the 14-change window alternate by 1, seven up
    // and six down. RSI is then 100 x 7 / 13, about 53.85, between the thresholds of 30 and 70.
    EXPECT_GT(rsi, 30.0);
    EXPECT_LT(rsi, 70.0);
    // The log text is built from the event's own value, so the test checks that event and log
    // agree without fixing the number.
    const std::string rsi_text = common::text_fixed(rsi, 2);
    // Strategy id 1 uses RSI alone, so the other two indicators are reported as null and not as 0.
    EXPECT_TRUE(tick["atr"].is_null());
    EXPECT_TRUE(tick["ema"].is_null());
    EXPECT_EQ(tick["decision"], "NONE");
    EXPECT_EQ(tick["last_price"], 2001.0);
    EXPECT_EQ(tick["timeframe"], "15m");
    EXPECT_EQ(tick["strategy"]["strategy_id"], "1");
    const std::string candle_ts = tick["candle_ts"];
    // The stored candle time is what makes the next tick skip this candle.
    EXPECT_EQ(probe(service)._bot.last_processed_candle_ts, candle_ts);
    EXPECT_EQ(candle_ts.size(), 20u) << candle_ts;  // whole seconds, no fraction
    EXPECT_TRUE(capture->contains("[BOT_TICK] metrics symbol=ETHUSDT tf=15m price=2001.00 rsi=" + rsi_text +
                                  " ema=None atr=None"));
    EXPECT_TRUE(
        capture->contains("[DECISION_DEBUG] strategy_id=1 strategy=['RSI'] close=2001.00 ema=None "
                          "ema_signal=NONE rsi=" +
                          rsi_text +
                          " rsi_signal=NONE atr=None atr_ok=True "
                          "final_decision=NONE reason=rsi_neutral"));

    // The simulator still gives the same candle, so this tick logs the skip and adds no second
    // event.
    probe(service)._do_bot_tick();
    EXPECT_EQ(bot_events("BOT_TICK").size(), 1u);
    EXPECT_TRUE(capture->contains(
        "[BOT_LOOP] Candle non chiusa, salto valutazione (last_candle_ts=" + candle_ts + ")"));
    EXPECT_TRUE(bot_events("SIGNAL").empty());
}

// The newest kline row is the candle still forming: it is evaluated only once its window has
// closed, so each tick reports a candle whose close is final.
class ClosedCandleTest : public BotTickTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClosedCandleTest, TheFormingCandleWaitsForTheEndOfItsWindow) {
    const std::string time_frame = GetParam();
    const std::string code = *exchange::kline_interval_code(time_frame);
    set_path("ETHUSDT", "linear", sideways(2000), code);
    set_linear_book("ETHUSDT", 2100, 2100, 2099.9, 2100.1);  // the forming candle now closes at 2100
    start_bot(rsi_config({{"time_frame", time_frame}}));
    const Json candles = service->exchange_adapter().get_klines("ETHUSDT", time_frame, 2, "linear");
    ASSERT_EQ(candles.size(), 2u);
    const auto start_of = [](const Json& c) { return std::stoll(c["startTime"].get<std::string>()); };
    const std::int64_t closed_start = start_of(candles[0]);
    const std::int64_t forming_start = start_of(candles[1]);
    const auto interval = sandbox::sim::interval_index(code);
    ASSERT_TRUE(interval.has_value());
    const std::int64_t window_end = sandbox::sim::next_window(*interval, forming_start);
    const auto wall_ms = [this] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch())
            .count();
    };
    const auto iso = [](std::int64_t ms) { return common::iso_utc_seconds_z(ms / 1000); };

    clock->advance(static_cast<double>(window_end - 1000 - wall_ms()) / 1000.0);  // one second left
    probe(service)._do_bot_tick();
    auto ticks = bot_events("BOT_TICK");
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0]["candle_ts"], iso(closed_start));
    EXPECT_EQ(ticks[0]["last_price"], 2001.0);
    EXPECT_TRUE(capture->contains("[BOT_LOOP] Nuova candela chiusa: " + iso(closed_start)));

    probe(service)._do_bot_tick();  // still inside the window: nothing new
    EXPECT_EQ(bot_events("BOT_TICK").size(), 1u);

    clock->advance(1.0);  // the window has closed
    probe(service)._do_bot_tick();
    ticks = bot_events("BOT_TICK");
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1]["candle_ts"], iso(forming_start));
    EXPECT_EQ(ticks[1]["last_price"], 2100.0);
}

INSTANTIATE_TEST_SUITE_P(Intervals, ClosedCandleTest,
                         ::testing::Values("1m", "15m", "1h", "4h", "1d", "1w", "1M"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string("tf_") + p.param;
                         });

TEST_F(BotTickTest, TooFewCandlesWarnsAndLeavesTheCandleUnmarked) {
    start_bot_with_refused(Json{{"rsi_period", 250}});
    probe(service)._do_bot_tick();
    EXPECT_TRUE(capture->contains("[BOT_TICK] Candele insufficienti: 199 (min richiesto: 251)"));
    EXPECT_TRUE(bot_events("BOT_TICK").empty());
    EXPECT_FALSE(probe(service)._bot.last_processed_candle_ts);
}

TEST_F(BotTickTest, FailedDownloadReportsTheLivePriceAtTheCurrentTime) {
    // An HTTP failure, and an answer the exchange refused (never read as "no candles").
    const Json faults[] = {Json{{"http_status", 500}},
                           Json{{"retCode", 10006}, {"retMsg", "Too many visits"}}};
    start_bot(rsi_config());
    set_linear_book("ETHUSDT", 2345.5, 2345.5, 2345.4, 2345.6);
    for (const Json& f : faults) {
        SCOPED_TRACE(f.dump());
        const std::size_t before = bot_events("BOT_TICK").size();
        fault("/v5/market/kline", 1, f);
        probe(service)._do_bot_tick();
        const auto ticks = bot_events("BOT_TICK");
        ASSERT_EQ(ticks.size(), before + 1);
        EXPECT_EQ(testing::last_of(ticks)["decision"], "NONE");
        EXPECT_EQ(testing::last_of(ticks)["last_price"], 2345.5);
        EXPECT_TRUE(testing::last_of(ticks)["rsi"].is_null());
        EXPECT_EQ(testing::last_of(ticks)["candle_ts"], common::iso_utc_z(clock->wall_now()));
        EXPECT_FALSE(probe(service)._bot.last_processed_candle_ts);
    }
    EXPECT_EQ(capture->matching("[BOT_TICK] Errore download/calcolo candele: ").size(), 2u);
    EXPECT_FALSE(capture->contains("Candele insufficienti"));
    EXPECT_TRUE(bot_events("SIGNAL").empty());
}

TEST_F(BotTickTest, NoTickWithoutKeysOrWithoutARunningBot) {
    probe(service)._do_bot_tick();  // stopped
    start_bot(rsi_config());
    // Only the settings in memory change. The .env written by the fixture keeps the secret, and
    // since the file wins at every reload, a reload before the tick would bring it back.
    common::settings().set("BYBIT_API_SECRET", "");
    probe(service)._do_bot_tick();
    EXPECT_TRUE(bot_events("BOT_TICK").empty());
    EXPECT_FALSE(capture->contains("[BOT_TICK] strategy_id="));
}

// Follows one entry through the whole chain: the signal event, the order, the service's record,
// and the stops as the exchange holds them.
TEST_F(BotTickTest, BuySignalOpensRecordsAndProtectsALinearLong) {
    start_bot(rsi_config());
    // Twenty closes from 2095 down to 2000 in steps of 5, so there is no gain in the window and
    // RSI falls below the buy threshold of 30.
    set_path("ETHUSDT", "linear", run_to(2000, 5));  // falling: RSI 0
    probe(service)._do_bot_tick();

    const auto signals = bot_events("SIGNAL");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0]["decision"], "BUY");
    EXPECT_EQ(signals[0]["side"], "BUY");
    EXPECT_EQ(signals[0]["reason"], "rsi_oversold");
    EXPECT_EQ(signals[0]["price"], 2000.0);
    EXPECT_EQ(signals[0]["tf"], "15m");
    const auto opens = bot_events("ORDER_OPEN");
    ASSERT_EQ(opens.size(), 1u);
    const Json& open = opens[0];
    EXPECT_EQ(open["side"], "LONG");
    EXPECT_EQ(open["entry_price"], 2000.0);
    // For a long, take-profit lies above the entry and stop-loss below it: 2000 x 1.03 = 2060 and
    // 2000 x 0.98 = 1960.
    EXPECT_DOUBLE_EQ(open["tp_price"].get<double>(), 2060.0);
    EXPECT_DOUBLE_EQ(open["sl_price"].get<double>(), 1960.0);
    EXPECT_EQ(open["take_profit_pct"], 3.0);
    EXPECT_EQ(open["stop_loss_pct"], 2.0);
    EXPECT_EQ(open["qty"], 0.05);  // 1000 x 2 % x 5 / 2000
    EXPECT_EQ(open["pnl_currency"], "USDT");
    // The shared candle time ties the order to the signal behind it; the record's opened_at takes
    // the same value.
    EXPECT_EQ(open["candle_ts"], signals[0]["candle_ts"]);

    const PositionRecord& p = probe(service)._position;
    EXPECT_TRUE(p.open);
    EXPECT_EQ(p.side, "LONG");
    EXPECT_EQ(p.qty, 0.05);
    EXPECT_EQ(p.opened_at, open["candle_ts"].get<std::string>());
    const Json row = position_row("ETHUSDT");
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["size"], 0.05);
    EXPECT_EQ(row["leverage"], 5);
    // The raw levels are text, so they are compared as numbers and the count of decimals does not
    // matter.
    EXPECT_EQ(std::stod(row["take_profit_raw"].get<std::string>()), 2060.0);
    EXPECT_EQ(std::stod(row["stop_loss_raw"].get<std::string>()), 1960.0);
    EXPECT_TRUE(capture->contains("[ZERVA_VS_BYBIT_POST_ENTRY] "));

    // A further signal while the record is open is ignored, whatever its side.
    next_candle();
    // The negative step makes the path rise from 1905 to 2000, which gives a SELL against the open
    // long.
    set_path("ETHUSDT", "linear", run_to(2000, -5));
    probe(service)._do_bot_tick();
    // The signal event is still written; only the trade is held back, so the count of opened
    // orders stays at one.
    EXPECT_EQ(bot_events("SIGNAL").size(), 2u);
    EXPECT_EQ(bot_events("ORDER_OPEN").size(), 1u);
    EXPECT_TRUE(
        capture->contains("[AUTO_TRADE] Signal SELL ignorato perché esiste già una posizione aperta "
                          "side=LONG entry_price=2000.0"));
}

TEST_F(BotTickTest, FailedPositionReadAfterTheEntryStillSetsTheStops) {
    // The read before the stops only decides a short wait; failing, it must not skip them.
    const Json faults[] = {Json{{"retCode", 10006}, {"retMsg", "Too many visits"}},
                           Json{{"http_status", 500}}};
    for (const Json& f : faults) {
        SCOPED_TRACE(f.dump());
        service->exchange_adapter().close_position("ETHUSDT", "linear");
        probe(service)._position = PositionRecord{};
        start_bot(rsi_config());
        set_path("ETHUSDT", "linear", run_to(2000, 5));
        fault("/v5/position/list", 1, f);
        probe(service)._do_bot_tick();
        EXPECT_TRUE(probe(service)._position.open);
        const Json row = position_row("ETHUSDT");
        ASSERT_TRUE(row.is_object());
        EXPECT_EQ(common::read_number(row["take_profit_raw"]).value_or(0.0), 2060.0);
        EXPECT_EQ(common::read_number(row["stop_loss_raw"]).value_or(0.0), 1960.0);
    }
    EXPECT_EQ(capture->matching("[AUTO_TRADE] position read before the stops failed: ").size(), 2u);
}

TEST_F(BotTickTest, SellSignalOpensAShortWithMirroredLevels) {
    start_bot(rsi_config({{"tp", 4}, {"sl", 2}, {"leverage", 1}}));
    set_path("ETHUSDT", "linear", run_to(100, -0.5));  // rising to 100: RSI 100
    probe(service)._do_bot_tick();
    const auto opens = bot_events("ORDER_OPEN");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["side"], "SHORT");
    // For a short the signs turn round: take-profit is 100 x 0.96 = 96 and stop-loss 100 x 1.02 =
    // 102.
    EXPECT_DOUBLE_EQ(opens[0]["tp_price"].get<double>(), 96.0);
    EXPECT_DOUBLE_EQ(opens[0]["sl_price"].get<double>(), 102.0);
    EXPECT_EQ(position_row("ETHUSDT")["side"], "Sell");
}

TEST_F(BotTickTest, PercentageEdgeCases) {
    // tp "0" is no percentage: nothing is opened.
    start_bot(rsi_config({{"tp", "0"}}));
    set_path("ETHUSDT", "linear", run_to(2000, 5));
    probe(service)._do_bot_tick();
    auto failed = bot_events("ORDER_OPEN_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (Json{{"symbol", "ETHUSDT"},
                               {"side", "BUY"},
                               {"reason", "invalid_tp_sl_pct"},
                               {"price", 2000.0},
                               {"take_profit_pct", nullptr},
                               {"stop_loss_pct", 2.0}}));
    EXPECT_TRUE(capture->contains("raw_tp=('tp', '0') raw_sl=('sl', 2)"));
    EXPECT_FALSE(position_row("ETHUSDT").is_object());

    // sl 1 reads as 100 %: the long's stop-loss price is 0 and the exchange stop is refused.
    start_bot_with_refused(Json{{"sl", 1}, {"tp", "2%"}});
    probe(service)._do_bot_tick();
    const auto opens = bot_events("ORDER_OPEN");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["sl_price"], 0.0);
    EXPECT_EQ(opens[0]["stop_loss_pct"], 100.0);
    EXPECT_EQ(opens[0]["take_profit_pct"], 2.0);
    EXPECT_TRUE(
        capture->contains("[SET_TPSL] FAILED symbol=ETHUSDT reason=non_positive_prices sl=0.0 tp=2040.0"));
    EXPECT_TRUE(probe(service)._position.open);
}

TEST_F(BotTickTest, PreflightRefusalReportsTheLivePrices) {
    start_bot(rsi_config());
    set_path("ETHUSDT", "linear", run_to(2000, 5));
    set_linear_book("ETHUSDT", 2000, 2300, 1999.9, 2000.1);  // mark 15 % away from the candle
    probe(service)._do_bot_tick();
    const auto failed = bot_events("ORDER_OPEN_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["reason"], "preflight_failed");
    // At this stage the event names the signal's side, BUY; the refusal of a sent order names the
    // position's side, LONG.
    EXPECT_EQ(failed[0]["side"], "BUY");
    EXPECT_EQ(failed[0]["source"], "auto_trade");
    EXPECT_EQ(failed[0]["candle_close_price"], 2000.0);
    EXPECT_EQ(failed[0]["live_prices"]["mark_price"], 2300.0);
    // A result of 0 from rfind with start 0 means the text begins with this reason; whatever
    // follows it is left unchecked.
    EXPECT_EQ(failed[0]["detail"].get<std::string>().rfind("reference_too_far_from_mark", 0), 0u);
    EXPECT_FALSE(probe(service)._position.open);
}

TEST_F(BotTickTest, RefusedOrderReportsTheRequestAndTheAnswer) {
    start_bot(rsi_config());
    set_path("ETHUSDT", "linear", run_to(2000, 5));
    // The preflight passes here and the refusal comes from order creation itself, so the event can
    // carry the exchange's code, message and raw answer.
    fault("/v5/order/create", 1, Json{{"retCode", 110007}, {"retMsg", "ab not enough for new order"}});
    probe(service)._do_bot_tick();
    const auto failed = bot_events("ORDER_OPEN_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    const Json& f = failed[0];
    EXPECT_EQ(f["reason"], "open_order_failed");
    EXPECT_EQ(f["side"], "LONG");
    EXPECT_EQ(f["exchange_error_code"], 110007);
    EXPECT_EQ(f["exchange_error_msg"], "ab not enough for new order");
    EXPECT_EQ(f["raw_response"]["retCode"], 110007);
    // The request is compared as a whole. It holds both the candle's close, which the signal was
    // based on, and the mark price at execution; here both are 2000.
    EXPECT_EQ(f["request_payload"], (Json{{"symbol", "ETHUSDT"},
                                          {"side", "LONG"},
                                          {"qty", 0.05},
                                          {"order_type", "Market"},
                                          {"source", "auto_trade"},
                                          {"testnet", true},
                                          {"candle_close_price", 2000.0},
                                          {"execution_mark_price", 2000.0}}));
    EXPECT_TRUE(f["live_prices"].is_object());
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_TRUE(bot_events("ORDER_OPEN").empty());
}

TEST_F(BotTickTest, UnreadableRiskEndsInTheSignalGuard) {
    start_bot_with_refused(Json{{"risk_pct", "2%"}});
    set_path("ETHUSDT", "linear", run_to(2000, 5));
    probe(service)._do_bot_tick();
    EXPECT_EQ(bot_events("SIGNAL").size(), 1u);
    EXPECT_TRUE(capture->contains("[BOT_TICK] Errore scrittura SIGNAL/auto-trade: "));
    EXPECT_TRUE(bot_events("ORDER_OPEN_FAILED").empty());
    EXPECT_FALSE(position_row("ETHUSDT").is_object());
}

}  // namespace
}  // namespace zerva::runner::bot_test
