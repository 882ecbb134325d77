// An accepted entry stays accepted and its stops are set, rounded to the price step, or reported:
// through the open command and the bot's entry, against the simulator with its faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/runner_probe.h"
#include "trade_fixture.h"
#include "unit/runner/bot/bot_fixture.h"

namespace zerva::runner::trade_test {

// A case's name as a test name: letters and digits, the rest underscores.
inline std::string test_name(const char* name) {
    std::string out;
    for (const char ch : std::string(name)) {
        out += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    }
    return out;
}

namespace {

using Strings = std::vector<std::string>;
constexpr const char* STOP_PATH = "/v5/position/trading-stop";

bool has(const Strings& types, const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

std::string text_or_empty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// ---- the open command ----

struct OpenCase {
    const char* name;
    Json levels;               // stop_loss / take_profit of the command
    Json fault;                // one fault on the exchange, null for none
    Json stop_sent;            // the levels of the trading-stop call, null when none goes out
    Json confirmed;            // stops_confirmed of COMMAND_EXECUTED
    const char* detail;        // part of stops_detail, "" when there is none
    std::size_t read_errors;   // entries of post_entry_errors
    Json bot_config = Json();  // the held bot configuration, null for none
};

class OpenStopsTest : public TradeStackTest, public ::testing::WithParamInterface<OpenCase> {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        // ETHUSDT's linear tick is 0.01; a market buy fills at the ask, 3000.5.
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
    }
};

TEST_P(OpenStopsTest, TheOrderStaysPlacedAndEachLevelIsSetOrReported) {
    const OpenCase& c = GetParam();
    if (!c.bot_config.is_null()) {
        probe(service)._bot.config = c.bot_config;
    }
    if (!c.fault.is_null()) {
        sim("POST", "/sim/fault", c.fault);
    }
    Json payload{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0.05}, {"side", "long"}};
    payload.update(c.levels);
    const std::string id = run_payload(payload);

    const Strings types = types_of(id);
    EXPECT_EQ(types.back(), "COMMAND_EXECUTED") << ::testing::PrintToString(types);
    EXPECT_FALSE(has(types, "COMMAND_FAILED"));
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    EXPECT_EQ(requests_to("/v5/order/create").size(), 1u);

    const auto stops = requests_to(STOP_PATH);
    if (c.stop_sent.is_null()) {
        EXPECT_TRUE(stops.empty());
    } else {
        ASSERT_FALSE(stops.empty());
        const Json body = body_of(stops.front());
        for (const char* key : {"stopLoss", "takeProfit"}) {
            EXPECT_EQ(body.contains(key) ? body[key] : Json(), c.stop_sent.value(key, Json())) << key;
        }
    }
    const Json executed = event(id, "COMMAND_EXECUTED");
    EXPECT_EQ(executed["stops_confirmed"], c.confirmed) << executed.dump();
    const std::string detail = text_or_empty(executed.value("stops_detail", Json()));
    if (std::string(c.detail).empty()) {
        EXPECT_FALSE(executed.contains("stops_detail")) << detail;
    } else {
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    }
    const Json errors = executed.value("post_entry_errors", Json::array());
    EXPECT_EQ(errors.size(), c.read_errors) << errors.dump();
    if (c.read_errors > 0) {
        EXPECT_FALSE(capture->matching("[RUNNER] position read failed after the accepted order").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenStopsTest,
    ::testing::Values(
        OpenCase{"both levels", Json{{"stop_loss", 2900}, {"take_profit", 3200}}, Json(),
                 Json{{"stopLoss", "2900"}, {"takeProfit", "3200"}}, true, "", 0},
        OpenCase{"stop-loss alone", Json{{"stop_loss", 2900}}, Json(), Json{{"stopLoss", "2900"}}, true, "",
                 0},
        OpenCase{"take-profit alone", Json{{"take_profit", "3200"}}, Json(), Json{{"takeProfit", "3200"}},
                 true, "", 0},
        OpenCase{"levels off the tick", Json{{"stop_loss", 2899.996}, {"take_profit", 3200.1234}}, Json(),
                 Json{{"stopLoss", "2900"}, {"takeProfit", "3200.12"}}, true, "", 0},
        OpenCase{"take-profit rounding onto the entry", Json{{"stop_loss", 2900}, {"take_profit", 3000.504}},
                 Json(), Json{{"stopLoss", "2900"}}, false,
                 "take_profit 3000.5 at or across the entry 3000.5 for a LONG (tick 0.01)", 0},
        OpenCase{"both attempts refused", Json{{"stop_loss", 2900}, {"take_profit", 3200}},
                 Json{{"path", STOP_PATH}, {"count", 2}, {"retCode", 10001}, {"retMsg", "params error"}},
                 Json{{"stopLoss", "2900"}, {"takeProfit", "3200"}}, false,
                 "set_tpsl_failed retCode=10001 retMsg=params error", 0},
        OpenCase{"position read HTTP 500 after the order", Json{{"stop_loss", 2900}, {"take_profit", 3200}},
                 Json{{"path", "/v5/position/list"}, {"count", 1}, {"http_status", 500}},
                 Json{{"stopLoss", "2900"}, {"takeProfit", "3200"}}, true, "", 1},
        OpenCase{"every position read fails", Json{{"stop_loss", 2900}, {"take_profit", 3200}},
                 Json{{"path", "/v5/position/list"}, {"count", 20}, {"http_status", 500}},
                 Json{{"stopLoss", "2900"}, {"takeProfit", "3200"}}, true, "", 1},
        OpenCase{"no levels asked", Json::object(), Json(), Json(), Json(), "could_not_resolve_sl_tp", 0},
        OpenCase{"percentages without a readable entry", Json::object(),
                 Json{{"path", "/v5/position/list"}, {"count", 20}, {"http_status", 500}}, Json(), false,
                 "entry price unknown: configured percentages not applied", 1, Json{{"tp", 3}, {"sl", 2}}},
        OpenCase{"spot buy with one level", Json{{"market_type", "spot"}, {"take_profit", 3300}}, Json(),
                 Json(), false, "spot tracking not armed: missing_sl_tp_or_entry", 0}),
    [](const ::testing::TestParamInfo<OpenCase>& param_info) { return test_name(param_info.param.name); });

// ---- inputs no trader means ----

struct InputCase {
    Json fields;           // merged into a TRADE_OPEN of 0.05 ETHUSDT
    const char* reason;    // start of COMMAND_FAILED's reason
    bool preflight_event;  // ORDER_OPEN_FAILED with reason preflight_failed before it
};

class OpenInputsTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
    }
};

TEST_F(OpenInputsTest, QuantitiesAndLevelsNoTraderMeansPlaceNoOrder) {
    const std::vector<InputCase> cases = {
        {Json{{"qty", true}}, "qty non valido: True (a boolean is not a quantity)", false},
        {Json{{"take_profit", "Infinity"}, {"stop_loss", 2900}}, "take_profit non valido: Infinity", false},
        {Json{{"stop_loss", -5}}, "stop_loss non valido: -5", false},
        {Json{{"stop_loss", true}}, "stop_loss non valido: True", false},
        {Json{{"take_profit", 0}}, "take_profit non valido: 0", false},
        {Json{{"take_profit", 2950}}, "take_profit_wrong_side tp=2950.0 price=3000.0 side=LONG", true},
        {Json{{"stop_loss", 3000}}, "stop_loss_wrong_side sl=3000.0 price=3000.0 side=LONG", true},
        {Json{{"side", "short"}, {"stop_loss", 2990}},
         "stop_loss_wrong_side sl=2990.0 price=3000.0 side=SHORT", true},
        {Json{{"side", "short"}, {"take_profit", 3100}},
         "take_profit_wrong_side tp=3100.0 price=3000.0 side=SHORT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.dump());
        Json payload{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0.05}, {"side", "long"}};
        payload.update(c.fields);
        const std::string id = run_payload(payload);
        const Json failed = event(id, "COMMAND_FAILED");
        const std::string reason = text_or_empty(failed["reason"]);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        EXPECT_EQ(ack_of(id)["status"], "failed");
        const Strings types = types_of(id);
        EXPECT_EQ(has(types, "ORDER_OPEN_FAILED"), c.preflight_event) << ::testing::PrintToString(types);
        if (c.preflight_event) {
            const Json open_failed = event(id, "ORDER_OPEN_FAILED");
            EXPECT_EQ(open_failed["reason"], "preflight_failed");
            EXPECT_EQ(open_failed["detail"], reason);
        }
    }
    EXPECT_TRUE(requests_to("/v5/order/create").empty());
}

TEST_F(OpenInputsTest, CloseQuantitiesNoTraderMeansSellNothing) {
    const auto opened = service->exchange_adapter().open_long("ETHUSDT", 0.05, "linear");
    ASSERT_TRUE(opened.has_value());
    set_wallet("ETH", 0.5);
    const std::size_t orders_before = requests_to("/v5/order/create").size();
    struct Case {
        Json qty;
        const char* market;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {-5, "linear", "qty deve essere > 0, ricevuto: -5"},
        {"-0.5", "spot", "qty deve essere > 0, ricevuto: -0.5"},
        {true, "linear", "qty deve essere > 0, ricevuto: True"},
        {false, "spot", "qty deve essere > 0, ricevuto: False"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qty.dump() + " " + c.market);
        const std::string id = run_payload(Json{
            {"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"qty", c.qty}, {"market_type", c.market}});
        EXPECT_EQ(types_of(id), (Strings{"COMMAND_RECEIVED", "COMMAND_FAILED"}));
        EXPECT_EQ(event(id, "COMMAND_FAILED")["reason"], c.reason);
        EXPECT_EQ(ack_of(id)["status"], "failed");
    }
    EXPECT_EQ(requests_to("/v5/order/create").size(), orders_before);
    EXPECT_EQ(service->exchange_adapter().get_spot_base_qty("ETHUSDT"), 0.5);
}

// ---- the stop call itself ----

struct StopCase {
    const char* name;
    Json fault;
    Json sl, tp;
    std::size_t calls;
    Json confirmed;
    const char* detail;  // part of the outcome's detail, "" for none
};

class StopCallTest : public TradeStackTest, public ::testing::WithParamInterface<StopCase> {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        const auto opened = service->exchange_adapter().open_long("ETHUSDT", 0.05, "linear");
        ASSERT_TRUE(opened.has_value());
        ASSERT_EQ((*opened)["retCode"], 0);
    }
};

TEST_P(StopCallTest, OutcomeSaysWhetherTheExchangeHoldsTheLevels) {
    const StopCase& c = GetParam();
    if (!c.fault.is_null()) {
        sim("POST", "/sim/fault", c.fault);
    }
    const auto outcome =
        probe(service)._bybit_set_tpsl_after_entry("ETHUSDT", c.sl, c.tp, Json::object(), "LONG", 3000.5);
    EXPECT_EQ(requests_to(STOP_PATH).size(), c.calls);
    EXPECT_EQ(outcome.confirmed ? Json(*outcome.confirmed) : Json(), c.confirmed);
    const std::string detail = outcome.detail.value_or("");
    if (std::string(c.detail).empty()) {
        EXPECT_FALSE(outcome.detail.has_value()) << detail;
    } else {
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    }
    // What the exchange holds matches what the outcome says was set.
    const Json pos = sim("GET", "/sim/positions")["positions"];
    ASSERT_EQ(pos.size(), 1u);
    if (c.confirmed == true) {
        EXPECT_EQ(std::stod(pos[0]["stopLoss"].get<std::string>()), *outcome.sl);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopCallTest,
    ::testing::Values(
        StopCase{"accepted", Json(), 2900, 3200, 1, true, ""},
        // The first call was carried out and its answer lost; the second finds the levels set.
        StopCase{"answer lost then not modified",
                 Json{{"path", STOP_PATH}, {"count", 1}, {"drop_after", true}}, 2900, 3200, 2, true, ""},
        StopCase{"dropped twice", Json{{"path", STOP_PATH}, {"count", 2}, {"drop", true}}, 2900, 3200, 2,
                 false, "set_tpsl_failed retCode=-1"},
        StopCase{"refused twice", Json{{"path", STOP_PATH}, {"count", 2}, {"retCode", 10001}}, 2900, 3200, 2,
                 false, "set_tpsl_failed retCode=10001"},
        // Without the price step the levels go out as computed; on-tick ones are still set.
        StopCase{"tick read fails",
                 Json{{"path", "/v5/market/instruments-info"}, {"count", 1}, {"http_status", 500}}, 2900,
                 3200, 1, true, ""},
        StopCase{"tick read fails, level off the tick",
                 Json{{"path", "/v5/market/instruments-info"}, {"count", 1}, {"http_status", 500}}, 2900.004,
                 3200, 2, false, "set_tpsl_failed retCode=10001"},
        // One unusable level no longer keeps the other from being set.
        StopCase{"unreadable take-profit", Json(), 2900, "abc", 1, false, "invalid_prices"},
        StopCase{"non-positive take-profit", Json(), 2900, 0.0, 1, false,
                 "non_positive_prices sl=2900.0 tp=0.0"},
        StopCase{"stop-loss across the entry", Json(), 3000.5, 3200, 1, false,
                 "stop_loss 3000.5 at or across the entry 3000.5"}),
    [](const ::testing::TestParamInfo<StopCase>& param_info) { return test_name(param_info.param.name); });

}  // namespace
}  // namespace zerva::runner::trade_test

namespace zerva::runner::bot_test {
namespace {

// ---- the bot's entry ----

struct BotCase {
    const char* name;
    Json fault;
    bool confirmed;
    const char* detail;
};

class BotEntryStopsTest : public BotStackTest, public ::testing::WithParamInterface<BotCase> {
  protected:
    void SetUp() override {
        BotStackTest::SetUp();
        set_wallet("USDT", 1000);
    }
    Json position_row(const std::string& symbol) {
        return service->exchange_adapter().snapshot_open_position(symbol, "linear").value_or(Json());
    }
};

TEST_P(BotEntryStopsTest, OrderOpenSaysWhetherTheStopsHoldOnTheTick) {
    const BotCase& c = GetParam();
    start_bot(rsi_config());
    // A falling run to 2000.37 (RSI 0, a BUY); 3 % and 2 % of it lie off the 0.01 tick.
    set_path("ETHUSDT", "linear", run_to(2000.37, 5));
    if (!c.fault.is_null()) {
        sim("POST", "/sim/fault", c.fault);
    }
    probe(service)._do_bot_tick();

    const auto opens = bot_events("ORDER_OPEN");
    ASSERT_EQ(opens.size(), 1u);
    const Json& open = opens[0];
    EXPECT_EQ(open["stops_confirmed"], c.confirmed) << open.dump();
    const std::string detail = open.value("stops_detail", Json("")).get<std::string>();
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    EXPECT_DOUBLE_EQ(open["tp_price"].get<double>(), 2060.38);
    EXPECT_DOUBLE_EQ(open["sl_price"].get<double>(), 1960.36);
    EXPECT_EQ(probe(service)._position.tp_price, 2060.38);
    const Json body = body_of(requests_to("/v5/position/trading-stop").front());
    EXPECT_EQ(body["takeProfit"], "2060.38");
    EXPECT_EQ(body["stopLoss"], "1960.36");
    const Json row = position_row("ETHUSDT");
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["take_profit_raw"], c.confirmed ? Json("2060.38") : Json(""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BotEntryStopsTest,
    ::testing::Values(BotCase{"set", Json(), true, ""},
                      BotCase{"position read fails first",
                              Json{{"path", "/v5/position/list"}, {"count", 1}, {"http_status", 500}}, true,
                              ""},
                      BotCase{"refused twice",
                              Json{{"path", "/v5/position/trading-stop"},
                                   {"count", 2},
                                   {"retCode", 10001},
                                   {"retMsg", "params error"}},
                              false, "set_tpsl_failed retCode=10001 retMsg=params error"}),
    [](const ::testing::TestParamInfo<BotCase>& param_info) {
        return trade_test::test_name(param_info.param.name);
    });

}  // namespace
}  // namespace zerva::runner::bot_test
