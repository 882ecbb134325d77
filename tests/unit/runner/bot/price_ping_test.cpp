// The price ping's take-profit / stop-loss watch over the recorded position, and the loop log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_forms.h"
#include "support/checked.h"
#include "support/runner_probe.h"
#include "unit/runner/bot/bot_fixture.h"

namespace zerva::runner::bot_test {
namespace {

// Calls the price ping and the loop log by hand through the probe, so no background loop decides
// when a price is judged. A test first gets an open record, from a bot tick, a manual spot payload
// or a hand-written PositionRecord, then moves the simulated price and runs one ping. The ping
// reads the price, logs PRICE_PING, compares the price with the record's own levels and, on a hit,
// closes and resets the record. The exchange keeps levels of its own that can fire first, so tests
// move the record's levels or the price to choose which side acts.
class PricePingTest : public BotStackTest {
  protected:
    void SetUp() override {
        BotStackTest::SetUp();
        set_wallet("USDT", 1000);
    }
    // A linear long of 0.05 ETHUSDT opened by the bot at 2000 (exchange TP 2060, SL 1960).
    void open_long_by_signal() {
        // The tick needs a running bot and a price path that yields a signal, so both come before
        // it. The asserts below return from this helper alone, as gtest asserts do, and not from
        // the test that called it.
        start_bot(rsi_config());
        set_path("ETHUSDT", "linear", run_to(2000, 5));
        probe(service)._do_bot_tick();
        ASSERT_TRUE(probe(service)._position.open);
        ASSERT_EQ(probe(service)._position.entry_price, 2000.0);
    }
    // Puts the last two arguments one cent either side of the last price, so a test can state a
    // level and hit it exactly.
    void price(double last) { set_linear_book("ETHUSDT", last, last, last - 0.01, last + 0.01); }
    bool exchange_position(const std::string& symbol) {
        return service->exchange_adapter().snapshot_open_position(symbol, "linear").has_value();
    }
};

TEST_F(PricePingTest, TakeProfitOfTheRecordClosesThePositionOnTheExchange) {
    open_long_by_signal();
    // Copied before the ping, because closing resets the record while the event must still carry
    // the old opening time.
    const std::string opened_at = *probe(service)._position.opened_at;
    probe(service)._position.tp_price = 2030.0;  // below the exchange's own 2060, so the ping closes it
    // 2030 reaches the record's level but stays under the exchange's 2060, so the position is
    // still there for the ping to close.
    price(2030);
    probe(service)._do_price_ping();

    const auto pings = bot_events("PRICE_PING");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0]["symbol"], "ETHUSDT");
    EXPECT_EQ(pings[0]["last_price"], 2030.0);
    const auto closes = bot_events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    const Json& c = closes[0];
    EXPECT_EQ(c["close_reason"], "tp_hit");
    EXPECT_EQ(c["side"], "LONG");
    EXPECT_EQ(c["exit_price"], 2030.0);
    EXPECT_EQ(c["entry_price"], 2000.0);
    EXPECT_EQ(c["qty"], 0.05);
    // (2030 - 2000) x 0.05 = 1.5, compared with a rounding tolerance because 0.05 has no exact
    // binary form.
    EXPECT_DOUBLE_EQ(c["realized_pnl"].get<double>(), 1.5);
    EXPECT_EQ(c["pnl_currency"], "USDT");
    EXPECT_EQ(c["position_opened_at"], opened_at);
    // Ping and close come from one pass and share its timestamp, which lets a reader of the log
    // pair them.
    EXPECT_EQ(c["ts_iso"], pings[0]["ts_iso"]);
    // The flag is present just when the close found nothing to sell, as in the reconcile test
    // below; here a real position was closed.
    EXPECT_FALSE(c.contains("already_absent_on_exchange"));
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_FALSE(probe(service)._position.entry_price);
    EXPECT_FALSE(exchange_position("ETHUSDT"));
    EXPECT_TRUE(capture->contains("[AUTO_CLOSE] Position closed successfully symbol=ETHUSDT side=LONG"));
}

TEST_F(PricePingTest, RefusedCloseIsReportedAndRetriedAtTheNextPing) {
    open_long_by_signal();
    // Raised above the exchange's own stop at 1960, so a price of 1985 hits the record's stop and
    // leaves the exchange position alone.
    probe(service)._position.sl_price = 1990.0;
    price(1985);
    // Refuses a single order request: the close of the first ping fails and that of the second
    // goes through.
    fault("/v5/order/create", 1, Json{{"retCode", 10001}, {"retMsg", "params error"}});
    probe(service)._do_price_ping();
    const auto failed = bot_events("ORDER_CLOSE_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["reason"], "close_position_failed");
    EXPECT_EQ(failed[0]["close_reason"], "sl_hit");
    EXPECT_EQ(failed[0]["last_price"], 1985.0);
    EXPECT_EQ(failed[0]["raw_response"]["retCode"], 10001);
    // The record has to survive a refused close. Were it reset here, the next ping would have
    // nothing to watch while the exchange still held the position.
    EXPECT_TRUE(probe(service)._position.open);
    EXPECT_TRUE(exchange_position("ETHUSDT"));

    // Price and levels are unchanged, so the same stop-loss hit is found again and this retry
    // succeeds.
    probe(service)._do_price_ping();
    ASSERT_EQ(bot_events("ORDER_CLOSE").size(), 1u);
    EXPECT_EQ(bot_events("ORDER_CLOSE")[0]["close_reason"], "sl_hit");
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_FALSE(exchange_position("ETHUSDT"));
}

TEST_F(PricePingTest, FailedPositionReadKeepsTheRecordAndRetriesAtTheNextPing) {
    // A refused answer (HTTP 200) is a failed read like an HTTP error: never "already closed".
    const Json faults[] = {Json{{"retCode", 10006}, {"retMsg", "Too many visits"}},
                           Json{{"http_status", 500}}};
    for (const Json& f : faults) {
        SCOPED_TRACE(f.dump());
        probe(service)._position = PositionRecord{};
        open_long_by_signal();
        probe(service)._position.tp_price = 2030.0;  // below the exchange's own 2060
        price(2030);
        const std::size_t failed_before = bot_events("ORDER_CLOSE_FAILED").size();
        const std::size_t closes_before = bot_events("ORDER_CLOSE").size();
        fault("/v5/position/list", 1, f);
        probe(service)._do_price_ping();
        const auto failed = bot_events("ORDER_CLOSE_FAILED");
        ASSERT_EQ(failed.size(), failed_before + 1);
        EXPECT_EQ(failed.back()["reason"], "close_position_failed");
        EXPECT_EQ(failed.back()["close_reason"], "tp_hit");
        EXPECT_TRUE(failed.back()["raw_response"].is_null());
        EXPECT_EQ(bot_events("ORDER_CLOSE").size(), closes_before);
        EXPECT_TRUE(probe(service)._position.open);
        EXPECT_TRUE(exchange_position("ETHUSDT"));

        probe(service)._do_price_ping();
        const auto closes = bot_events("ORDER_CLOSE");
        ASSERT_EQ(closes.size(), closes_before + 1);
        EXPECT_EQ(closes.back()["close_reason"], "tp_hit");
        EXPECT_FALSE(closes.back().contains("already_absent_on_exchange"));
        EXPECT_FALSE(probe(service)._position.open);
        EXPECT_FALSE(exchange_position("ETHUSDT"));
    }
    EXPECT_FALSE(capture->contains("[AUTO_CLOSE] No exchange position found"));
}

TEST_F(PricePingTest, PositionClosedByTheExchangeStopIsReconciled) {
    open_long_by_signal();
    price(2070);  // the exchange's own take-profit at 2060 fires
    // Precondition: the exchange has already closed its side, while the local record has not heard
    // of it.
    ASSERT_FALSE(exchange_position("ETHUSDT"));
    probe(service)._do_price_ping();
    const auto closes = bot_events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    // The reason comes from judging 2070 against the record, so the close is still reported as a
    // take-profit although the ping sold nothing itself.
    EXPECT_EQ(closes[0]["close_reason"], "tp_hit");
    EXPECT_EQ(closes[0]["already_absent_on_exchange"], true);
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_TRUE(capture->contains("[AUTO_CLOSE] No exchange position found, treating as already closed"));
    EXPECT_TRUE(capture->contains("[AUTO_CLOSE] Local position state reset after no-position reconcile"));
}

// A spot long bought by hand is followed by its software track. A linear bot on the same symbol
// must not judge it by the linear price: nothing is sold, so no close may be reported.
TEST_F(PricePingTest, LinearBotLeavesAHandBoughtSpotLongToItsTrack) {
    // Set before the payload, since the buy fills at this price and the record's entry of 3000 is
    // checked at the end.
    set_spot_price("ETHUSDT", 3000);
    run_payload(Json{{"action", "TRADE_OPEN"},
                     {"symbol", "ETHUSDT"},
                     {"side", "LONG"},
                     {"qty", 0.05},
                     {"market_type", "spot"},
                     {"stop_loss", 2700},
                     {"take_profit", 3300}});
    ASSERT_TRUE(probe(service)._position.open);
    ASSERT_TRUE(probe(service)._spot_track.tracked_position);
    // Started after the manual buy, so the linear bot finds a record in place that it did not
    // open.
    start_bot(rsi_config());
    price(2000);  // the linear book, far below the spot long's stop-loss
    probe(service)._do_price_ping();

    // The ping still reads and logs the linear price; what it leaves out is the comparison with a
    // spot record's levels.
    ASSERT_EQ(bot_events("PRICE_PING").size(), 1u);
    EXPECT_TRUE(bot_events("ORDER_CLOSE").empty());
    EXPECT_TRUE(bot_events("ORDER_CLOSE_FAILED").empty());
    EXPECT_TRUE(probe(service)._position.open);
    EXPECT_EQ(probe(service)._position.entry_price, 3000.0);
    EXPECT_TRUE(probe(service)._spot_track.tracked_position);
}

TEST_F(PricePingTest, HitRulesForLongAndShortRecords) {
    struct Case {
        const char* side;
        double tp, sl, price;
        const char* reason;  // nullptr: no close
    };
    const Case cases[] = {
        {"LONG", 206, 196, 206, "tp_hit"},   {"LONG", 206, 196, 196, "sl_hit"},
        {"LONG", 206, 196, 200, nullptr},    {"SHORT", 96, 102, 96, "tp_hit"},
        {"SHORT", 96, 102, 102.5, "sl_hit"}, {"SHORT", 96, 102, 99, nullptr},
        {"long", 206, 196, 210, "tp_hit"},  // the side compares upper-cased
    };
    start_bot(rsi_config({{"symbol", "SOLUSDT"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " at " + std::to_string(c.price));
        PositionRecord& p = probe(service)._position;
        p = PositionRecord{true, c.side, 200.0, c.tp, c.sl, 0.5, "2026-01-01T00:00:00Z", "SOLUSDT"};
        set_linear_book("SOLUSDT", c.price, c.price, c.price - 0.01, c.price + 0.01);
        const std::size_t before = bot_events("ORDER_CLOSE").size();
        probe(service)._do_price_ping();
        const auto closes = bot_events("ORDER_CLOSE");
        if (c.reason == nullptr) {
            EXPECT_EQ(closes.size(), before);
            EXPECT_TRUE(p.open);
            continue;
        }
        ASSERT_EQ(closes.size(), before + 1);
        EXPECT_EQ(testing::last_of(closes)["close_reason"], c.reason);
        EXPECT_FALSE(p.open);
    }
    // LONG entered at 200.0 for 0.5 and closed at 206.0.
    EXPECT_EQ(bot_events("ORDER_CLOSE").front()["realized_pnl"], 3.0);
}

TEST_F(PricePingTest, FailedPriceFetchWritesNothingAndWatchesNothing) {
    open_long_by_signal();
    // 1900 is below the stop at 1960, so a ping that could read it would have a hit to report. The
    // record staying open is therefore due to the failed fetch.
    price(1900);
    fault("/v5/market/tickers", 1, Json{{"http_status", 500}});
    probe(service)._do_price_ping();
    EXPECT_TRUE(bot_events("PRICE_PING").empty());
    EXPECT_TRUE(bot_events("ORDER_CLOSE").empty());
    EXPECT_TRUE(capture->contains("[PRICE_PING_ERROR] symbol=ETHUSDT err="));
    EXPECT_TRUE(probe(service)._position.open);
}

TEST_F(PricePingTest, LoopLogShowsMissingValuesAsNotAvailable) {
    start_bot(rsi_config());
    price(2100.5);
    probe(service)._do_bot_loop_log();
    EXPECT_TRUE(
        capture->contains("[BOT_LOOP] alive symbol=ETHUSDT tf=15m strategy={'strategy_id': '1', "
                          "'operating_mode': 'auto', 'has_strategy_params': True} last_price=2100.5 "
                          "last_candle_ts=" +
                          common::iso_utc_z(clock->wall_now())));
    // An empty strategy, a null timeframe and a failed ticker request each have to print as N/A.
    // The candle time turns to N/A together with the price, although no test step touches it
    // directly.
    probe(service)._bot.strategy = "";
    probe(service)._bot.timeframe = nullptr;
    fault("/v5/market/tickers", 1, Json{{"http_status", 500}});
    probe(service)._do_bot_loop_log();
    EXPECT_TRUE(capture->contains(
        "[BOT_LOOP] alive symbol=ETHUSDT tf=N/A strategy=N/A last_price=N/A last_candle_ts=N/A"));
    EXPECT_TRUE(bot_events("PRICE_PING").empty());  // the loop log writes no event
}

}  // namespace
}  // namespace zerva::runner::bot_test
