// The adapter's pure rules: readers, mappings, texts and the answers given without any call.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "exchange/bybit_bridge.h"
#include "exchange/bybit_bridge_detail.h"
#include "support/adapter_probe.h"
#include "support/capture_sink.h"
#include "support/free_port.h"
#include "unit/exchange/exchange_test_util.h"

namespace zerva::exchange {
namespace {

using namespace detail;

using zerva::testing::AdapterScope;
using zerva::testing::ScopedCapture;

// A loopback address with nobody behind it, chosen once for the whole program.
const std::string& nothing_url() {
    static const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    return url;
}

// Settings pointing the client at a loopback port with nobody behind it: any exchange call
// fails with a connection error, so an answer that comes back proves no call was made.
void point_at_nothing(AdapterScope& scope) {
    scope.settings().set("BYBIT_API_KEY", "k");
    scope.settings().set("BYBIT_API_SECRET", "s");
    scope.settings().set("BYBIT_TESTNET_BASE_URL", nothing_url());
}

// The test hooks and the order steps are the adapter's own: a caller outside it cannot reach them
// (a test goes through the probe).
template <class Adapter>
concept hooks_public = requires(Adapter& a) {
    a._set_demo_mode(true);
};
template <class Adapter>
concept timeout_public = requires(Adapter& a) {
    a._set_request_timeout(1.0);
};
template <class Adapter>
concept order_steps_public = requires(const Adapter& a) {
    a._place_market("ETHUSDT", "Buy", 1.0, false);
    a.spot_fetch_order_row("ETHUSDT", "1");
};
static_assert(!hooks_public<BybitAdapter> && !timeout_public<BybitAdapter> &&
              !order_steps_public<BybitAdapter>);
static_assert(hooks_public<testing::BybitAdapterProbe> && timeout_public<testing::BybitAdapterProbe>);

// Every form a caller names a market in reads by one rule: "spot" trimmed in any case is spot,
// anything else, absent included, the linear perpetual; the text given is kept as it came.
TEST(AdapterRules, MarketTypeMapping) {
    using Text = std::optional<std::string>;
    struct Case {
        MarketType given;
        Market market;
        Text text;
    };
    const std::string spot_string = " Spot\t";
    const Text linear_optional = "LINEAR";
    const Case cases[] = {
        {"spot", Market::spot, "spot"},
        {" SPOT ", Market::spot, " SPOT "},
        {"Spot", Market::spot, "Spot"},
        {"", Market::linear, ""},
        {"inverse", Market::linear, "inverse"},
        {"linear", Market::linear, "linear"},
        {"spots", Market::linear, "spots"},
        {"s pot", Market::linear, "s pot"},
        {std::nullopt, Market::linear, std::nullopt},
        {static_cast<const char*>(nullptr), Market::linear, std::nullopt},
        {spot_string, Market::spot, spot_string},
        {linear_optional, Market::linear, linear_optional},
        {Text(" spot"), Market::spot, " spot"},
        {Text(), Market::linear, std::nullopt},
        {Market::spot, Market::spot, "spot"},
        {Market::linear, Market::linear, "linear"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.given.text().value_or("<absent>");
        SCOPED_TRACE(shown);
        EXPECT_EQ(c.given.market(), c.market);
        EXPECT_EQ(c.given.text(), c.text);
        EXPECT_EQ(c.given.is_spot(), c.market == Market::spot);
        EXPECT_STREQ(c.given.category(), market_text(c.market));
        EXPECT_EQ(_get_category(c.given), market_text(c.market));
        EXPECT_EQ(_is_spot(c.given), c.market == Market::spot);
    }
    EXPECT_STREQ(CATEGORY, "linear");
}

TEST(AdapterRules, FloatReaders) {
    const std::pair<Json, double> safe[] = {
        {Json(), 7.0},        {Json(3), 3.0},        {Json(2.5), 2.5},     {Json(" 2.5 "), 2.5},
        {Json(""), 7.0},      {Json("   "), 7.0},    {Json("abc"), 7.0},   {Json(true), 1.0},
        {Json("1e-3"), 1e-3}, {Json::object(), 7.0}, {Json::array(), 7.0}, {Json("-4"), -4.0},
    };
    for (const auto& [value, expected] : safe) {
        EXPECT_DOUBLE_EQ(_safe_float(value, 7.0), expected) << value.dump();
    }
    EXPECT_DOUBLE_EQ(_safe_float(Json()), 0.0);
    // Non-finite values come back as they read, never as the default.
    EXPECT_TRUE(std::isnan(_safe_float(Json(" nan "), 7.0)));
    EXPECT_EQ(_safe_float(Json("inf"), 7.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(_safe_float(Json(-std::numeric_limits<double>::infinity()), 7.0),
              -std::numeric_limits<double>::infinity());

    const std::pair<Json, std::optional<double>> positive[] = {
        {Json(), std::nullopt},     {Json(""), std::nullopt},
        {Json(" "), std::nullopt},  {Json("0"), std::nullopt},
        {Json("-1"), std::nullopt}, {Json("x"), std::nullopt},
        {Json("0.5"), 0.5},         {Json(2), 2.0},
    };
    for (const auto& [value, expected] : positive) {
        EXPECT_EQ(_optional_positive_float(value), expected) << value.dump();
    }
}

TEST(AdapterRules, RetCodeReading) {
    const std::pair<Json, long long> cases[] = {
        {Json{{"retCode", 0}}, 0},
        {Json{{"retCode", "0"}}, 0},
        {Json{{"retCode", " 10001 "}}, 10001},
        {Json{{"retCode", "0.0"}}, -1},
        {Json{{"retCode", nullptr}}, -1},
        {Json::object(), -1},
        {Json::array(), -1},
        {Json("ok"), -1},
        {Json{{"retCode", 110043}}, 110043},
        {Json{{"retCode", "abc"}}, -1},
        {Json{{"retCode", "-100000000000000000"}}, -1},  // 19 characters with the sign
        {Json{{"retCode", "100000000000000000"}}, 100000000000000000},
        {Json{{"retCode", 10001.9}}, 10001},
        {Json{{"retCode", 1e30}}, -1},
        {Json{{"retCode", true}}, 1},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(_answer_ret_code(answer), expected) << answer.dump();
    }
}

TEST(AdapterRules, TickerRowSelectionNeverTakesTheFirstRowBlindly) {
    const Json rows = Json::array({"junk", Json{{"symbol", "BTCUSDT"}, {"lastPrice", "1"}},
                                   Json{{"symbol", " ethusdt "}, {"lastPrice", "2"}}});
    EXPECT_EQ(_ticker_row_for_symbol(rows, " ETHusdt")["lastPrice"], "2");

    Json others = Json::array();
    for (int i = 0; i < 10; ++i) {
        others.push_back(Json{{"symbol", "SYM" + std::to_string(i)}});
    }
    try {
        _ticker_row_for_symbol(others, " solusdt ");
        FAIL() << "expected no matching row";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Ticker row non trovata per symbol='SOLUSDT'; simboli in risposta: ['SYM0', 'SYM1', 'SYM2', "
            "'SYM3', 'SYM4', 'SYM5', 'SYM6', 'SYM7']");
    }
    // Every listed symbol is quoted text, whatever the row held; rows that are not objects are skipped.
    const Json odd = Json::array({Json{{"symbol", 42}}, "junk", Json{{"lastPrice", "1"}},
                                  Json{{"symbol", nullptr}}, Json{{"symbol", "ETHUSDT"}}});
    try {
        _ticker_row_for_symbol(odd, "BTCUSDT");
        FAIL() << "expected no matching row";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Ticker row non trovata per symbol='BTCUSDT'; simboli in risposta: ['42', '', '', 'ETHUSDT']");
    }
    EXPECT_THROW(_ticker_row_for_symbol(Json::array(), "BTCUSDT"), std::runtime_error);
}

TEST(AdapterRules, IndexVersusMarkWithClampedThreshold) {
    AdapterScope scope;
    struct Case {
        std::optional<std::string> threshold;
        double index;
        double mark;
        double expected;
        bool aligned;
    };
    const Case cases[] = {
        {std::nullopt, 0.0, 100.0, 100.0, true},    {std::nullopt, 106.0, 100.0, 100.0, true},
        {std::nullopt, 105.0, 100.0, 105.0, false},  // exactly the threshold stays
        {std::nullopt, 95.0, 100.0, 95.0, false},   {std::nullopt, -3.0, 100.0, 100.0, true},
        {std::nullopt, 50.0, 0.0, 50.0, false},     {std::nullopt, 0.0, 0.0, 0.0, false},
        {std::nullopt, -1.0, -5.0, 0.0, false},     {"0", 100.02, 100.0, 100.0, true},  // acts as 0.0001
        {"0", 100.005, 100.0, 100.005, false},      {"5", 290.0, 100.0, 290.0, false},  // acts as 2.0
        {"5", 301.0, 100.0, 100.0, true},           {"", 106.0, 100.0, 100.0, true},    // blank acts as 0.05
        {"abc", 104.0, 100.0, 104.0, false},        {"0.2", 115.0, 100.0, 115.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        if (c.threshold) {
            scope.settings().set("BYBIT_TICKER_INDEX_MARK_MAX_REL_DEV", *c.threshold);
        } else {
            scope.settings().erase("BYBIT_TICKER_INDEX_MARK_MAX_REL_DEV");
        }
        const auto [index, aligned] = _normalize_index_vs_mark(c.index, c.mark);
        EXPECT_DOUBLE_EQ(index, c.expected) << c.threshold.value_or("-") << " " << c.index << " " << c.mark;
        EXPECT_EQ(aligned, c.aligned) << c.threshold.value_or("-") << " " << c.index << " " << c.mark;
    }
}

TEST(AdapterRules, KlineIntervalTableIsExact) {
    const std::pair<const char*, const char*> cases[] = {
        {"1m", "1"},   {"1", "1"},      {"3m", "3"},    {"5", "5"},      {"15m", "15"},  {"30", "30"},
        {"1h", "60"},  {"60m", "60"},   {"2h", "120"},  {"120m", "120"}, {"4h", "240"},  {"240", "240"},
        {"6h", "360"}, {"360m", "360"}, {"12h", "720"}, {"720", "720"},  {"1d", "D"},    {"1D", "D"},
        {"d", "D"},    {"D", "D"},      {"1w", "W"},    {"1W", "W"},     {"w", "W"},     {"1M", "M"},
        {"M", "M"},    {"m", "M"},      {"45", "45"},   {"1H", "1H"},    {" 1h", " 1h"}, {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(_map_kline_interval(in), out) << "'" << in << "'";
    }
}

TEST(AdapterRules, SpotQuantityDecimalsAndText) {
    struct Case {
        Json lot;
        double qty;
        int decimals;
        std::string text;
    };
    const Case cases[] = {
        {Json{{"basePrecision", "0.0001"}}, 0.123456, 4, "0.1235"},
        {Json{{"basePrecision", "1"}}, 2.6, 0, "3"},
        {Json{{"basePrecision", "1"}}, 2.5, 0, "2"},  // exact tie goes to even
        {Json::object(), 0.123456789, 8, "0.12345679"},
        {Json{{"basePrecision", "0.0001"}}, 1.5, 4, "1.5"},
        {Json{{"basePrecision", "0.10"}}, 0.25, 2, "0.25"},
        {Json{{"basePrecision", " 0.000000000000001 "}}, 0.123456789012345, 15, "0.123456789"},
        {Json{{"basePrecision", "0.0001"}}, 0.00004, 4, "0"},
        {Json{{"basePrecision", 0.001}}, 1.23456, 3, "1.235"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lot.dump());
        EXPECT_EQ(_spot_qty_decimals_from_lot_filter(c.lot), c.decimals) << c.lot.dump();
        EXPECT_EQ(_format_spot_order_qty(c.qty, c.lot), c.text) << c.lot.dump() << " " << c.qty;
    }
}

TEST(AdapterRules, SpotMinimumsFromFilterThenRow) {
    const Json both_in_lot = {{"lotSizeFilter", {{"minOrderQty", "0.01"}, {"minOrderAmt", "5"}}}};
    EXPECT_EQ(_spot_min_order_qty_amt(both_in_lot),
              std::make_pair(std::optional<double>(0.01), std::optional<double>(5.0)));
    const Json on_row = {
        {"lotSizeFilter", {{"minOrderQty", ""}}}, {"minOrderQty", "0.2"}, {"minOrderAmt", "10"}};
    EXPECT_EQ(_spot_min_order_qty_amt(on_row),
              std::make_pair(std::optional<double>(0.2), std::optional<double>(10.0)));
    const Json none = {{"lotSizeFilter", "not an object"}, {"minOrderAmt", "0"}};
    EXPECT_EQ(_spot_lot_size_filter(none), Json::object());
    EXPECT_EQ(_spot_min_order_qty_amt(none),
              std::make_pair(std::optional<double>(), std::optional<double>()));
}

TEST(AdapterRules, WalletCoinSpendableFallbacks) {
    const std::pair<Json, double> cases[] = {
        {Json{{"availableToTrade", "0"}, {"transferBalance", "1.5"}}, 1.5},
        {Json{{"availableToTrade", "2"}, {"transferBalance", "1.5"}}, 2.0},
        {Json{{"availableToTrade", ""}, {"availableBalance", "0.7"}}, 0.7},
        {Json{{"availableToWithdraw", "0.3"}, {"walletBalance", "9"}}, 0.3},
        {Json{{"walletBalance", "2"}, {"locked", "0.5"}}, 1.5},
        {Json{{"walletBalance", "2"}, {"locked", "3"}}, 0.0},
        {Json{{"walletBalance", "2"}}, 2.0},
        {Json::object(), 0.0},
    };
    for (const auto& [row, expected] : cases) {
        SCOPED_TRACE(row);
        EXPECT_DOUBLE_EQ(_wallet_coin_spendable_qty(row), expected) << row.dump();
    }
}

TEST(AdapterRules, SpotBaseQuoteSplit) {
    using R = std::pair<std::string, std::optional<std::string>>;
    const std::pair<std::optional<std::string>, R> cases[] = {
        {"ETHUSDT", {"ETH", "USDT"}}, {"BTCUSDC", {"BTC", "USDC"}},       {"ETHBTC", {"ETH", "BTC"}},
        {" solusd ", {"SOL", "USD"}}, {"USDT", {"USDT", std::nullopt}},   {"XYZ", {"XYZ", std::nullopt}},
        {"", {"", std::nullopt}},     {std::nullopt, {"", std::nullopt}}, {"BTCEUR", {"BTC", "EUR"}},
    };
    for (const auto& [symbol, expected] : cases) {
        SCOPED_TRACE(symbol.value_or("<absent>"));
        EXPECT_EQ(_spot_parse_base_quote(symbol), expected) << symbol.value_or("<absent>");
    }
}

TEST(AdapterRules, PriceAndLinearQuantityTexts) {
    const std::pair<double, const char*> prices[] = {{1990.5, "1990.5"}, {2020.25, "2020.25"},
                                                     {2000.0, "2000"},   {0.000123, "0.000123"},
                                                     {0.0, "0"},         {1e-11, "0"}};
    for (const auto& [p, text] : prices) {
        EXPECT_EQ(_price_str_for_bybit(p), text) << p;
    }
    const std::pair<double, const char*> qtys[] = {
        {1.0, "1.0"}, {0.01, "0.01"}, {0.00005, "5e-05"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& [q, text] : qtys) {
        EXPECT_EQ(_linear_qty_str(q), text) << q;
    }
}

TEST(AdapterRules, OrderIdFromAnswer) {
    const std::pair<Json, std::optional<std::string>> cases[] = {
        {Json{{"retCode", 0}, {"result", {{"orderId", " 123 "}}}}, "123"},
        {Json{{"retCode", "0"}, {"result", {{"orderId", 456}}}}, "456"},
        {Json{{"retCode", 10001}, {"result", {{"orderId", "123"}}}}, std::nullopt},
        {Json{{"retCode", 0}, {"result", {{"orderId", "  "}}}}, std::nullopt},
        {Json{{"retCode", 0}, {"result", {{"orderId", nullptr}}}}, std::nullopt},
        {Json{{"retCode", 0}}, std::nullopt},
        {Json{{"result", {{"orderId", "1"}}}}, std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(spot_order_id_from_response(answer), expected) << answer.dump();
    }
}

TEST(AdapterRules, PositionSnapshotFromRow) {
    struct Case {
        Json row;
        Json leverage;
        Json margin_mode;
        double avg_price;
    };
    const Case cases[] = {
        {Json{{"leverage", "10x"}, {"tradeMode", 0}, {"avgPrice", "100.5"}, {"entryPrice", "99"}}, 10,
         "cross", 100.5},
        {Json{{"leverage", " 12.5 "}, {"tradeMode", "1"}, {"avgPrice", ""}, {"entryPrice", "99"}}, 12,
         "isolated", 99.0},
        {Json{{"leverage", ""}, {"tradeMode", 2}, {"entryPrice", "7"}}, Json(), "raw:2", 7.0},
        {Json{{"leverage", "abc"}, {"avgPrice", "x"}}, Json(), Json(), 0.0},
        {Json{{"leverage", 5}, {"tradeMode", " 0 "}, {"avgPrice", 0}}, 5, "cross", 0.0},
        {Json{{"leverage", "3X"}}, Json(), Json(), 0.0},  // only a lower-case x is removed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.dump());
        const Json s = _snapshot_from_position_row(c.row);
        EXPECT_EQ(s["leverage"], c.leverage) << c.row.dump();
        EXPECT_EQ(s["margin_mode"], c.margin_mode) << c.row.dump();
        EXPECT_DOUBLE_EQ(s["avg_price"].get<double>(), c.avg_price) << c.row.dump();
        EXPECT_EQ(s["leverage_raw"], c.row.value("leverage", Json()));
        EXPECT_EQ(s["tradeMode_raw"], c.row.value("tradeMode", Json()));
    }
    const Json full = _snapshot_from_position_row(Json{
        {"symbol", "BTCUSDT"}, {"side", "Sell"}, {"size", "0.02"}, {"stopLoss", "0.00"}, {"takeProfit", ""}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : full.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"symbol", "side", "size", "avg_price", "leverage", "leverage_raw",
                                        "margin_mode", "tradeMode_raw", "stop_loss_raw", "take_profit_raw"}));
    EXPECT_EQ(full["side"], "Sell");
    EXPECT_DOUBLE_EQ(full["size"].get<double>(), 0.02);
    EXPECT_EQ(full["stop_loss_raw"], "0.00");
    EXPECT_EQ(full["take_profit_raw"], "");
}

TEST(AdapterClient, MissingKeysFailEveryClientOperation) {
    AdapterScope scope;
    const std::string message =
        "ENV non caricato o variabili mancanti: BYBIT_API_KEY e/o BYBIT_API_SECRET non trovate";
    scope.settings().set("BYBIT_API_KEY", "only-key");
    scope.settings().set("BYBIT_API_SECRET", "");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { scope.adapter._get_session(); }, [&] { scope.adapter.get_last_price("BTCUSDT"); },
             [&] { scope.adapter.get_klines("BTCUSDT", "1h"); },
             [&] { scope.adapter.open_long("BTCUSDT", 0.01); },
             [&] { probe(scope.adapter)._place_market("BTCUSDT", "Buy", 0.0, false); },
             [&] { scope.adapter.get_spot_available_base_balance("ETH"); }}) {
        try {
            call();
            FAIL() << "expected the missing-keys error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // The instrument row turns the failure into absent, with the warning.
    ScopedCapture capture;
    EXPECT_FALSE(_fetch_spot_instrument_row(scope.adapter, "ETHUSDT").has_value());
    const auto failed =
        capture->matching("[SPOT MODE] instruments-info failed symbol=ETHUSDT err=ENV non caricato");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_NE(failed[0].find("\nTraceback (most recent call last):\n"), std::string::npos) << failed[0];
}

TEST(AdapterClient, SharedClientIsReusedUntilReset) {
    AdapterScope scope;
    point_at_nothing(scope);
    const auto first = scope.adapter._get_session();
    EXPECT_EQ(scope.adapter._get_session(), first);
    scope.settings().erase("BYBIT_API_KEY");
    EXPECT_EQ(scope.adapter._get_session(), first) << "keys are read when the client is built, not after";
    scope.adapter.reset_http_session();
    EXPECT_THROW(scope.adapter._get_session(), std::runtime_error);
    scope.settings().set("BYBIT_API_KEY", "k2");
    const auto second = scope.adapter._get_session();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->base_url(), nothing_url());
    EXPECT_FALSE(second->raises_on_rejection());
}

TEST(AdapterClient, GuardsThatAnswerBeforeAnyExchangeCall) {
    AdapterScope scope;
    point_at_nothing(scope);
    ScopedCapture capture;

    EXPECT_FALSE(scope.adapter.get_positions("BTCUSDT", " Spot ").has_value());
    EXPECT_FALSE(scope.adapter.snapshot_open_position("BTCUSDT", "spot").has_value());
    EXPECT_EQ(capture->matching("[SPOT MODE] skipping positions").size(), 2U);

    for (const double qty : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        for (const char* mt : {"linear", "spot"}) {
            try {
                probe(scope.adapter)._place_market("BTCUSDT", "Buy", qty, false, mt);
                FAIL() << "expected the quantity error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "qty deve essere > 0");
            }
        }
    }
    // An opening spot short of 0 must not turn into "sell the whole wallet".
    EXPECT_THROW(scope.adapter.open_short("ETHUSDT", 0.0, "spot"), std::runtime_error);

    try {
        scope.adapter.set_trading_stop_prices("BTCUSDT", 0.0, 2020.25);
        FAIL() << "expected the stop price error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stop_loss/take_profit devono essere > 0: sl=0.0 tp=2020.25");
    }
    const Json spot_stop = scope.adapter.set_trading_stop_prices("BTCUSDT", 0.0, -1.0, 0, "spot");
    EXPECT_EQ(spot_stop,
              (Json{{"retCode", 0}, {"retMsg", "SPOT_MODE_SKIP_TPSL"}, {"result", Json::object()}}));
    EXPECT_TRUE(capture->contains("[SPOT MODE] skipping TP/SL"));

    const auto not_spot = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT", 0.0, "linear");
    ASSERT_TRUE(not_spot.has_value());
    EXPECT_EQ(*not_spot, (Json{{"retCode", -1}, {"retMsg", "not_spot_market"}, {"result", Json::object()}}));
    EXPECT_TRUE(
        capture->contains("[SPOT MODE] spot_market_sell_wallet_qty called with non-spot market_type=linear"));
    // The line quotes the market as the caller named it.
    (void)scope.adapter.spot_market_sell_wallet_qty("ETHUSDT", 0.0, std::nullopt);
    (void)scope.adapter.spot_market_sell_wallet_qty("ETHUSDT", 0.0, " Inverse ");
    EXPECT_TRUE(
        capture->contains("[SPOT MODE] spot_market_sell_wallet_qty called with non-spot market_type=None"));
    EXPECT_TRUE(capture->contains(
        "[SPOT MODE] spot_market_sell_wallet_qty called with non-spot market_type= Inverse "));

    EXPECT_FALSE(probe(scope.adapter).spot_fetch_order_row("ETHUSDT", "   ").has_value());
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_available_base_balance("  "), 0.0);
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_base_qty(""), 0.0);
    EXPECT_TRUE(capture->contains("[SPOT MODE] get_spot_base_qty: symbol non parsabile sym=''"));
}

TEST(AdapterClient, DemoModeIsReadOnceFromTheSettings) {
    AdapterScope scope;
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"true", true}, {"TRUE", true}, {"True", true},
        {" true", false},      {"1", false},   {"yes", false}, {"false", false},
    };
    for (const auto& [value, demo] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        if (value) {
            scope.settings().set("DEMO_MODE", *value);
        } else {
            scope.settings().erase("DEMO_MODE");
        }
        probe(scope.adapter)._set_demo_mode(std::nullopt);
        EXPECT_EQ(scope.adapter.DEMO_MODE(), demo) << value.value_or("<absent>");
        scope.settings().set("DEMO_MODE", demo ? "false" : "true");
        scope.adapter.init();
        EXPECT_EQ(scope.adapter.DEMO_MODE(), demo) << "fixed after the first read";
    }
}

TEST(AdapterClient, DemoModeAnswersWithoutTheExchange) {
    AdapterScope scope;
    point_at_nothing(scope);
    probe(scope.adapter)._set_demo_mode(true);

    struct Case {
        std::function<std::optional<Json>()> call;
        std::string action;
        std::optional<double> qty;
    };
    const Case cases[] = {
        {[&] { return scope.adapter.open_long("BTCUSDT", 0.02); }, "OPEN_LONG", 0.02},
        {[&] { return scope.adapter.open_short("ETHUSDT", 0.5, "spot"); }, "OPEN_SHORT", 0.5},
        {[&] { return scope.adapter.close_position("BTCUSDT"); }, "CLOSE_POSITION", std::nullopt},
        {[&] { return scope.adapter.close_position("ETHUSDT", "spot"); }, "CLOSE_POSITION", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const auto a = c.call();
        ASSERT_TRUE(a.has_value()) << c.action;
        EXPECT_EQ((*a)["retCode"], 0);
        EXPECT_EQ((*a)["retMsg"], "DEMO_MODE");
        EXPECT_EQ((*a)["status"], "demo");
        EXPECT_EQ((*a)["action"], c.action);
        const std::string oid = (*a)["result"]["orderId"];
        EXPECT_EQ(oid.rfind("demo-", 0), 0U);
        EXPECT_EQ(oid.size(), 5U + 36U);
        if (c.qty) {
            EXPECT_DOUBLE_EQ((*a)["qty"].get<double>(), *c.qty);
        } else {
            EXPECT_FALSE(a->contains("qty"));
        }
    }
    EXPECT_NE(scope.adapter.open_long("BTCUSDT", 1.0)->at("result")["orderId"],
              scope.adapter.open_long("BTCUSDT", 1.0)->at("result")["orderId"]);
    EXPECT_EQ(*scope.adapter.spot_market_sell_wallet_qty("ETHUSDT", 0.0),
              (Json{{"retCode", 0}, {"retMsg", "DEMO_MODE"}, {"result", {{"orderId", "demo-spot-sell"}}}}));
    EXPECT_EQ(scope.adapter.set_trading_stop_prices("BTCUSDT", 1.0, 2.0),
              (Json{{"retCode", -1},
                    {"retMsg", "DEMO_MODE: set_trading_stop_prices not sent"},
                    {"result", Json::object()}}));
    EXPECT_DOUBLE_EQ(scope.adapter.get_spot_available_base_balance("ETH"), 0.0);
    EXPECT_FALSE(probe(scope.adapter).spot_fetch_order_row("ETHUSDT", "abc").has_value());
}

}  // namespace
}  // namespace zerva::exchange
