/*
 * Checks the rules that turn loosely typed command and bot settings into trade inputs, from symbol
 * splitting and leverage to stop levels, together with the tolerances of the audit. Each test
 * walks a table of cases and compares plain values; no order is placed. Rules that need no state
 * are called as free functions or as static members of the probe. Rules that can fall back to the
 * bot's settings run on a real service, whose configuration is replaced before each call.
 */
#include "runner/trade/trade_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/runner_service.h"
#include "support/fake_clock.h"
#include "support/runner_probe.h"

namespace zerva::runner {
namespace {

using std::nullopt;
using std::optional;

Json parse(const char* text) {
    return Json::parse(text);
}

// Holds a service with a fake clock and without the exchange sandbox, since these rules need only
// the command and the bot configuration.
class EntryRulesTest : public ::testing::Test {
  protected:
    static RunnerServiceOptions options_with(std::shared_ptr<testing::FakeClock> c) {
        RunnerServiceOptions options;
        options.clock = std::move(c);
        return options;
    }
    EntryRulesTest() : clock(std::make_shared<testing::FakeClock>()), service(options_with(clock)) {}

    // JSON null means that the bot has no configuration at all, which differs from an empty
    // object. Each case has to call this, because the service keeps the configuration of the case
    // before.
    void with_bot_config(const Json& config) {
        if (config.is_null()) {
            probe(service)._bot.config.reset();
        } else {
            probe(service)._bot.config = config;
        }
    }

    // Must stay declared before the service: members are initialised in declaration order, and the
    // service's options are built from this pointer.
    std::shared_ptr<testing::FakeClock> clock;
    RunnerService service;
};

// Text is trimmed and upper-cased, and a known quote is cut off its end: " btcusdc " gives BTC and
// USDC. A symbol that is nothing but a quote, such as USDT, stays whole as the base, and a value
// that is not text gives an empty base.
TEST(SymbolHelpers, SplitsBaseAndQuoteBySuffixOrder) {
    struct Case {
        Json symbol;
        std::string base;
        optional<std::string> quote;
    };
    const std::vector<Case> cases = {
        {"ETHUSDT", "ETH", "USDT"}, {" btcusdc ", "BTC", "USDC"},
        {"ETHBTC", "ETH", "BTC"},   {"XRPUSD", "XRP", "USD"},
        {"BTCEUR", "BTC", "EUR"},   {"LINKETH", "LINK", "ETH"},
        {"USDT", "USDT", nullopt},  {"FOO", "FOO", nullopt},
        {"", "", nullopt},          {nullptr, "", nullopt},
        {42, "", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol.dump());
        const auto [base, quote] = _symbol_spot_base_quote(c.symbol);
        EXPECT_EQ(base, c.base) << c.symbol.dump();
        EXPECT_EQ(quote, c.quote) << c.symbol.dump();
        EXPECT_EQ(_infer_quote_currency_from_symbol(c.symbol), c.quote) << c.symbol.dump();
    }
}

// A long earns (exit - entry) * qty, so 100 to 110 with 0.5 gives 5. A short turns the sign, so
// 100 to 90 with 2 gives 20. A missing number or an unknown side gives no result, not a zero that
// would read as break-even.
TEST(SymbolHelpers, RealizedPnlBySide) {
    struct Case {
        std::string side;
        optional<double> entry, exit, qty, expected;
    };
    const std::vector<Case> cases = {
        {"LONG", 100.0, 110.0, 0.5, 5.0},       {"long", 100.0, 90.0, 2.0, -20.0},
        {" Short ", 100.0, 90.0, 2.0, 20.0},    {"SHORT", 100.0, 110.0, 1.0, -10.0},
        {"FLAT", 100.0, 110.0, 1.0, nullopt},   {"LONG", nullopt, 110.0, 1.0, nullopt},
        {"LONG", 100.0, nullopt, 1.0, nullopt}, {"LONG", 100.0, 110.0, nullopt, nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        const auto pnl = _realized_pnl_for_close(c.side, c.entry, c.exit, c.qty);
        ASSERT_EQ(pnl.has_value(), c.expected.has_value()) << c.side;
        if (pnl) {
            EXPECT_DOUBLE_EQ(*pnl, *c.expected) << c.side;
        }
    }
}

// Numbers and trimmed text both count, and so does a float without a fraction. "110043.5" is not
// cut down to a match.
TEST(SymbolHelpers, LeverageNotModifiedReadsIntegers) {
    const std::vector<std::pair<Json, bool>> cases = {
        {110043, true}, {"110043", true}, {" 110043 ", true},  {110043.0, true}, {110026, false},
        {"abc", false}, {nullptr, false}, {"110043.5", false}, {0, false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(_bybit_is_leverage_not_modified(value), expected) << value.dump();
    }
    EXPECT_EQ(BYBIT_RET_LEVERAGE_NOT_MODIFIED, 110043);
}

// Average and quantity are searched separately, each through its own keys until a positive number
// turns up. In the fourth case an empty avgPrice gives way to avgEntryPrice at 10, and "0" and "x"
// give way to filledQty at 3.
TEST(SymbolHelpers, FillParsingSkipsUnusableValues) {
    struct Case {
        Json answer;
        optional<double> avg, qty;
    };
    const std::vector<Case> cases = {
        {"not a map", nullopt, nullopt},
        {parse(R"({"retCode":0})"), nullopt, nullopt},
        {parse(R"({"result":{"avgPrice":"2500.5","cumExecQty":"0.2"}})"), 2500.5, 0.2},
        {parse(
             R"({"result":{"avgPrice":"","avgEntryPrice":" 10 ","cumExecQty":"0","execQty":"x","filledQty":3}})"),
         10.0, 3.0},
        {parse(R"({"result":{"avgPrice":"-1","avg_entry_price":7,"qty":"0.5"}})"), 7.0, 0.5},
        {parse(R"({"result":{"avgPrice":null,"qty":null}})"), nullopt, nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        const auto [avg, qty] = RunnerServiceProbe::_parse_bybit_spot_fill_avg_qty(c.answer);
        EXPECT_EQ(avg, c.avg) << c.answer.dump();
        EXPECT_EQ(qty, c.qty) << c.answer.dump();
    }
}

// Trailing x marks are dropped and fractions are cut towards zero, so 12.9 gives 12 and "-2.7"
// gives -2. Booleans, infinities and values too large for the integer type give nothing. Zero and
// negatives pass through here; the floor of 1 belongs to _resolve_entry_leverage_int.
TEST(EntryRules, LeverageCoercion) {
    const std::vector<std::pair<Json, optional<long long>>> cases = {
        {10, 10},        {"10x", 10},       {"10X", 10},        {" 7xx ", 7},     {12.9, 12},
        {"1e1", 10},     {-3, -3},          {"-2.7", -2},       {0, 0},           {"abc", nullopt},
        {"", nullopt},   {"x", nullopt},    {nullptr, nullopt}, {"nan", nullopt}, {"inf", nullopt},
        {true, nullopt}, {"1e30", nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(RunnerServiceProbe::_coerce_leverage_int(value), expected) << value.dump();
    }
}

// The bot's value is used when the command's is absent or unreadable, and 1 when neither can be
// read. The result does not fall below 1, so -3 becomes 1.
TEST_F(EntryRulesTest, EntryLeverageFallsBackToBotOnlyWhenCommandGivesNone) {
    struct Case {
        Json command;
        Json bot;
        long long expected;
    };
    const std::vector<Case> cases = {
        {parse(R"({"leverage":10})"), nullptr, 10},
        {parse(R"({"leverage":"abc"})"), parse(R"({"leverage":"5x"})"), 5},
        {parse(R"({"leverage":"abc"})"), nullptr, 1},
        {parse(R"({"leverage":0})"), parse(R"({"leverage":20})"), 1},  // 0 is a value: no fallback
        {parse(R"({"leverage":-3})"), nullptr, 1},
        {parse(R"({})"), parse(R"({"leverage":"20"})"), 20},
        {nullptr, parse(R"({"leverage":3})"), 3},
        {nullptr, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.dump());
        with_bot_config(c.bot);
        EXPECT_EQ(probe(service)._resolve_entry_leverage_int(c.command), c.expected)
            << c.command.dump() << " bot=" << c.bot.dump();
    }
}

// Command and bot are treated differently. In a command, an unusable margin_mode gives way to
// margin. In the bot configuration a non-empty margin_mode decides alone, so "weird" hides a valid
// margin, while "" or null does not. A mode other than isolated or cross, such as portfolio, gives
// no result.
TEST_F(EntryRulesTest, MarginModeNormalisation) {
    struct Case {
        Json command;
        Json bot;
        optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {parse(R"({"margin_mode":" Isolated "})"), nullptr, "isolated"},
        {parse(R"({"margin_mode":"weird","margin":"CROSS"})"), nullptr, "cross"},
        {parse(R"({"margin":"cross"})"), parse(R"({"margin_mode":"isolated"})"), "cross"},
        {parse(R"({"margin_mode":5})"), parse(R"({"margin":"isolated"})"), "isolated"},
        {parse(R"({})"), parse(R"({"margin_mode":"weird","margin":"cross"})"), nullopt},  // hidden
        {parse(R"({})"), parse(R"({"margin_mode":"","margin":"cross"})"), "cross"},
        {parse(R"({})"), parse(R"({"margin_mode":null,"margin":" Isolated"})"), "isolated"},
        {parse(R"({"margin_mode":"portfolio"})"), nullptr, nullopt},
        {nullptr, nullptr, nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.dump());
        with_bot_config(c.bot);
        EXPECT_EQ(probe(service)._normalize_margin_mode_for_entry(c.command), c.expected)
            << c.command.dump() << " bot=" << c.bot.dump();
    }
}

// Neither answer can be derived from the other: "margin" is routed to linear yet takes no
// leverage. Inverse and a missing setting are routed to linear as well.
TEST_F(EntryRulesTest, MarketChoiceAndLeverageApplicability) {
    struct Case {
        Json command;
        Json bot;
        std::string market;
        bool leverage;
    };
    const std::vector<Case> cases = {
        {parse(R"({"market_type":"spot"})"), nullptr, "spot", false},
        {parse(R"({"market_type":" SPOT "})"), parse(R"({"market_type":"linear"})"), "spot", false},
        {parse(R"({"market_type":"Futures"})"), nullptr, "linear", true},
        {parse(R"({"market_type":"perpetual"})"), nullptr, "linear", true},
        {parse(R"({"market_type":"margin"})"), nullptr, "linear", false},
        // An empty command value is present: the bot configuration is not consulted.
        {parse(R"({"market_type":""})"), parse(R"({"market_type":"spot"})"), "linear", true},
        {parse(R"({"market_type":null})"), parse(R"({"market_type":"spot"})"), "spot", false},
        {parse(R"({})"), parse(R"({"market_type":"inverse"})"), "linear", true},
        {parse(R"({})"), parse(R"({"strategy":"RSI"})"), "linear", true},
        {nullptr, nullptr, "linear", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.dump());
        with_bot_config(c.bot);
        EXPECT_EQ(probe(service)._bybit_bridge_market_type(c.command), c.market) << c.command.dump();
        EXPECT_EQ(probe(service)._entry_applies_bybit_perp_leverage(c.command), c.leverage)
            << c.command.dump();
    }
}

// Whole words are compared after trimming and lower-casing, so "perps" fails although "perp"
// passes.
TEST(EntryRules, FuturesTest) {
    const std::vector<std::pair<Json, bool>> cases = {
        {"Futures", true},   {" PERP ", true},      {"linear", true}, {"inverse", true},
        {"perpetual", true}, {"usdt_future", true}, {"spot", false},  {"", false},
        {nullptr, false},    {"margin", false},     {"perps", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(RunnerServiceProbe::_market_type_is_futures(value), expected) << value.dump();
    }
}

// A value up to and including 1 is read as a fraction and multiplied by 100, even with a percent
// sign: 0.02 gives 2 and "0.5%" gives 50. Larger values such as 1.2 are kept as percentages.
TEST_F(EntryRulesTest, PercentageChains) {
    struct Case {
        Json bot;
        optional<double> tp, sl;
    };
    const std::vector<Case> cases = {
        {nullptr, nullopt, nullopt},
        {parse(R"({"tp":2,"sl":1.5})"), 2.0, 1.5},
        {parse(R"({"tp":0.02,"sl":1})"), 2.0, 100.0},  // fractions, 1 included
        {parse(R"({"tp":"2%","sl":" 0.5% "})"), 2.0, 50.0},
        // unusable values are skipped and the chain goes on
        {parse(R"({"take_profit_pct":0,"tp_pct":"","take_profit":"abc","tp":-1,"takeprofit":"3"})"), 3.0,
         nullopt},
        {parse(R"({"stop_loss_pct":null,"sl_pct":"%","stop_loss":"4","sl":9})"), nullopt, 4.0},
        {parse(R"({"take_profit_pct":5,"tp":2,"stop_loss_pct":"1.2","stoploss":7})"), 5.0, 1.2},
        {parse(R"({"tp":[1],"takeprofit":"1.5"})"), 1.5, nullopt},
    };
    // The order of the keys is their precedence: take_profit_pct at 5 beats tp at 2, and stop_loss
    // at 4 beats sl at 9.
    const std::vector<std::string> tp_keys = {"take_profit_pct", "tp_pct", "take_profit", "tp", "takeprofit"};
    const std::vector<std::string> sl_keys = {"stop_loss_pct", "sl_pct", "stop_loss", "sl", "stoploss"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bot.dump());
        with_bot_config(c.bot);
        const auto tp = probe(service)._config_pct_value(tp_keys);
        const auto sl = probe(service)._config_pct_value(sl_keys);
        ASSERT_EQ(tp.has_value(), c.tp.has_value()) << c.bot.dump();
        ASSERT_EQ(sl.has_value(), c.sl.has_value()) << c.bot.dump();
        if (tp) {
            EXPECT_DOUBLE_EQ(*tp, *c.tp) << c.bot.dump();
        }
        if (sl) {
            EXPECT_DOUBLE_EQ(*sl, *c.sl) << c.bot.dump();
        }
    }
}

// Each level is resolved by itself: the explicit argument, then the command, then the bot's
// percentage applied to the average price. "only sl given" thus pairs 95 from the command with
// 102, which is 100 plus 2 percent. A short swaps the signs and gets 101.5 and 98. Without a
// positive average or a known side the percentages give nothing.
TEST_F(EntryRulesTest, LevelResolution) {
    struct Case {
        const char* name;
        Json command;
        Json bot;
        std::string side;
        optional<double> explicit_sl, explicit_tp, avg;
        optional<double> sl, tp;
    };
    const Json pct = parse(R"({"tp":2,"sl":1.5})");
    const std::vector<Case> cases = {
        {"long from pct", Json::object(), pct, "LONG", nullopt, nullopt, 100.0, 98.5, 102.0},
        {"short from pct", Json::object(), pct, " short ", nullopt, nullopt, 100.0, 101.5, 98.0},
        {"command levels win", parse(R"({"stop_loss":95,"take_profit":"110"})"), pct, "LONG", nullopt,
         nullopt, 100.0, 95.0, 110.0},
        {"only sl given", parse(R"({"stop_loss":95})"), pct, "LONG", nullopt, nullopt, 100.0, 95.0, 102.0},
        {"explicit beats command", parse(R"({"stop_loss":95,"take_profit":110})"), pct, "LONG", 90.0, 120.0,
         100.0, 90.0, 120.0},
        {"no average", Json::object(), pct, "LONG", nullopt, nullopt, nullopt, nullopt, nullopt},
        {"zero average", Json::object(), pct, "LONG", nullopt, nullopt, 0.0, nullopt, nullopt},
        {"other side", Json::object(), pct, "FLAT", nullopt, nullopt, 100.0, nullopt, nullopt},
        {"no bot config", Json::object(), nullptr, "LONG", nullopt, nullopt, 100.0, nullopt, nullopt},
        {"unreadable command level", parse(R"({"stop_loss":"abc"})"), pct, "LONG", nullopt, nullopt, 100.0,
         98.5, 102.0},
        {"sl 1 means 100 %", Json::object(), parse(R"({"sl":1})"), "LONG", nullopt, nullopt, 100.0, 0.0,
         nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        with_bot_config(c.bot);
        const auto [sl, tp] = probe(service)._resolve_sl_tp_for_bybit_set(c.command, c.side, c.explicit_sl,
                                                                          c.explicit_tp, c.avg);
        // Presence is checked apart from the value because zero is a real result: a 100 percent
        // stop on an average of 100 gives 0.0, a price that _bybit_set_tpsl_after_entry refuses as
        // non-positive.
        ASSERT_EQ(sl.has_value(), c.sl.has_value()) << c.name;
        ASSERT_EQ(tp.has_value(), c.tp.has_value()) << c.name;
        if (sl) {
            EXPECT_NEAR(*sl, *c.sl, 1e-9) << c.name;
        }
        if (tp) {
            EXPECT_NEAR(*tp, *c.tp, 1e-9) << c.name;
        }
    }
}

TEST(AuditTolerances, PricesAndQuantities) {
    struct PriceCase {
        optional<double> a, b;
        bool equal;
    };
    // The allowed gap depends on the price: 0.0009 passes at 100, while 0.00002 already fails at
    // 0.5. Two missing prices agree, but a missing one never matches a number.
    const std::vector<PriceCase> prices = {
        {nullopt, nullopt, true}, {100.0, nullopt, false}, {nullopt, 100.0, false},
        {100.0, 100.0, true},     {100.0, 100.0009, true}, {100.0, 100.002, false},
        {0.5, 0.500009, true},    {0.5, 0.50002, false},   {0.0, 0.0, true},
    };
    for (const auto& c : prices) {
        EXPECT_EQ(RunnerServiceProbe::_audit_price_close(c.a, c.b), c.equal)
            << (c.a ? *c.a : -1) << " vs " << (c.b ? *c.b : -1);
    }
    struct QtyCase {
        double a, b;
        bool equal;
    };
    // The gap shrinks with the quantity: 0.00009 passes at 1, but 0.0001 fails at 0.01. Against
    // zero even 1e-9 counts as a difference.
    const std::vector<QtyCase> qtys = {
        {1.0, 1.00009, true},  {1.0, 1.0002, false}, {0.01, 0.010001, true},
        {0.01, 0.0101, false}, {0.0, 0.0, true},     {0.0, 1e-9, false},
    };
    for (const auto& c : qtys) {
        EXPECT_EQ(RunnerServiceProbe::_audit_qty_close(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

}  // namespace
}  // namespace zerva::runner
