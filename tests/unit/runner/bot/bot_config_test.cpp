// Validation and extraction of a chat's bot configuration, and the value readers: pure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/runner_probe.h"

namespace zerva::runner {
namespace {

using Names = std::vector<std::string>;

// Holds the six base fields that validation demands and no strategy key, so a case passes or fails
// only by what extra adds or overwrites.
Json base_config(const Json& extra) {
    Json c{{"symbol", "ETHUSDT"}, {"time_frame", "15m"}, {"market_type", "linear"},
           {"risk_pct", 2},       {"sl", 1.5},           {"tp", 3}};
    // A key already present is replaced, not removed, so a null in extra leaves the key there with
    // a null value. That is how a case blanks a field.
    c.update(extra);
    return c;
}

// The second argument, 7, is the fallback and marks what could not be read: null, empty text, an
// array and the text "14.0". A number with a fraction is cut instead (12.9 gives 12), and
// negatives give 0 rather than the fallback, whether they come as text or as a number.
TEST(BotConfigTest, SafeIntReadsIntegersAndFallsBack) {
    struct Case {
        Json value;
        long long expected;
    };
    const Case cases[] = {{Json(), 7},          {14, 14},  {" 14 ", 14}, {"14.0", 7}, {"", 7},
                          {12.9, 12},           {true, 1}, {"-5", 0},    {-3, 0},     {"+8", 8},
                          {Json::array({1}), 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(RunnerServiceProbe::_safe_int(c.value, 7), c.expected);
    }
}

// The missing list names the blank base fields first-hand, while any fault in the strategy
// settings is folded into the one name strategy_block and explained in field_details.
TEST(BotConfigTest, ValidationNamesWhatIsMissing) {
    struct Case {
        const char* name;
        Json config;
        bool valid;
        Names missing;
        Json details;  // expected field_details
    };
    // The strategy block is satisfied in two ways: a non-empty strategy as text or list, or
    // strategy_id together with operating_mode and strategy_params. For the second form the keys
    // count and not their values, so null params pass, while the number case fails because it has
    // no operating_mode. An empty list or a number adds a detail under "strategy" as well; empty
    // text does not. present_keys lists strategy keys even when their values are empty.
    const Case cases[] = {
        {"legacy list", base_config({{"strategy", {"RSI"}}}), true, {}, Json::object()},
        {"new model",
         base_config({{"strategy_id", "2"}, {"operating_mode", "auto"}, {"strategy_params", nullptr}}),
         true,
         {},
         Json::object()},
        // Values are not judged here: text risk and a list stop-loss pass.
        {"values unchecked",
         base_config({{"risk_pct", "lots"}, {"sl", {1}}, {"strategy", "EMA"}}),
         true,
         {},
         Json::object()},
        {"blank base fields",
         base_config({{"symbol", "  "}, {"tp", nullptr}, {"strategy", "RSI"}}),
         false,
         {"symbol", "tp"},
         Json::object()},
        {"empty legacy text",
         base_config({{"strategy", ""}}),
         false,
         {"strategy_block"},
         {{"strategy_block",
           {{"reason", "missing_strategy"},
            {"details",
             {{"has_new_strategy", false}, {"has_old_strategy", false}, {"present_keys", {"strategy"}}}}}}}},
        {"empty legacy list",
         base_config({{"strategy", Json::array()}}),
         false,
         {"strategy_block"},
         {{"strategy", "strategy empty"},
          {"strategy_block",
           {{"reason", "missing_strategy"},
            {"details",
             {{"has_new_strategy", false}, {"has_old_strategy", false}, {"present_keys", {"strategy"}}}}}}}},
        {"number strategy without mode",
         base_config({{"strategy", 5}, {"strategy_id", "1"}, {"strategy_params", Json::object()}}),
         false,
         {"strategy_block"},
         {{"strategy", "strategy has unsupported type number"},
          {"strategy_block",
           {{"reason", "missing_strategy"},
            {"details",
             {{"has_new_strategy", false},
              {"has_old_strategy", false},
              {"present_keys", {"strategy", "strategy_id", "strategy_params"}}}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = RunnerServiceProbe::_validate_config_state(c.config);
        EXPECT_EQ(v.valid, c.valid);
        EXPECT_EQ(v.missing, c.missing);
        EXPECT_EQ(v.field_details, c.details);
        // The keys come in the order of the configuration, and overwriting symbol in the blank
        // case does not move it, so it stays first in every case.
        EXPECT_EQ(v.available_keys.front(), "symbol");
    }
}

// A value that is not an object stops at the base fields: all six are reported, but no
// strategy_block and no details, unlike an object that lacks a strategy.
TEST(BotConfigTest, ValidationOfANonObjectMissesEveryBaseField) {
    testing::ScopedCapture capture;
    for (const Json& config : {Json("params as text"), Json(), Json::array()}) {
        const auto v = RunnerServiceProbe::_validate_config_state(config);
        EXPECT_FALSE(v.valid);
        EXPECT_EQ(v.missing, (Names{"symbol", "time_frame", "market_type", "risk_pct", "sl", "tp"}));
        EXPECT_TRUE(v.available_keys.empty());
        EXPECT_TRUE(v.field_details.empty());
    }
    // Only the log line matters here, so the result is dropped. An id alone is not the new format,
    // since operating_mode and strategy_params are absent.
    RunnerServiceProbe::_validate_config_state(base_config({{"strategy_id", "1"}}));
    EXPECT_TRUE(capture->contains(
        "[RUNNER] Strategy validation failed: missing strategy configuration (new_format=False, "
        "old_format=False, keys_present=['strategy_id'])"));
}

// The cases fill this by position: three periods, three flags, the two RSI thresholds, the ATR
// threshold, then the source. Periods and the ATR threshold are Json so that a null can be
// expected.
struct Extracted {
    Json ema, rsi, atr;
    bool has_ema, has_rsi, has_atr;
    Json rsi_buy, rsi_sell, atr_min;
    const char* source;
};

void expect_extracted(const Json& out, const Extracted& e) {
    EXPECT_EQ(out["ema_period"], e.ema);
    EXPECT_EQ(out["rsi_period"], e.rsi);
    EXPECT_EQ(out["atr_period"], e.atr);
    EXPECT_EQ(out["has_ema"], e.has_ema);
    EXPECT_EQ(out["has_rsi"], e.has_rsi);
    EXPECT_EQ(out["has_atr"], e.has_atr);
    EXPECT_EQ(out["rsi_buy"], e.rsi_buy);
    EXPECT_EQ(out["rsi_sell"], e.rsi_sell);
    EXPECT_EQ(out["atr_min_threshold"], e.atr_min);
    EXPECT_EQ(out["_source"], e.source);
}

// With strategy_id and the strategy_params key both present, the id picks the indicators: 1 reads
// RSI, 2 EMA and RSI, 3 all three, and another id whatever periods are usable. Otherwise the names
// in strategy decide and the source is "legacy".
TEST(BotConfigTest, ExtractionByStrategyIdAndByLegacyNames) {
    struct Case {
        const char* name;
        Json config;
        Extracted expected;
    };
    // One full set of parameters shared by several ids, so a null in the expected values shows
    // that the id left a parameter out, not that it was lacking. Text numbers are read, and 80.7
    // is cut to 80.
    const Json all_params{{"ema_period", 20},           {"rsi_period", "14"}, {"atr_period", 7},
                          {"atr_min_threshold", "0.5"}, {"rsi_buy", "25"},    {"rsi_sell", 80.7}};
    // In the new model a flag follows its period: no usable period, no indicator. In the legacy
    // form the name sets the flag, whatever its case, and a missing period takes a default (EMA
    // 10, RSI 14, ATR 14). "abc" also gives the default, but "-5" gives null with the flag still
    // true. RSI thresholds fall back to 30 and 70 in both forms.
    const Case cases[] = {
        {"id 2 with text periods",
         {{"strategy_id", "2"},
          {"strategy_params", {{"ema_period", 20}, {"rsi_period", "14"}, {"rsi_buy", "25"}}}},
         {20, 14, nullptr, true, true, false, 25, 70, nullptr, "new_config_model"}},
        {"id 1 keeps only rsi",
         {{"strategy_id", " 1 "}, {"strategy_params", all_params}},
         {nullptr, 14, nullptr, false, true, false, 25, 80, nullptr, "new_config_model"}},
        {"id 1 without rsi period",
         {{"strategy_id", 1}, {"strategy_params", {{"ema_period", 9}}}},
         {nullptr, nullptr, nullptr, false, false, false, 30, 70, nullptr, "new_config_model"}},
        {"id 3 with threshold",
         {{"strategy_id", "3"}, {"strategy_params", all_params}},
         {20, 14, 7, true, true, true, 25, 80, 0.5, "new_config_model"}},
        {"other id reads all, bad periods absent",
         {{"strategy_id", "x"},
          {"strategy_params",
           {{"ema_period", 0}, {"rsi_period", "14.0"}, {"atr_period", -2}, {"rsi_buy", "low"}}}},
         {nullptr, nullptr, nullptr, false, false, false, 30, 70, nullptr, "new_config_model"}},
        {"params null",
         {{"strategy_id", "2"}, {"strategy_params", nullptr}},
         {nullptr, nullptr, nullptr, false, false, false, 30, 70, nullptr, "new_config_model"}},
        {"legacy list defaults",
         {{"strategy", {"rsi", "Ema"}}},
         {10, 14, nullptr, true, true, false, 30, 70, nullptr, "legacy"}},
        {"legacy one name for two",
         {{"strategy", "RSI+EMA"}, {"ema_period", "21"}, {"rsi_period", 9}},
         {21, 9, nullptr, true, true, false, 30, 70, nullptr, "legacy"}},
        {"legacy bad values",
         {{"strategy", {"rsi", "atr"}}, {"rsi_period", "-5"}, {"atr_period", "abc"}},
         {nullptr, nullptr, 14, false, true, true, 30, 70, nullptr, "legacy"}},
        {"legacy empty values",
         {{"strategy", ""}, {"rsi_period", 5}},
         {nullptr, nullptr, nullptr, false, false, false, 30, 70, nullptr, "legacy"}},
        // The id without strategy_params falls to the legacy names.
        {"id without params key",
         {{"strategy_id", "2"}, {"strategy", "ATR"}},
         {nullptr, nullptr, 14, false, false, true, 30, 70, nullptr, "legacy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_extracted(RunnerService::_extract_effective_strategy_config(c.config), c.expected);
    }
}

TEST(BotConfigTest, ExtractionCopiesTheBaseFieldsInAFixedKeySet) {
    // An empty object and a value that is no object both give an empty object, not the fixed keys
    // filled with nulls.
    EXPECT_EQ(RunnerService::_extract_effective_strategy_config(Json::object()), Json::object());
    EXPECT_EQ(RunnerService::_extract_effective_strategy_config(Json("x")), Json::object());

    // Mixes the cases that need a choice: a blank time_frame beside a filled timeframe, a key that
    // is not carried over, and strategy_params of the wrong type.
    const Json out = RunnerService::_extract_effective_strategy_config({{"symbol", "BTCUSDT"},
                                                                        {"timeframe", "1h"},
                                                                        {"time_frame", ""},
                                                                        {"leverage", "5x"},
                                                                        {"margin_mode", "isolated"},
                                                                        {"strategy_params", "not an object"},
                                                                        {"strategy_id", "2"},
                                                                        {"operating_mode", "auto"},
                                                                        {"tp", "2%"}});
    // The order is compared as well as the names, because the keys are gathered by walking the
    // result.
    const Names keys = {"symbol",   "time_frame", "market_type", "leverage",       "risk_pct",
                        "sl",       "tp",         "strategy_id", "operating_mode", "strategy_params",
                        "strategy", "ema_period", "rsi_period",  "atr_period",     "rsi_buy",
                        "rsi_sell", "has_ema",    "has_rsi",     "has_atr",        "atr_min_threshold",
                        "_source"};
    Names got;
    for (auto it = out.begin(); it != out.end(); ++it) {
        got.push_back(it.key());
    }
    EXPECT_EQ(got, keys);  // no margin mode: the entry routines find none here
    EXPECT_EQ(out["time_frame"], "1h");
    // Leverage and take-profit are copied as raw text; reading "5x" or "2%" as a number is left to
    // the code that uses them.
    EXPECT_EQ(out["leverage"], "5x");
    EXPECT_EQ(out["tp"], "2%");
    // A base field absent from the input still gets its key, with null as the value.
    EXPECT_EQ(out["market_type"], nullptr);
    // Params that are not an object become an empty one, so readers can look up keys in it.
    EXPECT_EQ(out["strategy_params"], Json::object());
}

}  // namespace
}  // namespace zerva::runner
