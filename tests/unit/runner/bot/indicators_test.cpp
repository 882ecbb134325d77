// The indicators, the value formatter and the decision table: pure, no exchange.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/runner_probe.h"

namespace zerva::runner {
namespace {

using Candle = RunnerService::BotCandle;
using Closes = std::vector<double>;

// The last value is from + step x (count - 1), so ramp(10, 1, 14) ends at 23.
std::vector<double> ramp(double from, double step, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(from + step * i);
    }
    return out;
}

TEST(IndicatorsTest, RsiPlainAveragesOverTheLastPeriod) {
    struct Case {
        const char* name;
        Closes closes;
        int period;
        std::optional<double> expected;
    };
    const Case cases[] = {
        // average gain 1.0, average loss 2/7
        {"mixed", {10, 11, 12, 11, 13, 14, 13, 15, 16, 15, 17, 18, 17, 19, 20}, 14, 77.78},
        {"one close short", ramp(10, 1, 14), 14, std::nullopt},
        {"flat", Closes(15, 42.0), 14, 100.0},
        {"strictly falling", ramp(30, -1, 15), 14, 0.0},
        // Earlier changes do not count: a crash before the window leaves a rising window at 100.
        {"window only", {100, 1, 2, 3, 4}, 3, 100.0},
        {"short period", {1, 2, 1}, 2, 50.0},
        // RSI exactly 68.625 (average gain 549/14, loss 251/14): the tie goes to the even 68.62.
        {"tie to even",
         {1000, 1549, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298},
         14,
         68.62},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunnerServiceProbe::_calculate_rsi(c.closes, c.period), c.expected);
    }
}

TEST(IndicatorsTest, EmaSeedsWithTheMeanAndRoundsToCents) {
    struct Case {
        const char* name;
        Closes closes;
        int period;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"six closes", {1, 2, 3, 4, 5, 6}, 3, 5.0},  // seed 2.0, k 0.5
        {"five closes", {1, 2, 3, 4, 5}, 3, 4.0},
        {"exactly period", {1.0, 2.0, 2.0}, 3, 1.67},
        {"one close short", {1, 2}, 3, std::nullopt},
        {"below half a cent", {0.004, 0.003, 0.0049, 0.001}, 2, 0.0},
        // A seed of exactly 1.125 and of 1.375: ties to the even cent, 1.12 and 1.38.
        {"tie down to even", {1.0, 1.25}, 2, 1.12},
        {"tie up to even", {1.25, 1.5}, 2, 1.38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunnerServiceProbe::_calculate_ema(c.closes, c.period), c.expected);
    }
}

// Candle values are given as high, low, close. True range is the largest of high - low and the
// distances of high and low from the previous close, so the first candle serves only as a
// reference.
TEST(IndicatorsTest, AtrTakesTheGapToThePreviousCloseAndFailsOnAMissingHigh) {
    // high 13 - previous close 9 = 4 dominates high - low = 1.
    EXPECT_EQ(RunnerServiceProbe::_calculate_atr({Candle{10, 8, 9}, Candle{13, 12, 12.5}}, 1), 4.0);
    // Two true ranges need three candles; with two there is no result.
    EXPECT_EQ(RunnerServiceProbe::_calculate_atr({Candle{10, 8, 9}, Candle{13, 12, 12.5}}, 2), std::nullopt);
    // Mean of the last two true ranges (2, 3), the earlier one (16) left out.
    EXPECT_EQ(RunnerServiceProbe::_calculate_atr(
                  {Candle{10, 0, 5}, Candle{20, 4, 5}, Candle{7, 5, 6}, Candle{9, 6, 8}}, 2),
              2.5);
    // Eight decimals.
    EXPECT_EQ(RunnerServiceProbe::_calculate_atr({Candle{1, 1, 1}, Candle{1.0 + 1.0 / 3.0, 1, 1}}, 1),
              0.33333333);

    // Capturing starts only here, so the line found below must come from the NaN call.
    testing::ScopedCapture capture;
    const double nan = std::nan("");
    // NaN stands in for a missing high. The calculation logs an error and gives no result instead
    // of throwing or passing NaN on.
    EXPECT_EQ(RunnerServiceProbe::_calculate_atr({Candle{10, 8, 9}, Candle{nan, 12, 12.5}}, 1), std::nullopt);
    EXPECT_TRUE(capture->contains("[ATR_CALC] Errore calcolo ATR: "));
}

TEST(IndicatorsTest, FormatterWritesFixedDecimalsAndLeavesOtherValuesAlone) {
    struct Case {
        Json value;
        int decimals;
        const char* expected;
    };
    // With zero decimals the fraction is cut toward zero, so 3.99 gives 3 and -3.99 gives -3,
    // whereas with decimals the value is rounded. Null is written as None, and text comes back
    // unchanged whatever the decimals.
    const Case cases[] = {
        {2.5, 4, "2.5000"},  {3.99, 0, "3"},    {-3.99, 0, "-3"},   {7, 2, "7.00"}, {7, 0, "7"},
        {Json(), 2, "None"}, {"abc", 2, "abc"}, {2.675, 2, "2.67"},  // the binary value lies below 2.675
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(RunnerServiceProbe::_fmt_value(c.value, c.decimals), c.expected);
    }
}

TEST(IndicatorsTest, DecisionTableGivesEveryReason) {
    struct Case {
        std::vector<std::string> strategy;
        const char* ema;
        const char* rsi;
        bool atr_ok;
        const char* decision;
        const char* reason;
    };
    const Case cases[] = {
        {{}, "BUY", "BUY", true, "NONE", "No conditions met"},
        {{"EMA"}, "BUY", "NONE", true, "BUY", "price_cross_ema_up"},
        {{"EMA"}, "SELL", "NONE", false, "SELL", "price_cross_ema_down"},  // one name ignores the filter
        {{"EMA"}, "NONE", "BUY", true, "NONE", "no_cross"},
        {{"RSI"}, "NONE", "BUY", true, "BUY", "rsi_oversold"},
        {{"RSI"}, "NONE", "SELL", true, "SELL", "rsi_overbought"},
        {{"RSI"}, "BUY", "NONE", true, "NONE", "rsi_neutral"},
        {{"ATR"}, "BUY", "BUY", true, "NONE", "atr_only_no_entry_rule"},
        {{"EMA", "RSI"}, "BUY", "BUY", true, "BUY", "all_signals_buy"},
        {{"EMA", "RSI", "ATR"}, "SELL", "SELL", true, "SELL", "all_signals_sell"},
        {{"EMA", "RSI"}, "BUY", "SELL", true, "NONE", "not_all_buy & not_all_sell"},
        {{"EMA", "RSI", "ATR"}, "BUY", "BUY", false, "NONE", "not_all_sell & atr_filter_failed"},
        {{"EMA", "RSI", "ATR"}, "SELL", "SELL", false, "NONE", "not_all_buy & atr_filter_failed"},
        {{"EMA", "RSI"}, "NONE", "BUY", true, "NONE", "some_signals_none: EMA"},
        {{"EMA", "RSI", "ATR"}, "NONE", "NONE", true, "NONE", "some_signals_none: EMA, RSI"},
        {{"EMA", "ATR"}, "BUY", "NONE", true, "BUY", "all_signals_buy"},
        {{"RSI", "ATR"}, "NONE", "SELL", false, "NONE", "not_all_buy & atr_filter_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        RunnerService::BotEvaluation e;
        e.strategy = c.strategy;
        e.ema_signal = signal_of(c.ema);
        e.rsi_signal = signal_of(c.rsi);
        e.atr_ok = c.atr_ok;
        const auto has = [&](const char* name) {
            for (const auto& n : c.strategy) {
                if (n == name) {
                    return true;
                }
            }
            return false;
        };
        RunnerServiceProbe::_decide_bot_signal(e, has("EMA"), has("RSI"));
        SCOPED_TRACE(std::string(c.reason));
        EXPECT_STREQ(signal_text(e.decision), c.decision);
        EXPECT_EQ(e.reason, c.reason);
    }
}

// A StrategyConfig with only the keys the evaluation reads.
Json config_with(bool ema, bool rsi, bool atr, const Json& extra = Json::object()) {
    // All three periods are filled in even when a flag is off, so a case switches an indicator by
    // its flag alone. The extra keys come last and win over these.
    Json c{{"has_ema", ema},  {"has_rsi", rsi},  {"has_atr", atr},
           {"ema_period", 3}, {"rsi_period", 3}, {"atr_period", 2},
           {"rsi_buy", 30},   {"rsi_sell", 70},  {"atr_min_threshold", nullptr}};
    c.update(extra);
    return c;
}

RunnerService::BotSeries series_of(const Closes& closes, double spread = 1.0) {
    RunnerService::BotSeries s;
    s.closes = closes;
    for (double c : closes) {
        // High and low lie at equal distance from the close, so with constant closes each true
        // range is twice the spread.
        s.candles.push_back(Candle{c + spread, c - spread, c});
    }
    s.candle_ts = "2026-01-01T00:00:00Z";
    return s;
}

TEST(IndicatorsTest, SignalsFromTheSeries) {
    struct Case {
        const char* name;
        Json config;
        Closes closes;
        double spread;
        const char* ema_signal;
        const char* rsi_signal;
        bool atr_ok;
    };
    const Case cases[] = {
        // Previous close 10 equals the previous EMA 10; the last price jumps over the EMA.
        {"ema cross up from equality",
         config_with(true, false, false),
         {10, 10, 10, 10, 16},
         1,
         "BUY",
         "NONE",
         true},
        {"ema cross down", config_with(true, false, false), {10, 10, 10, 10, 4}, 1, "SELL", "NONE", true},
        // Last close equal to the EMA: no cross.
        {"price on the ema", config_with(true, false, false), {10, 10, 10, 10, 10}, 1, "NONE", "NONE", true},
        {"rsi oversold", config_with(false, true, false), {20, 19, 18, 17}, 1, "NONE", "BUY", true},
        {"rsi overbought", config_with(false, true, false), {17, 18, 19, 20}, 1, "NONE", "SELL", true},
        // RSI 50 exactly at a threshold of 50 gives no signal.
        {"rsi on threshold",
         config_with(false, true, false, {{"rsi_buy", 50}, {"rsi_sell", 50}}),
         {10, 10, 11, 10},
         1,
         "NONE",
         "NONE",
         true},
        {"atr zero without threshold",
         config_with(false, false, true),
         {10, 10, 10, 10},
         0,
         "NONE",
         "NONE",
         false},
        {"atr above threshold text",
         config_with(false, false, true, {{"atr_min_threshold", "0.5"}}),
         {10, 10, 10},
         0.5,
         "NONE",
         "NONE",
         true},
        {"atr below threshold",
         config_with(false, false, true, {{"atr_min_threshold", 2.5}}),
         {10, 10, 10},
         1,
         "NONE",
         "NONE",
         false},
        {"unreadable threshold",
         config_with(false, false, true, {{"atr_min_threshold", "abc"}}),
         {10, 10, 10},
         0.1,
         "NONE",
         "NONE",
         true},
        {"atr flag without period",
         config_with(false, false, true, {{"atr_period", nullptr}}),
         {10, 10, 10},
         1,
         "NONE",
         "NONE",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = RunnerService::_evaluate_bot_series(c.config, series_of(c.closes, c.spread));
        EXPECT_STREQ(signal_text(e.ema_signal), c.ema_signal);
        EXPECT_STREQ(signal_text(e.rsi_signal), c.rsi_signal);
        EXPECT_EQ(e.atr_ok, c.atr_ok);
        EXPECT_EQ(e.last_price, c.closes.back());
    }
}

TEST(IndicatorsTest, ConfigurationWithoutIndicatorsDecidesNothing) {
    const auto e =
        RunnerService::_evaluate_bot_series(config_with(false, false, false), series_of({1, 2, 3}));
    EXPECT_EQ(e.decision, Signal::none);
    EXPECT_EQ(e.reason, "No conditions met");
    EXPECT_FALSE(e.rsi || e.ema || e.atr);
}

TEST(IndicatorsTest, SeriesReadsTheKlineAnswerOldestFirst) {
    // Wraps rows in a successful answer, so the cases that use it differ only in the rows.
    auto answer_of = [](Json rows) {
        return Json{{"retCode", 0}, {"retMsg", "OK"}, {"result", {{"list", std::move(rows)}}}};
    };
    // Newest first, as the exchange sends them; a row that is not a list is skipped.
    const Json rows = Json::array({Json::array({"1767225660500", "11", "12", "10", "11.5", "1", "1"}),
                                   "not a row", Json::array({1767225600000, 10, 11, 9, "10", "1", "1"})});
    const auto s = RunnerService::_bot_series_from_kline_answer(answer_of(rows));
    // Reversed against the answer: the last row sent comes first here, and the skipped entry
    // leaves no gap.
    EXPECT_EQ(s.closes, (Closes{10.0, 11.5}));
    EXPECT_EQ(s.candles[1].high, 12.0);
    EXPECT_EQ(s.candles[1].low, 10.0);
    // The series takes the time of its newest candle. A fraction is written with six digits only
    // when there is one; the single row below gives whole seconds.
    EXPECT_EQ(s.candle_ts, "2026-01-01T00:01:00.500000Z");
    EXPECT_EQ(RunnerService::_bot_series_from_kline_answer(answer_of(Json::array({rows[2]}))).candle_ts,
              "2026-01-01T00:00:00Z");

    // Values read as the adapter reads candles: unreadable or missing gives 0.0.
    const auto odd = RunnerService::_bot_series_from_kline_answer(
        answer_of(Json::array({Json::array({"1767225600000", "1", " 7 ", "x"})})));
    // The row stops after the low, so its close is missing and reads as 0.0, as does the low "x".
    // Spaces around a number do no harm.
    EXPECT_EQ(odd.candles[0].high, 7.0);
    EXPECT_EQ(odd.candles[0].low, 0.0);
    EXPECT_EQ(odd.closes[0], 0.0);
    // A successful answer without a result gives an empty series, not an error.
    EXPECT_TRUE(RunnerService::_bot_series_from_kline_answer(Json{{"retCode", 0}}).closes.empty());

    // A refused download fails instead of reading as no candles.
    EXPECT_THROW(
        RunnerService::_bot_series_from_kline_answer(Json{{"retCode", 10006}, {"retMsg", "Too many visits"}}),
        std::exception);
    // The start time is stricter than the prices: text that is no number fails the whole answer,
    // where an unreadable price would give 0.0.
    EXPECT_THROW(RunnerService::_bot_series_from_kline_answer(
                     answer_of(Json::array({Json::array({"soon", "1", "1", "1", "1"})}))),
                 std::exception);
}

}  // namespace
}  // namespace zerva::runner
