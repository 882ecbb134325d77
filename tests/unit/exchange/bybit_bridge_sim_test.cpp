// The adapter against the exchange simulator over loopback: market data, orders, the spot
// rules, the sell-out and the failures that reach callers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_bridge_detail.h"
#include "net/http_session.h"
#include "sandbox/exchange/exchange_server.h"
#include "support/adapter_probe.h"
#include "support/capture_sink.h"
#include "support/checked.h"
#include "unit/exchange/exchange_test_util.h"

namespace zerva::exchange {
namespace {

using namespace detail;

using zerva::testing::AdapterScope;
using zerva::testing::ScopedCapture;

// Sleeps advance a counter at once; a hook runs after each one (the wallet moving while the
// adapter waits).
class HookClock final : public common::Clock {
  public:
    // Time starts at zero and moves just when sleep() or wait() is called, so elapsed times in the
    // tests are exact sums of the delays asked for and no test really waits on this clock.
    double monotonic_now() override { return _t; }
    // Wall time is a fixed second plus the same counter, so both readings advance together. The
    // cast is needed because fractional seconds do not convert implicitly to the integer ticks of
    // the system clock.
    std::chrono::system_clock::time_point wall_now() override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(_t));
    }
    // Time and both counters move before the hook runs, so the hook receives 1 for the first sleep
    // and already sees the later time. It runs inside the sleep, which means whatever it changes
    // is in place before the adapter's next request.
    void sleep(double seconds) override {
        _t += seconds;
        slept += seconds;
        ++sleeps;
        if (hook) {
            hook(sleeps);
        }
    }
    // The full delay is added even when the event is already set. Waits leave sleeps and slept
    // alone and do not run the hook, so the counts checked below cover plain sleeps.
    bool wait(const common::StopEvent& event, double seconds) override {
        _t += seconds;
        return event.is_set();
    }

    // Receives the number of sleeps since the counter was last zero. A test that sells twice and
    // wants to act on the first wait of the second sale must set sleeps back to 0 first.
    std::function<void(int)> hook;
    int sleeps = 0;
    double slept = 0.0;

  private:
    double _t = 0.0;
};

class AdapterSim : public ::testing::Test {
  protected:
    // The simulator must be listening before its address is stored, because port 0 lets the system
    // pick a free port. Address and keys are set before the adapter makes its first call.
    void SetUp() override {
        ASSERT_GT(sim.start("127.0.0.1", 0), 0);
        scope.settings().set("BYBIT_TESTNET_BASE_URL", sim.base_url());
        scope.settings().set("BYBIT_API_KEY", "sandbox-key");
        scope.settings().set("BYBIT_API_SECRET", "sandbox-secret");
        scope.adapter.set_clock(clock);
        price("linear", "BTCUSDT", 65000.0);
        price("spot", "ETHUSDT", 3000.0);
        // Ample USDT lets every test buy, while ETH starts at zero so that each sell-out test
        // states its own holding.
        wallet("USDT", 1000000.0);
        wallet("ETH", 0.0);
    }
    void TearDown() override { sim.stop(); }

    // Drives the simulator by a direct call rather than through the adapter, so setting up state
    // needs no adapter request.
    Json admin(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        return sim.admin(method, path, body);
    }
    // Sets the balance to the amount instead of adding to it: a holding left by an earlier buy is
    // replaced, which lets one test run several cases in turn.
    void wallet(const std::string& coin, double amount) {
        admin("POST", "/sim/wallet", Json{{"coin", coin}, {"amount", amount}});
    }
    void price(const std::string& category, const std::string& symbol, double p,
               const Json& extra = Json::object()) {
        Json body{{"symbol", symbol}, {"category", category}, {"price", p}};
        // Merged last, so extra fields can add to or override the basic ones. The ticker test uses
        // this to pass a mark and an index besides the price.
        body.update(extra);
        admin("POST", "/sim/price", body);
    }
    // The body names the path, the number of requests to affect, and the effect: an HTTP status, a
    // retCode, a garbled body, a dropped connection or a delay. The count must match the calls a
    // test expects, or the fault would reach a later step.
    void fault(const Json& body) { admin("POST", "/sim/fault", body); }

    // V5 requests received and orders booked since the last mark().
    void mark() {
        // Only the list lengths are remembered and nothing is cleared in the simulator. With 7
        // requests logged so far, requests() starts reading at index 7. This relies on both lists
        // growing at the end.
        _mark = all_requests().size();
        _orders_mark = all_orders().size();
    }
    // An empty path returns the V5 calls to every endpoint in the order received, which lets a
    // test check the sequence of calls. Other paths are filtered out.
    std::vector<Json> requests(const std::string& path = "") {
        const Json all = all_requests();
        std::vector<Json> out;
        for (std::size_t i = _mark; i < all.size(); ++i) {
            const std::string p = all[i].value("path", "");
            if (p.rfind("/v5/", 0) == 0 && (path.empty() || p == path)) {
                out.push_back(all[i]);
            }
        }
        return out;
    }
    // The booked orders as the runner shaped them.
    std::vector<Json> order_bodies() {
        const Json all = all_orders();
        std::vector<Json> out;
        for (std::size_t i = _orders_mark; i < all.size(); ++i) {
            const Json& o = all[i];
            // Copies a fixed set of fields, so generated ones such as the order id cannot break a
            // comparison of whole objects. An absent text field becomes an empty string and then
            // fails the comparison instead of throwing.
            Json shape{{"category", o.value("category", "")},
                       {"symbol", o.value("symbol", "")},
                       {"side", o.value("side", "")},
                       {"orderType", o.value("orderType", "")},
                       {"qty", o.value("qty", "")}};
            // Spot orders are compared by the unit of their quantity, the others by whether they
            // may only reduce a position. Each shape carries just the field that matters for its
            // category.
            if (shape["category"] == "spot") {
                shape["marketUnit"] = o.value("marketUnit", "");
            } else {
                shape["reduceOnly"] = o.value("reduceOnly", false);
            }
            out.push_back(shape);
        }
        return out;
    }
    // Takes the quantity of each order booked since the mark, whatever its side, so a test must
    // place the mark after any buy. The values stay text because the exact decimals sent are what
    // is checked.
    std::vector<std::string> sold_quantities() {
        std::vector<std::string> out;
        for (const auto& b : order_bodies()) {
            out.push_back(b.value("qty", ""));
        }
        return out;
    }
    // Reads the balance through the adapter's session, past the adapter's own balance methods, as
    // a second opinion on what they report. It is itself a wallet request, so it shows up in
    // requests() and can meet a fault armed for that path. No ETH row gives 0.
    double eth() {
        const Json a =
            scope.adapter._get_session()->get_wallet_balance({{"accountType", "UNIFIED"}, {"coin", "ETH"}});
        double v = 0.0;
        for (const auto& entry : a["result"]["list"]) {
            for (const auto& row : entry.value("coin", Json::array())) {
                if (row.value("coin", "") == "ETH") {
                    v = _safe_float(row.value("walletBalance", Json()), 0.0);
                }
            }
        }
        return v;
    }

    AdapterScope scope;
    // Members are destroyed in reverse order, so the simulator goes before the scope that holds
    // the adapter. TearDown() has stopped the server by then.
    sandbox::ExchangeSimulator sim{sandbox::ExchangeOptions{}};
    std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();

  private:
    Json all_requests() { return admin("GET", "/sim/requests").value("requests", Json::array()); }
    Json all_orders() { return admin("GET", "/sim/orders").value("orders", Json::array()); }
    // Both marks start at zero, so a test that never calls mark() sees everything since the
    // simulator started.
    std::size_t _mark = 0;
    std::size_t _orders_mark = 0;
};

TEST_F(AdapterSim, LastPriceAndTickerSnapshotWithIndexAlignment) {
    // Without a category the adapter reads the linear market, where SetUp() priced BTCUSDT.
    // ETHUSDT was priced in spot and needs the category.
    EXPECT_DOUBLE_EQ(scope.adapter.get_last_price("BTCUSDT"), 65000.0);
    EXPECT_DOUBLE_EQ(scope.adapter.get_last_price("ETHUSDT", "spot"), 3000.0);

    // With the mark at 100, an index 6 away on either side is replaced by the mark and flagged,
    // while one exactly 5 away is kept. The limit therefore lies at or above 5 and below 6, and
    // works in both directions.
    struct Case {
        double index;
        double expected_index;
        bool aligned;
    };
    for (const Case& c : {Case{106.0, 100.0, true}, Case{105.0, 105.0, false}, Case{94.0, 100.0, true}}) {
        price("linear", "BTCUSDT", 100.0, Json{{"mark", 100.0}, {"index", c.index}});
        // The raw row is read first because the log line must quote the exchange's own text for
        // each price. The price does not change between this read and the snapshot, so both see
        // the same values.
        const Json raw =
            scope.adapter._get_session()->get_tickers({{"category", "linear"}, {"symbol", "BTCUSDT"}});
        const Json row = raw["result"]["list"][0];
        // Opened after the raw read and anew for each case, so the comparison with a one-element
        // list below also proves that a snapshot logs exactly one ticker line.
        ScopedCapture capture;
        const Json snap = scope.adapter.get_linear_ticker_snapshot("BTCUSDT");
        EXPECT_DOUBLE_EQ(snap["index_price"].get<double>(), c.expected_index) << c.index;
        EXPECT_EQ(snap["index_price_aligned_to_mark"], c.aligned) << c.index;
        EXPECT_DOUBLE_EQ(snap["index_price_raw"].get<double>(), c.index);
        EXPECT_DOUBLE_EQ(snap["mark_price"].get<double>(), 100.0);
        EXPECT_DOUBLE_EQ(snap["last_price"].get<double>(), 100.0);
        EXPECT_GT(snap["ask1"].get<double>(), 0.0);
        // The raw fields are formatted with %r and so appear quoted as received, while the
        // normalised index and the flag use %s. A change in either form breaks the exact match.
        const std::string expected_line = common::format_log(
            "[BYBIT_TICKER] endpoint=/v5/market/tickers category=%s requested_symbol=%s row_symbol=%s "
            "raw_lastPrice=%r raw_markPrice=%r raw_indexPrice=%r raw_bid1Price=%r raw_ask1Price=%r "
            "norm_indexPrice=%s index_aligned_to_mark=%s",
            {"linear", "BTCUSDT", "BTCUSDT", row["lastPrice"], row["markPrice"], row["indexPrice"],
             row["bid1Price"], row["ask1Price"], c.expected_index, c.aligned});
        EXPECT_EQ(capture->matching("[BYBIT_TICKER]"), std::vector<std::string>{expected_line});
    }

    // A spot ticker has no mark or index here. Both read as 0, and a zero mark must not count as
    // an alignment.
    const Json spot = scope.adapter.get_linear_ticker_snapshot("ETHUSDT", "spot");
    EXPECT_EQ(spot["symbol"], "ETHUSDT");
    EXPECT_DOUBLE_EQ(spot["mark_price"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(spot["index_price"].get<double>(), 0.0);
    EXPECT_EQ(spot["index_price_aligned_to_mark"], false);
    EXPECT_DOUBLE_EQ(spot["last_price"].get<double>(), 3000.0);

    try {
        scope.adapter.get_last_price("XRPUSDT");
        FAIL() << "expected no ticker";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix. The text after the symbol is the answer
        // itself, so the check stops at its opening brace.
        EXPECT_EQ(std::string(e.what()).rfind("Ticker non trovato per XRPUSDT: {", 0), 0U) << e.what();
    }
}

TEST_F(AdapterSim, KlinesCapTheLimitMapTheIntervalAndComeOldestFirst) {
    mark();
    const Json candles = scope.adapter.get_klines("BTCUSDT", "1h", 500);
    const auto sent = requests("/v5/market/kline");
    ASSERT_EQ(sent.size(), 1U);
    const std::string query = sent[0].value("query", "");
    EXPECT_NE(query.find("interval=60"), std::string::npos) << query;
    EXPECT_NE(query.find("limit=200"), std::string::npos) << query;
    EXPECT_NE(query.find("category=linear"), std::string::npos) << query;
    ASSERT_EQ(candles.size(), 200U);
    for (std::size_t i = 1; i < candles.size(); ++i) {
        ASSERT_LT(std::stoll(candles[i - 1]["startTime"].get<std::string>()),
                  std::stoll(candles[i]["startTime"].get<std::string>()));
    }
    EXPECT_GT(testing::last_of(candles)["close"].get<double>(), 0.0);
    EXPECT_GE(testing::last_of(candles)["high"].get<double>(),
              testing::last_of(candles)["low"].get<double>());

    mark();
    const Json spot = scope.adapter.get_klines("ETHUSDT", "m", 3, "spot");
    const std::string spot_query = requests("/v5/market/kline").at(0).value("query", "");
    EXPECT_NE(spot_query.find("interval=M"), std::string::npos) << spot_query;
    EXPECT_NE(spot_query.find("category=spot"), std::string::npos) << spot_query;
    EXPECT_LE(spot.size(), 3U);

    mark();
    const Json odd = scope.adapter.get_klines("BTCUSDT", "45", 10);
    EXPECT_NE(requests("/v5/market/kline").at(0).value("query", "").find("interval=45"), std::string::npos);
    EXPECT_TRUE(odd.empty()) << "a rejected interval reads as no candles";
}

TEST_F(AdapterSim, LinearOpenStopsSnapshotAndClose) {
    mark();
    EXPECT_FALSE(scope.adapter.get_positions("BTCUSDT").has_value());
    EXPECT_FALSE(scope.adapter.snapshot_open_position("BTCUSDT").has_value());
    EXPECT_FALSE(scope.adapter.close_position("BTCUSDT").has_value());
    EXPECT_TRUE(order_bodies().empty()) << "no position, no order";

    const auto opened = scope.adapter.open_long("BTCUSDT", 0.01);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(_answer_ret_code(*opened), 0) << opened->dump();
    ASSERT_EQ(order_bodies().size(), 1U);
    EXPECT_EQ(order_bodies()[0], (Json{{"category", "linear"},
                                       {"symbol", "BTCUSDT"},
                                       {"side", "Buy"},
                                       {"orderType", "Market"},
                                       {"qty", "0.01"},
                                       {"reduceOnly", false}}));

    const auto row = scope.adapter.get_positions("BTCUSDT");
    ASSERT_TRUE(row.has_value());
    EXPECT_DOUBLE_EQ(_safe_float((*row)["size"]), 0.01);
    const auto snap = scope.adapter.snapshot_open_position("BTCUSDT", "linear");
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ((*snap)["side"], "Buy");
    EXPECT_DOUBLE_EQ((*snap)["size"].get<double>(), 0.01);
    EXPECT_GT((*snap)["avg_price"].get<double>(), 60000.0);
    EXPECT_TRUE((*snap)["leverage"].is_number_integer()) << snap->dump();
    EXPECT_EQ((*snap)["margin_mode"], "cross");

    mark();
    const Json stop = scope.adapter.set_trading_stop_prices("BTCUSDT", 60000.5, 70000.2);
    EXPECT_EQ(_answer_ret_code(stop), 0) << stop.dump();
    EXPECT_EQ(requests("/v5/position/trading-stop").size(), 1U);
    const auto with_stops = scope.adapter.snapshot_open_position("BTCUSDT");
    ASSERT_TRUE(with_stops.has_value());
    EXPECT_DOUBLE_EQ(_safe_float((*with_stops)["stop_loss_raw"]), 60000.5);
    EXPECT_DOUBLE_EQ(_safe_float((*with_stops)["take_profit_raw"]), 70000.2);

    mark();
    const auto closed = scope.adapter.close_position("BTCUSDT");
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(_answer_ret_code(*closed), 0) << closed->dump();
    EXPECT_EQ(order_bodies(), (std::vector<Json>{Json{{"category", "linear"},
                                                      {"symbol", "BTCUSDT"},
                                                      {"side", "Sell"},
                                                      {"orderType", "Market"},
                                                      {"qty", "0.01"},
                                                      {"reduceOnly", true}}}));
    EXPECT_FALSE(scope.adapter.get_positions("BTCUSDT").has_value());

    mark();
    ASSERT_TRUE(scope.adapter.open_short("BTCUSDT", 0.002).has_value());
    EXPECT_EQ(order_bodies().at(0)["side"], "Sell");
    EXPECT_EQ(order_bodies().at(0)["reduceOnly"], false);
    mark();
    ASSERT_TRUE(scope.adapter.close_position("BTCUSDT").has_value());
    EXPECT_EQ(order_bodies().at(0)["side"], "Buy");
    EXPECT_EQ(order_bodies().at(0)["qty"], "0.002");
}

TEST_F(AdapterSim, SpotBuyShapeAndMinimumRules) {
    wallet("ETH", 0.0);
    mark();
    // The quantity is rounded to the nearest 0.00001, so 0.0123456 becomes 0.01235, slightly more
    // than asked. Sales round down instead, as the sell-out test shows. At 3000 the order is worth
    // about 37 USDT, well above the minimum.
    const auto bought = scope.adapter.open_long("ETHUSDT", 0.0123456, "spot");
    ASSERT_TRUE(bought.has_value());
    EXPECT_EQ(_answer_ret_code(*bought), 0) << bought->dump();
    std::vector<std::string> paths;
    // The sequence matters: the instrument row gives the step and minimums, the ticker gives the
    // price for the notional, and only then may the order go out.
    for (const auto& r : requests()) {
        paths.push_back(r.value("path", ""));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/v5/market/instruments-info", "/v5/market/tickers",
                                               "/v5/order/create"}));
    EXPECT_EQ(order_bodies().at(0), (Json{{"category", "spot"},
                                          {"symbol", "ETHUSDT"},
                                          {"side", "Buy"},
                                          {"orderType", "Market"},
                                          {"qty", "0.01235"},
                                          {"marketUnit", "baseCoin"}}));

    // ETHUSDT: 0.001 at 3000 is worth 3 and is skipped, 0.002 is worth 6 and passes the minimum of
    // 5. BTCUSDT: 0.000006 at 1000000 is also worth 6, but lies under the minimum quantity and is
    // raised to 0.000011. That case runs twice to check two log lines.
    struct Case {
        const char* symbol;
        double price;
        double qty;
        bool sent;
        std::string sent_qty;
        std::string log;
    };
    // BTCUSDT publishes a minimum quantity of 0.000011; ETHUSDT leaves it blank.
    const Case cases[] = {
        {"ETHUSDT", 3000.0, 0.001, false, "", "[SPOT MODE] order skipped: below min notional"},  // 3 < 5
        {"BTCUSDT", 1000000.0, 0.000006, true, "0.000011",
         "[SPOT MODE] qty too small, adjusting to minOrderQty"},
        {"BTCUSDT", 1000000.0, 0.000006, true, "0.000011",
         "[SPOT MODE] min check → qty=6e-06, notional=6.0, min=minOrderAmt=5.0 minOrderQty=1.1e-05 "
         "lotSizeFilter={"},
        {"ETHUSDT", 3000.0, 0.002, true, "0.002",
         "[SPOT MODE] min check → qty=0.002, notional=6.0, min=minOrderAmt=5.0 "
         "lotSizeFilter={'basePrecision': "
         "'0.00001', 'minOrderQty': '', "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qty);
        price("spot", c.symbol, c.price);
        mark();
        // One capture for each case, so a line logged by an earlier case cannot satisfy a later
        // one.
        ScopedCapture capture;
        const auto a = scope.adapter.open_long(c.symbol, c.qty, "spot");
        EXPECT_EQ(a.has_value(), c.sent) << c.qty;
        // Must stop the test on a mismatch, because the lines below index the first order and
        // dereference the answer, which is empty for a skipped order.
        ASSERT_EQ(order_bodies().size(), c.sent ? 1U : 0U) << c.qty;
        if (c.sent) {
            EXPECT_EQ(order_bodies()[0]["qty"], c.sent_qty);
            EXPECT_EQ((*a)["result"]["qty"], c.sent_qty) << "the answer names what was sent";
        } else {
            EXPECT_TRUE(capture->contains("[SPOT MODE] order skipped (too small)"));
        }
        EXPECT_TRUE(capture->contains(c.log)) << c.log;
    }

    // Without the instrument row the order goes out unchecked, with 8 decimals.
    price("spot", "BTCUSDT", 65000.0);
    price("spot", "ETHUSDT", 3000.0);
    // One failed instrument read leaves no minimum to compare with, so the ticker is not fetched
    // either. The buy still goes out, because a failure here does not block the order.
    fault(Json{{"path", "/v5/market/instruments-info"}, {"count", 1}, {"http_status", 502}});
    mark();
    ScopedCapture capture;
    scope.adapter.open_long("ETHUSDT", 0.002, "spot");
    EXPECT_TRUE(requests("/v5/market/tickers").empty());
    EXPECT_EQ(requests("/v5/order/create").size(), 1U);
    ASSERT_EQ(order_bodies().size(), 1U);
    EXPECT_EQ(order_bodies()[0]["qty"], "0.002");
    EXPECT_TRUE(capture->contains("[SPOT MODE] instruments-info failed symbol=ETHUSDT err="));
}

TEST_F(AdapterSim, SpotOrderPathLogLines) {
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
        // True where the line ends in something generated, such as the order link id or the
        // exchange's full answer, so just the fixed start can be compared.
        bool prefix;
    };
    auto expect_lines = [](ScopedCapture& capture, const std::vector<Line>& expected) {
        const auto lines = capture->lines();
        for (const auto& e : expected) {
            // Each expected line needs one match in logger, level and text. Neither the order of
            // the lines nor additional ones are checked, so a forbidden line needs its own
            // negative check.
            const bool found = std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
                return l.logger == "bybit_bridge" && l.level == e.level &&
                       (e.prefix ? l.message.rfind(e.text, 0) == 0 : l.message == e.text);
            });
            EXPECT_TRUE(found) << e.text;
        }
    };
    {
        ScopedCapture capture;
        ASSERT_TRUE(scope.adapter.open_long("ETHUSDT", 0.0123456, "spot").has_value());
        expect_lines(
            capture,
            {{spdlog::level::info, "[SPOT MODE] placing spot BUY order with baseCoin qty=0.01235", false},
             {spdlog::level::info,
              "[SPOT MODE] spot BUY params: {'category': 'spot', 'symbol': 'ETHUSDT', 'side': 'Buy', "
              "'orderType': 'Market', 'qty': '0.01235', 'marketUnit': 'baseCoin', 'isLeverage': 0, "
              "'orderLinkId': 'zr-a-",
              true}});
        EXPECT_FALSE(capture->contains("spot SELL"));
    }
    {
        // Replaces the balance left by the buy above, so the quantity sold is exactly 0.5.
        wallet("ETH", 0.5);
        ScopedCapture capture;
        ASSERT_TRUE(scope.adapter.spot_market_sell_wallet_qty("ETHUSDT").has_value());
        expect_lines(
            capture,
            {{spdlog::level::info, "[SPOT MODE] placing spot SELL order with baseCoin qty=0.5", false},
             {spdlog::level::info,
              "[SPOT MODE] spot SELL params: {'category': 'spot', 'symbol': 'ETHUSDT', 'side': 'Sell', "
              "'orderType': 'Market', 'qty': '0.5', 'marketUnit': 'baseCoin', 'isLeverage': 0, "
              "'orderLinkId': 'zr-a-",
              true},
             {spdlog::level::info, "[SPOT MODE] spot SELL response: {'retCode': 0, ", true},
             {spdlog::level::info, "[SPOT MODE] post-sell balance symbol=ETHUSDT free=0.0", false}});
        EXPECT_FALSE(capture->contains("spot BUY"));
    }
    {
        // A symbol the exchange does not list: no instrument row, so no minimum check.
        mark();
        ScopedCapture capture;
        // The answer is successful but its list is empty, which is a different path from a failed
        // request: it logs a warning and skips the minimum check, and the order is still sent
        // once.
        scope.adapter.open_long("DOGEUSDT", 1.0, "spot");
        expect_lines(capture,
                     {{spdlog::level::warn,
                       "[SPOT MODE] instruments-info empty symbol=DOGEUSDT resp={'retCode': 0, ", true}});
        EXPECT_FALSE(capture->contains("[SPOT MODE] min check"));
        EXPECT_TRUE(requests("/v5/market/tickers").empty());
        EXPECT_EQ(requests("/v5/order/create").size(), 1U);
    }
}

TEST_F(AdapterSim, WalletBalanceAndResidualThreshold) {
    wallet("ETH", 1.5);
    {
        ScopedCapture capture;
        // The coin name is trimmed and put in upper case before it is looked up, as the logged ETH
        // shows.
        EXPECT_DOUBLE_EQ(scope.adapter.get_spot_available_base_balance(" eth "), 1.5);
        EXPECT_TRUE(capture->contains("[SPOT MODE] wallet balance fetched base_coin=ETH free=1.5"));
    }
    // Takes a symbol rather than a coin and derives the base coin from it, again regardless of
    // case.
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_base_qty("ethusdt"), 1.5);
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_available_base_balance("DOGE"), 0.0);

    // This read turns a failed request into zero, so its zero does not prove that the wallet is
    // empty. The strict reads in the next test keep the two apart.
    fault(Json{{"path", "/v5/account/wallet-balance"}, {"count", 1}, {"http_status", 502}});
    {
        ScopedCapture capture;
        EXPECT_DOUBLE_EQ(scope.adapter.get_spot_available_base_balance("ETH"), 0.0);
        EXPECT_TRUE(
            capture->contains("[SPOT MODE] wallet balance fetch failed accountType=UNIFIED coin=ETH err="));
    }
    // A refusal in the body with a normal HTTP status also reads as zero. The second read returns
    // 1.5, which shows that the fault covered one request and that the zero was not remembered.
    fault(Json{{"path", "/v5/account/wallet-balance"}, {"count", 1}, {"retCode", 10016}, {"retMsg", "busy"}});
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_available_base_balance("ETH"), 0.0);
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_available_base_balance("ETH"), 1.5);

    // BTCUSDT spot has a minimum quantity of 0.000011; ETHUSDT's is blank, so the fallback rules.
    EXPECT_DOUBLE_EQ(scope.adapter._spot_substantial_residual_threshold("BTCUSDT"), 0.995 * 0.000011);
    EXPECT_DOUBLE_EQ(scope.adapter._spot_substantial_residual_threshold("ETHUSDT"), 1e-06);
    // An explicit setting wins over the value derived from the minimum quantity. It is erased
    // again so that the following checks reach the fallback.
    scope.settings().set("SPOT_MIN_BASE_QTY_EPS", "0.001");
    EXPECT_DOUBLE_EQ(scope.adapter._spot_substantial_residual_threshold("BTCUSDT"), 0.001);
    scope.settings().erase("SPOT_MIN_BASE_QTY_EPS");
    // Two failures, one for each of the two threshold calls below. They take effect although the
    // row was read before, so each call fetches it anew. Without the row BTCUSDT uses the
    // fallback, first the built-in 1e-06 and then the configured 0.5.
    fault(Json{{"path", "/v5/market/instruments-info"}, {"count", 2}, {"http_status", 502}});
    EXPECT_DOUBLE_EQ(scope.adapter._spot_substantial_residual_threshold("BTCUSDT"), 1e-06);
    scope.settings().set("SPOT_RESIDUAL_SUBSTANTIAL_FALLBACK", "0.5");
    EXPECT_DOUBLE_EQ(scope.adapter._spot_substantial_residual_threshold("BTCUSDT"), 0.5);
}

TEST_F(AdapterSim, StrictWalletReadsRaiseWhereTheOtherReadsZero) {
    wallet("ETH", 1.5);
    struct Case {
        const char* name;
        Json fault;
        const char* error;  // start of the error text
    };
    const std::vector<Case> cases = {
        {"refused", Json{{"retCode", 10016}, {"retMsg", "busy"}}, "Bybit API error: busy (code: 10016)"},
        {"HTTP 503", Json{{"http_status", 503}}, "HTTP 503"},
        {"not JSON", Json{{"garbage", true}}, "Conflict. Could not decode JSON."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json body = c.fault;
        body["path"] = "/v5/account/wallet-balance";
        body["count"] = 2;
        fault(body);
        try {
            scope.adapter.get_spot_base_qty_strict("ETHUSDT");
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
        }
        EXPECT_THROW(scope.adapter.get_spot_available_base_balance_strict("ETH"), std::exception) << c.name;
    }
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_base_qty_strict("ETHUSDT"), 1.5);
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_available_base_balance_strict("DOGE"), 0.0);
    probe(scope.adapter)._set_demo_mode(true);
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_base_qty_strict("ETHUSDT"), 0.0);
    probe(scope.adapter)._set_demo_mode(false);
}

TEST_F(AdapterSim, SellOutOfTheWholeWallet) {
    {
        wallet("ETH", 0.0);
        mark();
        ScopedCapture capture;
        // An empty wallet gives an empty optional rather than a synthetic answer, so callers can
        // tell "nothing to sell" from a sale.
        EXPECT_FALSE(scope.adapter.spot_market_sell_wallet_qty("ETHUSDT").has_value());
        EXPECT_TRUE(order_bodies().empty());
        EXPECT_TRUE(capture->contains("[SPOT MODE] SELL skipped: zero spendable base on first attempt"));
    }
    {
        wallet("ETH", 0.5);
        mark();
        ScopedCapture capture;
        // In spot there is no position to close, so closing sells the wallet's whole base balance
        // through the same path as spot_market_sell_wallet_qty. The padded symbol is trimmed on
        // the way.
        const auto a = scope.adapter.close_position(" ETHUSDT ", "spot");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(_answer_ret_code(*a), 0) << a->dump();
        // The adapter adds the remaining balance to the exchange's own answer, and the order id
        // must survive next to it.
        EXPECT_DOUBLE_EQ((*a)["result"]["remainingBaseAfterClose"].get<double>(), 0.0);
        EXPECT_TRUE((*a)["result"].contains("orderId"));
        EXPECT_EQ(order_bodies(), (std::vector<Json>{Json{{"category", "spot"},
                                                          {"symbol", "ETHUSDT"},
                                                          {"side", "Sell"},
                                                          {"orderType", "Market"},
                                                          {"qty", "0.5"},
                                                          {"marketUnit", "baseCoin"}}}));
        // The total covers the whole test so far. One wait of 0.35 seconds therefore also proves
        // that the attempt on the empty wallet above did not wait.
        EXPECT_DOUBLE_EQ(clock->slept, 0.35);
        EXPECT_TRUE(capture->contains("[SPOT MODE] close_position: flatten spot wallet via market SELL"));
        EXPECT_TRUE(
            capture->contains("[SPOT MODE] SELL requested symbol=ETHUSDT max_base_qty=0.0 attempts_cap=3"));
        EXPECT_TRUE(capture->contains("[SPOT MODE] selling base asset qty=0.5 (attempt 1/3 avail=0.5)"));
        EXPECT_TRUE(capture->contains(
            "[SPOT MODE] spot SELL completed, remaining base_qty=0.0 (within substantial threshold)"));
    }
    {
        // Rounding 0.123456 to the 5-decimal step would ask for more than the wallet holds.
        wallet("ETH", 0.123456);
        mark();
        const auto a = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(_answer_ret_code(*a), 0) << a->dump();
        // Sales round down to the step. The nearest value, 0.12346, would exceed the 0.123456 held
        // and be refused, so 0.000006 stays behind and the close still counts as complete.
        EXPECT_EQ(sold_quantities(), std::vector<std::string>{"0.12345"});
        EXPECT_NEAR((*a)["result"]["remainingBaseAfterClose"].get<double>(), 0.000006, 1e-12);
    }
}

TEST_F(AdapterSim, RetryThatFindsNothingToSellReturnsTheEarlierSale) {
    wallet("ETH", 1.0);
    // During the wait a residual shows up and is seen by the post-sell read; the next reads find
    // no ETH row (an accepted answer without the coin), as the exchange answers for an empty coin.
    clock->hook = [this](int n) {
        if (n == 1) {
            wallet("ETH", 0.3);
            fault(Json{{"path", "/v5/account/wallet-balance"}, {"count", 1}, {"delay_ms", 1}});
            fault(Json{{"path", "/v5/account/wallet-balance"}, {"count", 2}, {"retCode", 0}});
        }
    };
    mark();
    ScopedCapture capture;
    const auto a = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(_answer_ret_code(*a), 0) << a->dump();
    ASSERT_EQ(requests("/v5/order/create").size(), 1U);
    const Json booked = testing::last_of(admin("GET", "/sim/orders")["orders"]);
    ASSERT_TRUE(booked.value("orderId", Json()).is_string()) << booked.dump();
    // The earlier sale's own answer, not the synthetic one without an order.
    EXPECT_EQ((*a)["result"]["orderId"], booked["orderId"]) << a->dump();
    EXPECT_TRUE(capture->contains("[SPOT MODE] retrying residual sell remaining_wallet=0.3 attempt_next=2"));
    EXPECT_TRUE(capture->contains("[SPOT MODE] selling base asset qty=0.0 (attempt 2/3 avail=0.0)"));
    EXPECT_TRUE(
        capture->contains("[SPOT MODE] spot SELL completed, remaining base_qty=0.0 (post-retry idle)"));
    EXPECT_EQ(clock->sleeps, 1);
}

TEST_F(AdapterSim, CappedSellOutNeverSellsMoreThanTheCap) {
    wallet("ETH", 2.0);
    mark();
    // A spot short is a sale from the wallet limited to the given quantity: 0.5 out of 2.0 leaves
    // 1.5, and the rest of the wallet does not count as an unsold residual.
    const auto a = scope.adapter.open_short("ETHUSDT", 0.5, "spot");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(_answer_ret_code(*a), 0) << a->dump();
    EXPECT_DOUBLE_EQ((*a)["result"]["remainingBaseAfterClose"].get<double>(), 1.5);
    EXPECT_EQ(sold_quantities(), std::vector<std::string>{"0.5"});

    // Only part of the sale shows in the wallet and no order row tells otherwise: the next
    // attempt offers just the unsold part of the cap.
    wallet("ETH", 2.0);
    // With both order lookups failing, the adapter can judge what was sold from the wallet alone.
    // The count of 10 is more than the attempts of this sale should need.
    fault(Json{{"path", "/v5/order/realtime"}, {"count", 10}, {"http_status", 502}});
    fault(Json{{"path", "/v5/order/history"}, {"count", 10}, {"http_status", 502}});
    // The sale above already slept, so the counter must restart for the hook to act on the first
    // wait of the next sale.
    clock->sleeps = 0;
    clock->hook = [this](int n) {
        if (n == 1) {
            // The sale of 0.5 leaves 1.5, and the hook raises it to 1.7. Only 0.3 of the cap then
            // appears sold, so the next attempt offers 0.2 and the wallet ends at 1.5.
            wallet("ETH", 1.7);
        }
    };
    mark();
    const auto b = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT", 0.5);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(_answer_ret_code(*b), 0) << b->dump();
    EXPECT_EQ(sold_quantities(), (std::vector<std::string>{"0.5", "0.2"}));
    EXPECT_DOUBLE_EQ((*b)["result"]["remainingBaseAfterClose"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(eth(), 1.5);

    // A cap that the minimum quantity (0.000011) would raise to twice its size is not sold at all.
    price("spot", "BTCUSDT", 1000000.0);
    wallet("BTC", 2.0);
    mark();
    const auto tiny = scope.adapter.spot_market_sell_wallet_qty("BTCUSDT", 0.0000055);
    ASSERT_TRUE(tiny.has_value());
    // Nothing was sold while the wallet still holds 2 BTC, so the answer is the adapter's own
    // failure with retCode -1. A caller that just tests for a value would miss it.
    EXPECT_EQ((*tiny)["retCode"], -1) << tiny->dump();
    EXPECT_EQ((*tiny)["retMsg"], "SPOT_SELL_PREP_FAILED_WITH_SUBSTANTIAL_BALANCE");
    EXPECT_TRUE(requests("/v5/order/create").empty());

    // A cap larger than the wallet sells the wallet.
    clock->hook = nullptr;
    wallet("ETH", 0.3);
    mark();
    const auto c = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT", 5.0);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(sold_quantities(), std::vector<std::string>{"0.3"});
    EXPECT_DOUBLE_EQ((*c)["result"]["remainingBaseAfterClose"].get<double>(), 0.0);
}

TEST_F(AdapterSim, SellOutEndsOnceLessThanOneStepOfTheGoalIsLeft) {
    // ETHUSDT publishes no minimum quantity (threshold 1e-06) and a step of 0.00001: the 0.000006
    // beyond 0.12345 cannot be sold by any order.
    struct Case {
        const char* name;
        double wallet;
        double cap;
        // What the wallet holds after 0.12345 is sold, so 2.0 leaves 1.87655.
        double left;
    };
    const Case cases[] = {
        {"cap below the wallet", 2.0, 0.123456, 1.876550},
        {"cap of the whole wallet", 0.123456, 0.123456, 0.000006},
        {"no cap", 0.123456, 0.0, 0.000006},
    };
    // In the first case 1.87655 remains, far above the threshold, yet just 0.000006 of the cap is
    // unsold. Completion is thus judged by what is left of the goal, not by the wallet, or the
    // loop would retry an order it cannot place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wallet("ETH", c.wallet);
        mark();
        ScopedCapture capture;
        const auto a = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT", c.cap);
        ASSERT_TRUE(a.has_value()) << c.name;
        EXPECT_EQ(_answer_ret_code(*a), 0) << c.name << ": " << a->dump();
        EXPECT_TRUE((*a)["result"]["orderId"].is_string()) << c.name << ": the sale's own answer";
        EXPECT_NEAR((*a)["result"]["remainingBaseAfterClose"].get<double>(), c.left, 1e-12) << c.name;
        EXPECT_EQ(sold_quantities(), std::vector<std::string>{"0.12345"}) << c.name;
        // Checks the balance the adapter reported against a separate read of the wallet.
        EXPECT_NEAR(eth(), c.left, 1e-12) << c.name;
        EXPECT_FALSE(capture->contains("retrying residual sell")) << c.name;
    }
}

TEST_F(AdapterSim, ResidualRetriesFollowTheSetting) {
    struct Case {
        std::optional<std::string> retries;
        std::size_t attempts;
    };
    // Attempts are one more than the retries: unset means 2 retries and so 3 attempts, a negative
    // value counts as 0, and 2.9 is cut to 2.
    const Case cases[] = {{std::nullopt, 3}, {"0", 1}, {"-2", 1}, {"2.9", 3}, {"1", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries.value_or("<unset>"));
        if (c.retries) {
            scope.settings().set("SPOT_SELL_RESIDUAL_MAX_RETRIES", *c.retries);
        } else {
            // Removes the value instead of setting an empty one, so this case meets a truly absent
            // setting and the built-in default.
            scope.settings().erase("SPOT_SELL_RESIDUAL_MAX_RETRIES");
        }
        wallet("ETH", 1.0);
        // A residual of 0.3 reappears after every sale.
        clock->hook = [this](int) { wallet("ETH", 0.3); };
        mark();
        ScopedCapture capture;
        const auto a = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ((*a)["retCode"], -1) << a->dump();
        EXPECT_EQ((*a)["retMsg"], "SPOT_CLOSE_RESIDUAL_REMAINS");
        EXPECT_DOUBLE_EQ((*a)["result"]["remainingBase"].get<double>(), 0.3);
        // The last order itself was accepted and is kept inside the answer. The outer -1 speaks of
        // the close as a whole, so the two codes must not be confused.
        EXPECT_EQ(_answer_ret_code((*a)["result"]["lastPlaceOrder"]), 0);
        EXPECT_EQ(order_bodies().size(), c.attempts) << c.retries.value_or("<absent>");
        EXPECT_EQ(capture->matching("[SPOT MODE] retrying residual sell remaining_wallet=0.3").size(),
                  c.attempts - 1);
        EXPECT_TRUE(capture->contains(
            "[SPOT MODE] spot SELL close incomplete substantial residual base_qty=0.3 threshold="));
    }
}

TEST_F(AdapterSim, PostSellDelayIsReadOnEveryCall) {
    // One clean sale sleeps once, for the delay the setting says at that moment.
    const std::pair<std::optional<std::string>, double> cases[] = {
        {std::nullopt, 0.35}, {" 1.25 ", 1.25}, {"", 0.35}, {"x1", 0.35},
        {"-2", 0.0},          {"nan", 0.35},    {"0", 0.0}, {"2", 2.0},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw.value_or("<unset>"));
        if (raw) {
            scope.settings().set("SPOT_POST_SELL_BALANCE_DELAY_SEC", *raw);
        } else {
            scope.settings().erase("SPOT_POST_SELL_BALANCE_DELAY_SEC");
        }
        wallet("ETH", 0.5);
        const double slept_before = clock->slept;
        const int sleeps_before = clock->sleeps;
        ASSERT_TRUE(scope.adapter.spot_market_sell_wallet_qty("ETHUSDT").has_value());
        EXPECT_EQ(clock->sleeps - sleeps_before, 1);
        EXPECT_DOUBLE_EQ(clock->slept - slept_before, expected);
    }
}

TEST_F(AdapterSim, SellOutSyntheticAnswersAndExchangeErrors) {
    struct Case {
        double wallet;
        long long code;
        std::string msg;
    };
    // At 65000 USDT both are below the 5 USDT minimum; only the second is below the threshold
    // (0.995 of BTCUSDT's minimum quantity 0.000011).
    price("spot", "BTCUSDT", 65000.0);
    // 0.00005 is worth 3.25 and 0.00001 is worth 0.65, so neither can be sold. The threshold is
    // 0.000010945: the first balance lies above it and is reported as a failure, the second lies
    // below it and counts as closed with retCode 0.
    for (const Case& c : {Case{0.00005, -1, "SPOT_SELL_PREP_FAILED_WITH_SUBSTANTIAL_BALANCE"},
                          Case{0.00001, 0, "SPOT_RESIDUAL_DUST_UNTRADABLE"}}) {
        wallet("BTC", c.wallet);
        mark();
        const auto a = scope.adapter.spot_market_sell_wallet_qty("BTCUSDT");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ((*a)["retCode"], c.code);
        EXPECT_EQ((*a)["retMsg"], c.msg);
        EXPECT_DOUBLE_EQ((*a)["result"]["remainingBase"].get<double>(), c.wallet);
        EXPECT_TRUE(order_bodies().empty());
    }

    // The sell-out's own wallet reads let client errors through (the plain balance read does not).
    wallet("ETH", 1.0);
    fault(Json{{"path", "/v5/account/wallet-balance"}, {"count", 1}, {"http_status", 502}});
    mark();
    // The failure hits a read made before any order, so the error leaves nothing half done.
    // Reading it as zero instead would make a full wallet look already sold.
    EXPECT_THROW(scope.adapter.spot_market_sell_wallet_qty("ETHUSDT"), FailedRequestError);
    EXPECT_TRUE(requests("/v5/order/create").empty());

    fault(Json{{"path", "/v5/order/create"},
               {"count", 1},
               {"retCode", 170131},
               {"retMsg", "Insufficient balance."}});
    mark();
    ScopedCapture capture;
    const auto refused = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT");
    ASSERT_TRUE(refused.has_value());
    // The exchange's own code is handed to the caller unchanged, unlike the synthetic answers
    // above with -1 or 0.
    EXPECT_EQ((*refused)["retCode"], 170131);
    EXPECT_EQ(requests("/v5/order/create").size(), 1U) << "a refused sell is not repeated";
    EXPECT_TRUE(capture->contains("[SPOT MODE] spot SELL exchange error retCode=170131 body="));
    // The refused order must not have touched the balance.
    EXPECT_DOUBLE_EQ(eth(), 1.0);
}

TEST_F(AdapterSim, AcceptedSaleStaysASaleWhenALaterStepFails) {
    const Json refused_read{{"path", "/v5/account/wallet-balance"}, {"retCode", 10016}, {"retMsg", "busy"}};
    const Json pass_one_read{{"path", "/v5/account/wallet-balance"}, {"count", 1}, {"delay_ms", 1}};
    struct Case {
        const char* name;
        double wallet;
        double cap;
        std::function<void(int)> hook;  // after the n-th post-sale wait
        std::size_t booked;
        Json remaining;       // remainingBaseAfterClose: null when unknown
        const char* warning;  // a line of the outcome
    };
    const std::vector<Case> cases = {
        {"post-sale read refused", 1.0, 0.0, [&](int) { fault(refused_read); }, 1, Json(),
         "[SPOT MODE] spot SELL accepted, remaining base_qty unknown symbol=ETHUSDT err=Bybit API error: "
         "busy "
         "(code: 10016)"},
        {"post-sale read HTTP 502, capped", 2.0, 0.5,
         [&](int) {
             fault(Json{{"path", "/v5/account/wallet-balance"}, {"http_status", 502}});
         },
         1, Json(), "[SPOT MODE] spot SELL accepted, remaining base_qty unknown symbol=ETHUSDT err=HTTP 502"},
        {"read before the retry fails", 1.0, 0.0,
         [&](int) {
             wallet("ETH", 0.3);
             fault(pass_one_read);
             fault(refused_read);
         },
         1, Json(), "[SPOT MODE] spot SELL accepted, remaining base_qty unknown symbol=ETHUSDT"},
        {"read after the retry fails", 1.0, 0.0,
         [&](int n) {
             if (n == 1) {
                 wallet("ETH", 0.3);
             } else {
                 fault(refused_read);
             }
         },
         2, Json(), "[SPOT MODE] spot SELL accepted, remaining base_qty unknown symbol=ETHUSDT"},
        {"retry refused", 1.0, 0.0,
         [&](int) {
             wallet("ETH", 0.3);
             fault(Json{
                 {"path", "/v5/order/create"}, {"retCode", 170131}, {"retMsg", "Insufficient balance."}});
         },
         1, 0.3, "[SPOT MODE] residual sell refused, earlier sale stands remaining_base_qty=0.3"},
        // 0.0001 ETH at 3000 is below the 5 USDT minimum, yet above the 1e-06 threshold.
        {"retry below the minimum value", 1.0, 0.0, [&](int) { wallet("ETH", 0.0001); }, 1, 0.0001,
         "[SPOT MODE] spot SELL not placed (below min / prep None) remaining_base_qty=0.0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wallet("ETH", c.wallet);
        clock->sleeps = 0;
        clock->hook = c.hook;
        mark();
        ScopedCapture capture;
        std::optional<Json> a;
        try {
            a = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT", c.cap);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": raised " << e.what();
        }
        clock->hook = nullptr;
        if (!a) {
            ADD_FAILURE() << c.name << ": no answer";
            continue;
        }
        EXPECT_EQ(_answer_ret_code(*a), 0) << c.name << ": " << a->dump();
        ASSERT_EQ(order_bodies().size(), c.booked) << c.name;
        const Json booked = admin("GET", "/sim/orders")["orders"].back();
        EXPECT_EQ((*a)["result"]["orderId"], booked["orderId"]) << c.name << ": " << a->dump();
        EXPECT_EQ((*a)["result"]["remainingBaseAfterClose"], c.remaining) << c.name << ": " << a->dump();
        EXPECT_TRUE(capture->contains(c.warning)) << c.name;
        EXPECT_FALSE(capture->contains("spot SELL close incomplete")) << c.name;
    }
}

TEST_F(AdapterSim, SpotOrderRowFromOpenOrdersOrHistory) {
    wallet("ETH", 0.4);
    const auto sold = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT");
    ASSERT_TRUE(sold.has_value());
    const auto oid = spot_order_id_from_response(*sold);
    ASSERT_TRUE(oid.has_value());

    const auto row = probe(scope.adapter).spot_fetch_order_row(" ETHUSDT ", " " + *oid + " ");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["orderId"], *oid);
    EXPECT_EQ((*row)["orderStatus"], "Filled");
    EXPECT_DOUBLE_EQ(_safe_float((*row)["cumExecQty"]), 0.4);

    fault(Json{{"path", "/v5/order/realtime"}, {"count", 1}, {"http_status", 502}});
    EXPECT_TRUE(probe(scope.adapter).spot_fetch_order_row("ETHUSDT", *oid).has_value());
    fault(Json{{"path", "/v5/order/realtime"}, {"count", 1}, {"http_status", 503}});
    fault(Json{{"path", "/v5/order/history"}, {"count", 1}, {"garbage", true}});
    EXPECT_FALSE(probe(scope.adapter).spot_fetch_order_row("ETHUSDT", *oid).has_value());
    EXPECT_FALSE(probe(scope.adapter).spot_fetch_order_row("ETHUSDT", "no-such-order").has_value());
}

TEST_F(AdapterSim, FaultsReachCallersAsTheRightErrorKinds) {
    enum class Kind { failed_request, connection };
    struct Case {
        Json fault;
        Kind kind;
        long status;
        const char* mentions;  // the failure's own text, kept in a lookup's error
    };
    const Case cases[] = {
        {Json{{"http_status", 502}}, Kind::failed_request, 502, "HTTP 502"},
        {Json{{"garbage", true}}, Kind::failed_request, 409, "Could not decode JSON"},
        {Json{{"drop", true}}, Kind::connection, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        for (const std::string path : {"/v5/market/tickers", "/v5/order/create"}) {
            Json f = c.fault;
            f["path"] = path;
            f["count"] = 1;
            if (path == "/v5/market/tickers") {
                // A fresh client: a read on a reused connection may be redone by the transport.
                scope.adapter.reset_http_session();
            } else {
                // A live kept-alive connection that an order could be resent over.
                scope.adapter.get_last_price("BTCUSDT");
            }
            fault(f);
            mark();
            try {
                if (path == "/v5/market/tickers") {
                    scope.adapter.get_last_price("BTCUSDT");
                } else {
                    scope.adapter.open_long("BTCUSDT", 0.001);
                }
                ADD_FAILURE() << "expected an error for " << c.fault.dump() << " on " << path;
            } catch (const FailedRequestError& e) {
                EXPECT_EQ(c.kind, Kind::failed_request) << c.fault.dump();
                EXPECT_EQ(e.status_code(), c.status);
                EXPECT_NE(path, "/v5/order/create") << "an order that may be in is looked up first";
            } catch (const net::ConnectionError&) {
                EXPECT_EQ(c.kind, Kind::connection) << c.fault.dump();
                EXPECT_NE(path, "/v5/order/create") << "a lost order answer is looked up first";
            } catch (const OrderOutcomeError& e) {
                // Answered before the order ran: the lookup finds nothing, and says so.
                EXPECT_EQ(path, "/v5/order/create");
                EXPECT_TRUE(e.outcome_known());
                EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
            }
            EXPECT_EQ(requests(path).size(), 1U) << "never retried: " << path;
        }
    }

    // A rejection comes back as the answer.
    fault(Json{{"path", "/v5/order/create"}, {"count", 1}, {"retCode", 10001}, {"retMsg", "params error"}});
    mark();
    const auto rejected = scope.adapter.open_long("BTCUSDT", 0.001);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ((*rejected)["retCode"], 10001);
    EXPECT_EQ(requests("/v5/order/create").size(), 1U);

    // A slow answer runs into the client's time-out.
    BybitClientOptions o;
    o.api_key = "sandbox-key";
    o.api_secret = "sandbox-secret";
    o.timeout_seconds = 0.2;
    BybitClient quick(o);
    fault(Json{{"path", "/v5/market/tickers"}, {"count", 1}, {"delay_ms", 800}});
    try {
        quick.get_tickers({{"category", "linear"}, {"symbol", "BTCUSDT"}});
        FAIL() << "expected a time-out";
    } catch (const net::ConnectionError& e) {
        EXPECT_EQ(e.kind(), net::ConnectionError::Kind::timeout);
    }
}

TEST_F(AdapterSim, SignedCallsUseTheConfiguredKeys) {
    scope.settings().set("BYBIT_API_KEY", "wrong-key");
    // The session is renewed after each change of keys, so that the next call is signed with the
    // new settings.
    scope.adapter.reset_http_session();
    try {
        scope.adapter.open_long("BTCUSDT", 0.001);
        ADD_FAILURE() << "an unknown key must be refused";
    } catch (const FailedRequestError& e) {
        // An unknown key is refused at the HTTP level and raises, while a wrong secret, tested
        // next, comes back as an ordinary answer with a retCode.
        EXPECT_EQ(e.status_code(), 401);
        EXPECT_NE(e.message().find("API key is invalid."), std::string::npos) << e.message();
    }

    scope.settings().set("BYBIT_API_KEY", "sandbox-key");
    scope.settings().set("BYBIT_API_SECRET", "not-the-secret");
    scope.adapter.reset_http_session();
    const auto bad_sign = scope.adapter.open_long("BTCUSDT", 0.001);
    ASSERT_TRUE(bad_sign.has_value());
    EXPECT_EQ((*bad_sign)["retCode"], 10004);
    // The simulator quotes its string to sign, as the exchange does; the key does not come back.
    const std::string msg = (*bad_sign)["retMsg"].get<std::string>();
    EXPECT_EQ(msg.rfind("error sign! origin_string[", 0), 0U) << msg;
    // The quoted string to sign would normally contain the API key, so the text must have been
    // masked before it reaches callers and their logs.
    EXPECT_EQ(msg.find("sandbox-key"), std::string::npos) << msg;

    BybitClientOptions o;
    o.api_key = "sandbox-key";
    o.api_secret = "not-the-secret";
    // Turns the same refusal into an exception. Its status_code() then holds the exchange's
    // retCode, 10004, and not an HTTP status.
    o.raise_on_rejection = true;
    BybitClient raising(o);
    try {
        raising.get_wallet_balance({{"accountType", "UNIFIED"}});
        FAIL() << "expected a rejection";
    } catch (const RequestRejectedError& e) {
        EXPECT_EQ(e.status_code(), 10004);
        // The error names the method, path and query of the call, which is enough to trace it
        // without exposing the key.
        EXPECT_EQ(e.request(), "GET /v5/account/wallet-balance?accountType=UNIFIED");
        EXPECT_EQ(std::string(e.what()).find("sandbox-key"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace zerva::exchange
