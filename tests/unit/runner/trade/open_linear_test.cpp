// Linear opens through the whole path: backend queue, dispatch, handler, adapter, simulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/adapter_probe.h"
#include "support/checked.h"
#include "support/runner_probe.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

using Strings = std::vector<std::string>;

// Gives the position of the first request to a path, or -1 when there was none. The result is
// signed so that -1 sorts before every real position, which the order checks below rely on.
long index_of(const Strings& paths, const std::string& path) {
    const auto it = std::find(paths.begin(), paths.end(), path);
    return it == paths.end() ? -1 : static_cast<long>(it - paths.begin());
}

class OpenLinearTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
    }
};

TEST_F(OpenLinearTest, DemoModeWrittenIntoEnvAfterStartChangesNothing) {
    probe(service->exchange_adapter())._set_demo_mode(std::nullopt);
    service->exchange_adapter().init();  // the program's start, with no DEMO_MODE set
    std::filesystem::create_directories(probe(service)._get_env_path().parent_path());
    std::ofstream(probe(service)._get_env_path()) << "DEMO_MODE=true\n";
    probe(service)._reload_env_from_disk();
    ASSERT_EQ(common::settings().get("DEMO_MODE"), "true");

    const std::string id = run_text("/trade open long ETHUSDT 0.05");
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    EXPECT_EQ(event(id, "ORDER_RESULT")["success"], true);
    EXPECT_EQ(requests_to("/v5/order/create").size(), 1u);
    // Neither the order nor the steps around it take the late line for demo mode.
    EXPECT_EQ(requests_to("/v5/position/set-leverage").size(), 1u);
    EXPECT_FALSE(capture->contains("demo_skip=true"));
    EXPECT_FALSE(service->exchange_adapter().DEMO_MODE());
}

TEST_F(OpenLinearTest, AcceptedOpenSetsMarginLeverageStopsAndAuditsCleanly) {
    // The values come in mixed forms on purpose of the checks below: the leverage as "5x", the
    // margin mode with spaces and a capital, one stop as a number and the other as text. They all
    // have to reach the exchange in one plain form.
    const std::string id = run_payload(Json{{"action", "TRADE_OPEN"},
                                            {"symbol", "ETHUSDT"},
                                            {"qty", 0.05},
                                            {"side", "long"},
                                            {"leverage", "5x"},
                                            {"margin_mode", " Isolated "},
                                            {"stop_loss", 2900},
                                            {"take_profit", "3200"},
                                            {"close", 3000}});

    EXPECT_EQ(types_of(id), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT", "ORDER_RESULT",
                                     "COMMAND_EXECUTED"}));
    EXPECT_EQ(ack_of(id)["status"], "consumed");

    const Json eval = event(id, "SIGNAL_EVAL");
    EXPECT_EQ(keys_of(eval),
              (Strings{"symbol", "timeframe", "strategy", "decision", "action", "close", "reason_if_none"}));
    EXPECT_EQ(eval["decision"], "LONG");
    // The command names no timeframe, and the event says so with a null instead of leaving the key
    // out.
    EXPECT_TRUE(eval["timeframe"].is_null());
    EXPECT_EQ(eval["close"], 3000);

    EXPECT_EQ(event(id, "ORDER_INTENT"),
              (Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"side", "LONG"}, {"qty", 0.05}}));
    const Json result = event(id, "ORDER_RESULT");
    EXPECT_EQ(keys_of(result),
              (Strings{"success", "action", "symbol", "side", "qty", "order_id", "bybit_summary"}));
    EXPECT_EQ(result["success"], true);
    // Stops here if the id is not text, because reading it as a string on the next line would
    // throw.
    ASSERT_TRUE(result["order_id"].is_string());
    EXPECT_FALSE(result["order_id"].get<std::string>().empty());
    EXPECT_EQ(result["bybit_summary"]["order_id"], result["order_id"]);
    const Json executed = event(id, "COMMAND_EXECUTED");
    const Strings executed_keys = keys_of(executed);
    // Guards the range below, which takes seven keys from the start. Further keys may follow them
    // and their order is left open.
    ASSERT_GE(executed_keys.size(), 7u);
    EXPECT_EQ(Strings(executed_keys.begin(), executed_keys.begin() + 7),
              (Strings{"command_id", "device_id", "action", "symbol", "side", "qty", "order_id"}));
    EXPECT_EQ(executed["command_id"], id);
    EXPECT_EQ(executed["device_id"], device_id);
    EXPECT_EQ(executed["bybit_response_summary"], result["bybit_summary"]);

    // Margin mode, then leverage, then the order, then the stops.
    const Strings paths = request_paths();
    const long margin = index_of(paths, "/v5/position/switch-isolated");
    const long leverage = index_of(paths, "/v5/position/set-leverage");
    const long order = index_of(paths, "/v5/order/create");
    const long stops = index_of(paths, "/v5/position/trading-stop");
    // Checking the first position is enough to prove that all four requests were made. If a later
    // one were missing, its -1 would fail the comparison with the position before it.
    ASSERT_GE(margin, 0);
    EXPECT_LT(margin, leverage);
    EXPECT_LT(leverage, order);
    EXPECT_LT(order, stops);
    const Json margin_body = body_of(requests_to("/v5/position/switch-isolated").at(0));
    EXPECT_EQ(margin_body["category"], "linear");
    // Isolated margin goes out as trade mode 1, and the same request carries the leverage for both
    // sides. The "5x" of the command has become the text "5".
    EXPECT_EQ(margin_body["tradeMode"], 1);
    EXPECT_EQ(margin_body["buyLeverage"], "5");
    EXPECT_EQ(margin_body["sellLeverage"], "5");
    const Json leverage_body = body_of(requests_to("/v5/position/set-leverage").at(0));
    EXPECT_EQ(leverage_body["category"], "linear");
    EXPECT_EQ(leverage_body["buyLeverage"], "5");
    const Json order_body = body_of(requests_to("/v5/order/create").at(0));
    EXPECT_EQ(order_body["side"], "Buy");
    EXPECT_EQ(order_body["orderType"], "Market");
    const Json stop_body = body_of(requests_to("/v5/position/trading-stop").at(0));
    // The number 2900 is sent as the text "2900", without a decimal part, just like the stop that
    // arrived as text.
    EXPECT_EQ(stop_body["stopLoss"], "2900");
    EXPECT_EQ(stop_body["takeProfit"], "3200");
    EXPECT_EQ(stop_body["tpslMode"], "Full");
    EXPECT_EQ(stop_body["slTriggerBy"], "LastPrice");
    EXPECT_EQ(stop_body["tpOrderType"], "Market");

    EXPECT_EQ(capture->matching("[SET_TPSL] success symbol=ETHUSDT retCode=0").size(), 1u);
    EXPECT_FALSE(capture->contains("[ZERVA_VS_BYBIT_MISMATCH]"));
    // The opening brace in the pattern picks the line that carries the JSON record and passes over
    // other lines with the same tag.
    const auto audit = capture->matching("[ZERVA_VS_BYBIT_POST_ENTRY] {");
    ASSERT_EQ(audit.size(), 1u);
    // Cuts off the tag and the space after it, so that what remains parses as JSON.
    const Json record = Json::parse(audit[0].substr(std::string("[ZERVA_VS_BYBIT_POST_ENTRY] ").size()));
    EXPECT_EQ(keys_of(record), (Strings{"tag", "context", "command_id", "expected_from_config",
                                        "actual_from_bybit", "flags", "mismatches"}));
    EXPECT_EQ(record["context"], "trade_command");
    EXPECT_EQ(record["command_id"], id);
    EXPECT_EQ(keys_of(record["expected_from_config"]),
              (Strings{"symbol", "leverage", "margin_mode", "timeframe_signal_engine",
                       "timeframe_from_command", "stop_loss_price", "take_profit_price", "qty"}));
    // In the record the leverage is a number again and the stops are numeric prices, unlike the
    // text sent to the exchange.
    EXPECT_EQ(record["expected_from_config"]["leverage"], 5);
    EXPECT_EQ(record["expected_from_config"]["stop_loss_price"], 2900.0);
    EXPECT_EQ(record["flags"]["position_visible"], true);
    EXPECT_EQ(record["mismatches"], Json::array());
    // With nothing mismatched, no line with this tag may be logged above or below the info level.
    for (const auto& line : capture->lines()) {
        if (line.message.rfind("[ZERVA_VS_BYBIT_POST_ENTRY]", 0) == 0) {
            EXPECT_EQ(line.level, spdlog::level::info);
        }
    }
}

// Sends the same open three times against one position. Only the clock and the state left by the
// earlier opens differ, so the test must keep its order: two in the same minute, then one 60
// seconds later.
TEST_F(OpenLinearTest, SignalEvalOncePerSymbolAndMinuteAndLeverageNotModifiedIsSuccess) {
    const std::string first = run_text("/trade open long ETHUSDT 0.05");
    const std::string second = run_text("/trade open long ETHUSDT 0.05");
    clock->advance(60.0);
    const std::string third = run_text("/trade open long ETHUSDT 0.05");

    EXPECT_EQ(ack_of(first)["status"], "consumed");
    EXPECT_EQ(ack_of(second)["status"], "consumed");
    EXPECT_EQ(types_of(first), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT", "ORDER_RESULT",
                                        "COMMAND_EXECUTED"}));
    EXPECT_EQ(types_of(second),
              (Strings{"COMMAND_RECEIVED", "ORDER_INTENT", "ORDER_RESULT", "COMMAND_EXECUTED"}));
    EXPECT_EQ(types_of(third), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT", "ORDER_RESULT",
                                        "COMMAND_EXECUTED"}));

    // The unchanged leverage answers "not modified", which lets the entry go on.
    EXPECT_GE(capture->matching("Leverage già impostata, continuo").size(), 1u);
    // The text command names no margin mode, so the mode at the exchange is left alone.
    EXPECT_TRUE(requests_to("/v5/position/switch-isolated").empty());
    // No levels and no bot configuration: no stops.
    EXPECT_TRUE(requests_to("/v5/position/trading-stop").empty());
    // One line is expected for each of the three opens: missing stops are logged and do not fail
    // the command.
    EXPECT_EQ(capture
                  ->matching("[SET_TPSL] skipped symbol=ETHUSDT context=trade_command "
                             "reason=could_not_resolve_sl_tp (serve avg da Bybit + % in config")
                  .size(),
              3u);
    // The second entry adds to the first: the audit reports the larger position.
    EXPECT_EQ(capture
                  ->matching("[ZERVA_VS_BYBIT_MISMATCH] qty expected=0.05 actual=0.1 (Bybit position size) "
                             "context=trade_command command_id=" +
                             second + " symbol=ETHUSDT")
                  .size(),
              1u);
}

TEST_F(OpenLinearTest, MarginModeAlreadyInForceDoesNotRefuseTheNextEntry) {
    const Json open = {{"action", "TRADE_OPEN"},
                       {"symbol", "ETHUSDT"},
                       {"qty", 0.05},
                       {"side", "long"},
                       {"margin_mode", "isolated"}};
    const std::string first = run_payload(open);
    const std::string second = run_payload(open);

    // The second switch finds the mode set and the exchange answers 110026 "not modified".
    ASSERT_EQ(requests_to("/v5/position/switch-isolated").size(), 2u);
    for (const auto& id : {first, second}) {
        EXPECT_EQ(ack_of(id)["status"], "consumed") << id;
        EXPECT_EQ(testing::last_of(types_of(id)), "COMMAND_EXECUTED") << id;
    }
    EXPECT_EQ(requests_to("/v5/order/create").size(), 2u);
    EXPECT_TRUE(
        capture->matching("[SET_MARGIN_MODE] symbol=ETHUSDT mode=isolated tradeMode=1 retCode").empty());
}

TEST_F(OpenLinearTest, ExchangeRejectionReportsLivePricesAndCode) {
    // The refusal is answered in place of running the order, so the simulator keeps no order and
    // the position stays untouched.
    fault("/v5/order/create", 1, Json{{"retCode", 110007}, {"retMsg", "ab not enough for new order"}});
    const std::string id = run_text("/trade open short ETHUSDT 0.05");

    // The detailed failure, with its prices, comes before the general result, and the command's
    // own failure closes the list.
    EXPECT_EQ(types_of(id), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT", "ORDER_OPEN_FAILED",
                                     "ORDER_RESULT", "COMMAND_FAILED"}));
    const std::string message = "Bybit API error: ab not enough for new order (code: 110007)";
    const Json failed = event(id, "ORDER_OPEN_FAILED");
    EXPECT_EQ(keys_of(failed), (Strings{"symbol", "side", "reason", "detail", "bybit_code", "bybit_msg",
                                        "qty", "live_prices"}));
    EXPECT_EQ(failed["side"], "SHORT");
    EXPECT_EQ(failed["reason"], "exchange_reject");
    // The code is kept as a number in its own field as well as inside the message, so a reader of
    // the event need not parse the text.
    EXPECT_EQ(failed["bybit_code"], 110007);
    EXPECT_EQ(keys_of(failed["live_prices"]),
              (Strings{"last_price", "mark_price", "index_price", "index_price_raw",
                       "index_price_aligned_to_mark", "bid1", "ask1"}));
    // The mark price is the 3000 set on the book, which shows that the prices were read from the
    // exchange and not left empty.
    EXPECT_DOUBLE_EQ(failed["live_prices"]["mark_price"].get<double>(), 3000.0);
    const Json result = event(id, "ORDER_RESULT");
    EXPECT_EQ(keys_of(result),
              (Strings{"success", "error", "bybit_code", "bybit_msg", "action", "symbol", "side", "qty"}));
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], message);
    const Json command_failed = event(id, "COMMAND_FAILED");
    // The code stands last, after the keys that the other failures of an open carry too.
    EXPECT_EQ(keys_of(command_failed), (Strings{"reason", "action", "symbol", "side", "qty", "bybit_code"}));
    EXPECT_EQ(command_failed["reason"], message);
    EXPECT_EQ(command_failed["bybit_code"], 110007);
    const Json ack = ack_of(id);
    EXPECT_EQ(ack["status"], "failed");
    EXPECT_EQ(ack["error_message"], message);
    // No position came from this command, so there is nothing to put stops on.
    EXPECT_TRUE(requests_to("/v5/position/trading-stop").empty());
    EXPECT_TRUE(sim("GET", "/sim/orders")["orders"].empty());
}

TEST_F(OpenLinearTest, ActionFixesTheSideAndTradeOpenReadsIt) {
    struct Case {
        Json payload;
        const char* order_side;
    };
    const std::vector<Case> cases = {
        {Json{{"action", "TRADE_OPEN_LONG"}, {"symbol", "ETHUSDT"}, {"qty", 0.01}, {"side", "SHORT"}}, "Buy"},
        {Json{{"action", "TRADE_OPEN"}, {"pair", "ETHUSDT"}, {"size", "0.01"}, {"side", "short"}}, "Sell"},
        {Json{{"action", "TRADE_OPEN"}, {"symbol", ""}, {"market", "ETHUSDT"}, {"quantity", 0.01}}, "Buy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const std::size_t before = requests_to("/v5/order/create").size();
        const std::string id = run_payload(c.payload);
        EXPECT_EQ(ack_of(id)["status"], "consumed") << c.payload.dump();
        const auto orders = requests_to("/v5/order/create");
        ASSERT_EQ(orders.size(), before + 1) << c.payload.dump();
        const Json body = body_of(testing::last_of(orders));
        EXPECT_EQ(body["side"], c.order_side) << c.payload.dump();
        EXPECT_EQ(body["symbol"], "ETHUSDT") << c.payload.dump();
        EXPECT_EQ(body["qty"], "0.01") << c.payload.dump();
    }
}

TEST_F(OpenLinearTest, APositionReadFailingAfterAcceptanceLeavesTheOpenExecuted) {
    // The position read after the accepted order fails: the order stands and so does the
    // command's success; the read is logged and shown in the executed event.
    fault("/v5/position/list", 1, Json{{"http_status", 502}});
    const std::string id = run_text("/trade open long ETHUSDT 0.05");

    EXPECT_EQ(types_of(id), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT", "ORDER_RESULT",
                                     "COMMAND_EXECUTED"}));
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    EXPECT_EQ(
        capture->matching("[RUNNER] position read failed after the accepted order symbol=ETHUSDT").size(),
        1u);
    EXPECT_TRUE(event(id, "COMMAND_EXECUTED")["post_entry_errors"].is_array());
    EXPECT_TRUE(capture->matching("[RUNNER] Writing COMMAND_FAILED event").empty());
    EXPECT_EQ(requests_to("/v5/order/create").size(), 1u);
}

}  // namespace
}  // namespace zerva::runner::trade_test
