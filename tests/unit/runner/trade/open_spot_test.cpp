// Spot opens through the whole path: guards, caps, arming and the software take-profit.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/runner_probe.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

using Strings = std::vector<std::string>;

// Starts each test with 10000 USDT, no ETH and a spot price of 3000. Tests send a command with
// run_payload, then look up its events by the returned id, the order requests that went out and
// the captured log. Requests add up over a whole test, so the counts below include the earlier
// steps.
class OpenSpotTest : public TradeStackTest {
  protected:
    // The base SetUp runs first, so the prices and balances set here stand over whatever it
    // prepares. The book arguments are last, mark, bid and ask.
    void SetUp() override {
        TradeStackTest::SetUp();
        set_spot_price("ETHUSDT", 3000.0);
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        set_wallet("USDT", 10000.0);
        set_wallet("ETH", 0.0);
    }
    // The extra fields are merged last, so a key shared with the defaults, such as qty, would
    // replace the default.
    static Json spot(const char* action, double qty, const Json& extra = Json::object()) {
        Json payload{{"action", action}, {"symbol", "ETHUSDT"}, {"qty", qty}, {"market_type", "spot"}};
        payload.update(extra);
        return payload;
    }
    // Searches across commands rather than by id, because a sale started by the price poll carries
    // a null command_id and could not be found through a command.
    std::vector<Json> close_events() { return all_events_of_type("ORDER_CLOSE"); }
};

TEST_F(OpenSpotTest, BuyIsArmedThenGuardedThenClosedAtTakeProfitByThePoll) {
    // One level is a number and the other a string on purpose: both must end up as plain doubles,
    // 2900.0 and 3100.0, in the tracked record.
    const std::string buy =
        run_payload(spot("TRADE_OPEN", 0.1, Json{{"stop_loss", 2900}, {"take_profit", "3100"}}));
    // The whole ordered list is compared, so an extra, missing or misplaced event fails the test.
    EXPECT_EQ(types_of(buy), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT", "ORDER_RESULT",
                                      "COMMAND_EXECUTED"}));
    EXPECT_EQ(ack_of(buy)["status"], "consumed");
    const auto orders = requests_to("/v5/order/create");
    ASSERT_EQ(orders.size(), 1u);
    const Json order = body_of(orders[0]);
    EXPECT_EQ(order["category"], "spot");
    EXPECT_EQ(order["side"], "Buy");
    // Bybit reads the quantity of a spot market buy as quote currency unless told otherwise.
    // Without baseCoin, 0.1 would mean 0.1 USDT instead of 0.1 ETH.
    EXPECT_EQ(order["marketUnit"], "baseCoin");
    // Spot: no leverage, no exchange stops.
    EXPECT_TRUE(requests_to("/v5/position/set-leverage").empty());
    EXPECT_TRUE(requests_to("/v5/position/trading-stop").empty());
    EXPECT_TRUE(capture->contains("[SET_TPSL] skipped symbol=ETHUSDT reason=non-futures market_type"));
    // The expected text stops just before the wallet figure, so the amount credited after the fill
    // is left open.
    EXPECT_TRUE(
        capture->contains("[SPOT MODE] post-entry wallet audit {\"tag\":\"ZERVA_SPOT_WALLET_POST_ENTRY\","
                          "\"context\":\"trade_command\",\"symbol\":\"ETHUSDT\",\"side\":\"LONG\","
                          "\"qty_ordered\":0.1,\"wallet_base_qty\":"));

    ASSERT_TRUE(probe(service)._spot_track.tracked_position.has_value());
    // Copied out of the optional, because the sale further down empties it. The assertion before
    // it keeps an empty optional from being dereferenced.
    const Json track = *probe(service)._spot_track.tracked_position;
    EXPECT_EQ(keys_of(track), (Strings{"symbol", "entry_price", "qty", "take_profit_price", "stop_loss_price",
                                       "opened_at", "mode"}));
    EXPECT_EQ(track["mode"], "software");
    EXPECT_EQ(track["take_profit_price"], 3100.0);
    EXPECT_EQ(track["stop_loss_price"], 2900.0);
    // The entry is read back instead of being fixed at 3000, so the profit check below holds for
    // whatever fill price was recorded.
    const double entry = track["entry_price"].get<double>();
    EXPECT_GT(entry, 0.0);
    // The general position and the spot tracking record describe the same holding, so entry price,
    // target and opening time have to agree. This is a reference, so it shows later changes too.
    const auto& position = probe(service)._position;
    EXPECT_TRUE(position.open);
    EXPECT_EQ(position.side, "LONG");
    EXPECT_EQ(position.symbol, "ETHUSDT");
    EXPECT_EQ(position.tp_price, 3100.0);
    EXPECT_EQ(position.entry_price, entry);
    EXPECT_EQ(position.opened_at, track["opened_at"].get<std::string>());

    // A second buy of the tracked symbol is refused before anything is sent.
    const std::string again = run_payload(spot("TRADE_OPEN_LONG", 0.1));
    // ORDER_INTENT is absent, so the refusal comes before an order is even announced. The clock
    // has not moved since the first buy, so the missing SIGNAL_EVAL alone does not show how early
    // the guard sits.
    EXPECT_EQ(types_of(again), (Strings{"COMMAND_RECEIVED", "ORDER_SKIPPED", "COMMAND_FAILED"}));
    EXPECT_EQ(event(again, "ORDER_SKIPPED"), (Json{{"reason", "spot_position_already_tracked"},
                                                   {"symbol", "ETHUSDT"},
                                                   {"side", "BUY"},
                                                   {"market_type", "spot"}}));
    const Json refused = event(again, "COMMAND_FAILED");
    EXPECT_EQ(keys_of(refused), (Strings{"reason", "action", "symbol", "side", "qty"}));
    EXPECT_EQ(refused["reason"], "spot: position already tracked by runner");
    // Still the single order of the first buy.
    EXPECT_EQ(requests_to("/v5/order/create").size(), 1u);

    // The bot's price reading reaches the take-profit: the holding is sold and reported.
    const double qty = track["qty"].get<double>();
    // The price passed in equals the target, which shows that the trigger includes equality. The
    // simulated spot price is still 3000, so the 3100 reported as exit price comes from this
    // argument.
    probe(service)._handle_spot_long_tpsl_software_poll(3100.0, "2026-01-01T00:05:00.000000Z");
    EXPECT_EQ(
        capture->matching("[SPOT TPSL] TAKE PROFIT triggered symbol=ETHUSDT last=3100.0 tp=3100.0").size(),
        1u);
    const auto closes = close_events();
    ASSERT_EQ(closes.size(), 1u);
    // No command asked for this sale, so the event has no command to point to.
    EXPECT_TRUE(closes[0]["command_id"].is_null());
    const Json close = closes[0]["payload"];
    EXPECT_EQ(keys_of(close),
              (Strings{"symbol", "side", "exit_price", "close_reason", "entry_price", "tp_price", "sl_price",
                       "qty", "realized_pnl", "pnl_currency", "position_opened_at", "ts_iso", "market_type",
                       "spot_tpsl_mode", "wallet_base_qty_after_close"}));
    EXPECT_EQ(close["exit_price"], 3100.0);
    EXPECT_EQ(close["close_reason"], "take_profit");
    // Profit is the price gain times the tracked quantity: with an entry of 3000 and a quantity of
    // 0.1 it would be (3100 - 3000) * 0.1 = 10 USDT.
    EXPECT_NEAR(close["realized_pnl"].get<double>(), (3100.0 - entry) * qty, 1e-9);
    EXPECT_EQ(close["pnl_currency"], "USDT");
    EXPECT_EQ(close["ts_iso"], "2026-01-01T00:05:00.000000Z");
    // A remainder of up to 1e-6 ETH is accepted, so the sale need not empty the wallet to the last
    // digit.
    EXPECT_LE(close["wallet_base_qty_after_close"].get<double>(), 1e-6);
    const auto sells = requests_to("/v5/order/create");
    ASSERT_EQ(sells.size(), 2u);
    EXPECT_EQ(body_of(sells[1])["side"], "Sell");
    // Tracking record, open flag and symbol must be cleared together. A record left behind would
    // make the next buy of ETHUSDT fail as already tracked.
    EXPECT_FALSE(probe(service)._spot_track.tracked_position.has_value());
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_FALSE(probe(service)._position.symbol.has_value());
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=tp"));
}

TEST_F(OpenSpotTest, BuyRaisedToTheMinimumIsTrackedAndSoldInFull) {
    // BTCUSDT spot asks for at least 0.000011: an order of 0.000006 goes out raised.
    set_spot_price("BTCUSDT", 1000000.0);
    // The high price gives the tiny order a real value: 0.000011 BTC is worth 11 USDT here, while
    // the 0.0001 ETH order in the last test is worth 0.30 USDT and is not sent.
    set_wallet("BTC", 0.0);
    const std::string buy = run_payload(Json{{"action", "TRADE_OPEN"},
                                             {"symbol", "BTCUSDT"},
                                             {"qty", 0.000006},
                                             {"market_type", "spot"},
                                             {"stop_loss", 900000},
                                             {"take_profit", 1100000}});
    EXPECT_EQ(ack_of(buy)["status"], "consumed");
    const auto orders = requests_to("/v5/order/create");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(body_of(orders[0])["qty"], "0.000011");
    ASSERT_TRUE(probe(service)._spot_track.tracked_position.has_value());
    // Tracking must hold the quantity that was sent, not the one requested. With 0.000006 tracked,
    // the later sale would cover about half the holding and fall under the 0.000011 minimum
    // itself.
    EXPECT_DOUBLE_EQ((*probe(service)._spot_track.tracked_position)["qty"].get<double>(), 0.000011);
    EXPECT_EQ(probe(service)._position.qty, 0.000011);
    // The log prints the quantity in exponent form, while the order body above carries it as the
    // plain decimal 0.000011.
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking armed symbol=BTCUSDT qty=1.1e-05"));

    // Here the simulated price moves along with the polled one, so the sale is made in a market
    // that stands at the target.
    set_spot_price("BTCUSDT", 1100000.0);
    probe(service)._handle_spot_long_tpsl_software_poll(1100000.0, "2026-01-01T00:05:00.000000Z");
    const auto closes = close_events();
    ASSERT_EQ(closes.size(), 1u) << "the capped sale must not be refused below the minimum";
    const Json close = closes[0]["payload"];
    EXPECT_EQ(close["close_reason"], "take_profit");
    EXPECT_DOUBLE_EQ(close["qty"].get<double>(), 0.000011);
    // Compared exactly: the 0.000011 bought is the 0.000011 sold, so nothing may remain.
    EXPECT_EQ(close["wallet_base_qty_after_close"], 0.0);
    const auto sells = requests_to("/v5/order/create");
    ASSERT_EQ(sells.size(), 2u);
    EXPECT_EQ(body_of(sells[1])["side"], "Sell");
    EXPECT_EQ(body_of(sells[1])["qty"], "0.000011");
    EXPECT_FALSE(probe(service)._spot_track.tracked_position.has_value());
}

TEST_F(OpenSpotTest, BalanceGuards) {
    struct Case {
        const char* name;
        double wallet;
        Json payload;
        const char* reason;  // ORDER_SKIPPED reason, or null when the order goes out
        const char* message;
    };
    // The last row sits right on the threshold: a balance of 1e-08 counts as no asset, so the sell
    // is refused. The buy after the loop uses the same balance and passes for the same reason.
    const std::vector<Case> cases = {
        {"buy while holding", 0.5, spot("TRADE_OPEN", 0.1), "spot_buy_already_holding",
         "spot: base asset already held"},
        {"sell with nothing", 0.0, spot("TRADE_OPEN_SHORT", 0.1), "spot_sell_no_asset",
         "spot: no base asset"},
        {"sell with dust at the threshold", 1e-08, spot("TRADE_OPEN_SHORT", 0.1), "spot_sell_no_asset",
         "spot: no base asset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_wallet("ETH", c.wallet);
        const std::string id = run_payload(c.payload);
        EXPECT_EQ(types_of(id),
                  (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_SKIPPED", "COMMAND_FAILED"}))
            << c.name;
        const Json skipped = event(id, "ORDER_SKIPPED");
        EXPECT_EQ(keys_of(skipped), (Strings{"reason", "symbol", "side", "market_type", "base_qty"}))
            << c.name;
        EXPECT_EQ(skipped["reason"], c.reason) << c.name;
        // base_qty reports the balance the guard read, not the order size: 0.5 in the first row
        // although 0.1 was requested. The 1e-12 tolerance is narrow enough to tell 1e-08 from
        // zero.
        EXPECT_NEAR(skipped["base_qty"].get<double>(), c.wallet, 1e-12) << c.name;
        EXPECT_EQ(event(id, "COMMAND_FAILED")["reason"], c.message) << c.name;
        // Moves on to a fresh minute so that the next row writes its own SIGNAL_EVAL, which the
        // expected list requires.
        clock->advance(60.0);
    }
    EXPECT_TRUE(requests_to("/v5/order/create").empty());

    // Exactly the threshold is not held: the buy goes out.
    set_wallet("ETH", 1e-08);
    const std::string id = run_payload(spot("TRADE_OPEN", 0.1));
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    EXPECT_TRUE(capture->contains("[SPOT MODE] BUY allowed: no base asset held"));
    // No levels anywhere: placed but not tracked.
    EXPECT_TRUE(
        capture->contains("[SPOT TPSL] tracking not armed symbol=ETHUSDT reason=missing_sl_tp_or_entry"));
    EXPECT_FALSE(probe(service)._spot_track.tracked_position.has_value());
}

TEST_F(OpenSpotTest, GuardsThatCannotReadTheWalletFailWithTheCause) {
    // Taken for an empty wallet, the failure would let the buy double a holding of 0.5.
    for (const char* action : {"TRADE_OPEN", "TRADE_OPEN_SHORT"}) {
        set_wallet("ETH", 0.5);
        // The fault is set again for each action, so the buy guard and the sell guard both meet
        // it.
        fault("/v5/account/wallet-balance", 1, Json{{"retCode", 10016}, {"retMsg", "Server error"}});
        const std::string id = run_payload(spot(action, 0.1));
        // There is no ORDER_SKIPPED here: an unreadable balance is a failure of the command, not a
        // decision of the guard.
        EXPECT_EQ(types_of(id), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "COMMAND_FAILED"})) << action;
        const Json failed = event(id, "COMMAND_FAILED");
        // The exchange message and its code are carried into the reason, so the cause can be read
        // from the event without the log.
        EXPECT_EQ(failed["reason"],
                  "Errore esecuzione ordine Bybit: Bybit API error: Server error (code: 10016)")
            << action;
        EXPECT_EQ(keys_of(failed), (Strings{"reason", "action", "symbol", "side", "qty"})) << action;
        EXPECT_EQ(ack_of(id)["status"], "failed") << action;
        EXPECT_TRUE(
            capture->contains("[SPOT MODE] balance read failed trade_command symbol=ETHUSDT err=Bybit "
                              "API error: Server error (code: 10016)"))
            << action;
        clock->advance(60.0);
    }
    EXPECT_TRUE(requests_to("/v5/order/create").empty());
}

TEST_F(OpenSpotTest, SellIsCappedAtTheBalanceAndClearsTheTrackedHolding) {
    set_wallet("ETH", 0.7);
    // The tracking is seeded directly instead of through a buy, with a quantity equal to the
    // wallet's 0.7.
    probe(service)._start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 0.7, 2900.0, 3100.0,
                                                  "2026-01-01T00:00:00.000000Z");
    probe(service)._position.open = true;
    probe(service)._position.side = "LONG";
    // Lower case on purpose: the sell names ETHUSDT, and the position must still be recognised as
    // the same symbol and cleared.
    probe(service)._position.symbol = "ethusdt";

    const std::string id = run_payload(spot("TRADE_OPEN_SHORT", 2.0));
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    // The sell asks for 2.0 but 0.7 is held, so min(2.0, 0.7) = 0.7 is used. The cap is already in
    // ORDER_INTENT, and the order body and COMMAND_EXECUTED must show the same figure.
    EXPECT_EQ(event(id, "ORDER_INTENT")["qty"], 0.7);
    EXPECT_EQ(event(id, "COMMAND_EXECUTED")["qty"], 0.7);
    const auto orders = requests_to("/v5/order/create");
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(body_of(orders[0])["side"], "Sell");
    EXPECT_EQ(body_of(orders[0])["qty"], "0.7");
    EXPECT_TRUE(capture->contains("[SPOT MODE] SELL allowed: base asset available qty=0.7"));
    EXPECT_TRUE(
        capture->contains("[SPOT TPSL] tracking cleared symbol=ETHUSDT reason=manual_spot_sell_command"));
    EXPECT_TRUE(
        capture->contains("[SPOT MODE] SET_TPSL skipped after spot SELL (wallet close, no futures TP/SL)"));
    EXPECT_FALSE(probe(service)._spot_track.tracked_position.has_value());
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_FALSE(probe(service)._position.symbol.has_value());
}

// Standard output of the handler, for its console lines.
class CoutCapture {
  public:
    // rdbuf(new) installs the new buffer and returns the previous one, so a single call both
    // redirects std::cout and saves what has to be restored.
    CoutCapture() : _old(std::cout.rdbuf(_buffer.rdbuf())) {}
    // The destructor body runs before the members go, so std::cout is back on its old buffer by
    // the time _buffer is destroyed.
    ~CoutCapture() { std::cout.rdbuf(_old); }
    // Not copyable, since a second object would put the old buffer back a second time, possibly
    // while the first is still capturing.
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return _buffer.str(); }

  private:
    // Must stay declared before _old: members are initialised in declaration order, and the
    // initialiser of _old already uses this stream.
    std::ostringstream _buffer;
    std::streambuf* _old;
};

TEST_F(OpenSpotTest, RunningSpotBotChoosesMarketPreflightAndLevels) {
    // The command below has no market type and no levels, so both must come from here. The forms
    // are mixed on purpose: "Spot" with a capital, "2%" as text and 0.01 as a fraction.
    probe(service)._bot.config = Json{{"market_type", "Spot"}, {"take_profit_pct", "2%"}, {"sl", 0.01}};
    probe(service)._bot.timeframe = "15";
    probe(service)._bot.strategy = "RSI";
    std::string console;
    std::string id;
    {
        // The inner scope limits the redirection to the command itself. The text is copied out
        // before the capture ends.
        CoutCapture out;
        id = run_payload(Json{{"action", "TRADE_OPEN_LONG"}, {"symbol", "ETHUSDT"}, {"qty", 0.1}});
        console = out.text();
    }
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    EXPECT_NE(
        console.find("[DEBUG] market_type= spot\n[SPOT_PREFLIGHT] started\n[SPOT_PREFLIGHT] ok price= "),
        std::string::npos)
        << console;
    const Json eval = event(id, "SIGNAL_EVAL");
    EXPECT_EQ(eval["timeframe"], "15");
    EXPECT_EQ(eval["strategy"], "RSI");
    // The spot pre-flight reads the spot ticker only; the order goes to the spot market.
    for (const auto& r : requests_to("/v5/market/tickers")) {
        EXPECT_EQ(r["query"].get<std::string>().find("category=linear"), std::string::npos) << r.dump();
    }
    ASSERT_EQ(requests_to("/v5/order/create").size(), 1u);
    EXPECT_EQ(body_of(requests_to("/v5/order/create")[0])["category"], "spot");
    // Levels from the configured percentages around the entry price.
    ASSERT_TRUE(probe(service)._spot_track.tracked_position.has_value());
    const Json track = *probe(service)._spot_track.tracked_position;
    const double entry = track["entry_price"].get<double>();
    // 2% above and 1% below the entry: an entry of 3000 would give 3060 and 2970.
    EXPECT_NEAR(track["take_profit_price"].get<double>(), entry * 1.02, 1e-9);
    EXPECT_NEAR(track["stop_loss_price"].get<double>(), entry * 0.99, 1e-9);
}

TEST_F(OpenSpotTest, BuyBelowTheMinimumValueEndsAsAnEmptyAnswer) {
    // 0.0001 ETH at 3000 is worth 0.30 USDT. The order endpoint is not called, yet the command
    // still passes through ORDER_INTENT and ORDER_RESULT, and the missing response is reported as
    // an empty answer.
    const std::string id = run_payload(spot("TRADE_OPEN", 0.0001));
    EXPECT_EQ(types_of(id),
              (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT", "ORDER_RESULT", "COMMAND_FAILED"}));
    const Json result = event(id, "ORDER_RESULT");
    EXPECT_EQ(keys_of(result), (Strings{"success", "error", "action", "symbol", "side", "qty"}));
    EXPECT_EQ(result["error"], "Risposta Bybit non valida o vuota");
    EXPECT_EQ(event(id, "COMMAND_FAILED")["reason"], "Risposta Bybit non valida o vuota");
    EXPECT_TRUE(capture->contains("[RUNNER] Bybit API response received: None"));
    EXPECT_TRUE(requests_to("/v5/order/create").empty());
}

}  // namespace
}  // namespace zerva::runner::trade_test
