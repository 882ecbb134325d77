// Status, leverage, margin and cancel-all commands through the backend queue, the dispatcher,
// the handlers and the simulator.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exchange/bybit_client.h"
#include "fixed_answer_server.h"
#include "support/adapter_probe.h"
#include "support/checked.h"
#include "support/runner_probe.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

using Strings = std::vector<std::string>;

const Strings ACCOUNT_EXECUTED = {"COMMAND_RECEIVED", "COMMAND_EXECUTED"};
const Strings ACCOUNT_FAILED = {"COMMAND_RECEIVED", "COMMAND_FAILED"};

class AccountTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        begin_case();
    }
    void TearDown() override {
        // The override lives inside the service, so it is dropped before the base class takes its
        // own setup down.
        probe(service)._command_client_override.reset();
        TradeStackTest::TearDown();
    }

    void begin_case() {
        stack->apply_settings();
        service->exchange_adapter().reset_http_session();
        probe(service)._command_client_override.reset();
        probe(service)._bot = BotState{};
        sim("POST", "/sim/reset");
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        set_wallet("USDT", 1000000.0);
        capture->reset();
    }
    // A client of the simulator in raising mode: rejections arrive as RequestRejectedError.
    void install_raising_client() {
        exchange::BybitClientOptions options;
        options.api_key = "sandbox-key";
        options.api_secret = "sandbox-secret";
        options.raise_on_rejection = true;
        probe(service)._command_client_override = std::make_shared<exchange::BybitClient>(options);
    }
    void sim_switch(int mode, const char* leverage) {
        const Json answer =
            service->exchange_adapter()._get_session()->switch_margin_mode(Json{{"category", "linear"},
                                                                                {"symbol", "ETHUSDT"},
                                                                                {"tradeMode", mode},
                                                                                {"buyLeverage", leverage},
                                                                                {"sellLeverage", leverage}});
        ASSERT_EQ(answer["retCode"], 0) << answer.dump();
    }
    Json position_row() {
        const Json answer = service->exchange_adapter()._get_session()->get_positions(
            Json{{"category", "linear"}, {"symbol", "ETHUSDT"}});
        return testing::result_row(answer);
    }
    std::vector<Json> bodies_to(const std::string& path) {
        std::vector<Json> out;
        for (const auto& r : requests_to(path)) {
            out.push_back(body_of(r));
        }
        return out;
    }
    bool logged(spdlog::level::level_enum level, const std::string& prefix) {
        for (const auto& line : capture->lines()) {
            if (line.level == level && line.message.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    // Checks the one result event of a command and its acknowledgement.
    void expect_result(const std::string& name, const std::string& id, const char* type,
                       const Json& payload) {
        EXPECT_EQ(types_of(id), (Strings{"COMMAND_RECEIVED", type})) << name;
        EXPECT_EQ(event(id, type), payload) << name;
        const bool ok = std::string(type) == "COMMAND_EXECUTED";
        EXPECT_EQ(ack_of(id)["status"], ok ? "consumed" : "failed") << name;
        if (ok) {
            EXPECT_TRUE(logged(spdlog::level::info, "[RUNNER] COMMAND_EXECUTED event written: event_id="))
                << name;
        } else {
            EXPECT_EQ(ack_of(id)["error_message"], payload["reason"]) << name;
            EXPECT_TRUE(logged(spdlog::level::err,
                               "[RUNNER] " + payload["reason"].get<std::string>() + " command_id=" + id))
                << name;
        }
    }
};

TEST_F(AccountTest, TradeStatusReportsThePositionOrTheGeneralStatus) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* text;
        Json summary;  // null: the open position's summary, read from the simulator
        bool reads_positions;
    };
    const std::vector<Case> cases = {
        {"no symbol", [] {}, "/trade status", Json{{"message", "Status generale (symbol non specificato)"}},
         false},
        {"flat linear symbol", [] {}, "/trade status ethusdt",
         Json{{"symbol", "ETHUSDT"}, {"position", nullptr}, {"message", "Nessuna posizione aperta"}}, true},
        {"spot bot running",
         [this] {
             probe(service)._bot.running = true;
             probe(service)._bot.symbol = "ETHUSDT";
             probe(service)._bot.config = Json{{"market_type", "spot"}};
             probe(service->exchange_adapter())._place_market("ETHUSDT", "Buy", 1.0, false, "linear");
         },
         "/trade status ETHUSDT",
         Json{{"symbol", "ETHUSDT"},
              {"position", nullptr},
              {"message", "SPOT: nessun tracking via position list (saldo su wallet)"}},
         false},
        {"open short",
         [&] { probe(service->exchange_adapter())._place_market("ETHUSDT", "Sell", 1.5, false, "linear"); },
         "/trade status ETHUSDT", Json(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        c.setup();
        const std::size_t lists_before = requests_to("/v5/position/list").size();
        const std::string id = run_text(c.text);
        Json summary = c.summary;
        if (summary.is_null()) {
            const Json row = position_row();
            summary = Json{{"symbol", "ETHUSDT"},
                           {"position",
                            {{"side", "SELL"},
                             {"size", row["size"]},
                             {"avg_price", row["avgPrice"]},
                             {"leverage", row["leverage"]},
                             {"unrealized_pnl", row["unrealisedPnl"]}}}};
            EXPECT_EQ(row["size"], "1.50") << c.name;
        }
        Json payload{{"action", "TRADE_STATUS"}, {"summary", summary}};
        if (summary.contains("symbol")) {
            payload["symbol"] = "ETHUSDT";
        }
        expect_result(c.name, id, "COMMAND_EXECUTED", payload);
        EXPECT_EQ(requests_to("/v5/position/list").size() > lists_before, c.reads_positions) << c.name;
    }
}

TEST_F(AccountTest, TradeStatusFallsBackToTheOlderFieldNames) {
    // The prices to be reported sit under entryPrice and unrealizedPnl: 2950.5 must come out as
    // avg_price and -3.25 as unrealized_pnl. Values stay strings exactly as received, so "0.40"
    // keeps its trailing zero.
    FixedAnswerServer exchange_answer(R"({"retCode":0,"retMsg":"OK","result":{"list":[
        {"symbol":"ETHUSDT","side":"Buy","size":"0.40","avgPrice":"","entryPrice":"2950.5","leverage":"7",
         "unrealisedPnl":"","unrealizedPnl":"-3.25"}]}})");
    // The URL has to change before the session is reset, because a session opened earlier would
    // keep talking to the simulator.
    common::settings().set("BYBIT_TESTNET_BASE_URL", exchange_answer.url());
    service->exchange_adapter().reset_http_session();
    // The handler is called directly, past the queue and the dispatcher, so "cmd-status" is just
    // an id chosen here under which the result event is looked up. No acknowledgement is checked
    // for the same reason.
    const CommandOutcome outcome = probe(service)._process_trade_status(
        "cmd-status", Json{{"action", "TRADE_STATUS"}, {"symbol", "ETHUSDT"}});
    // Drops the session that points at the local answer server, which goes away when this test
    // ends.
    service->exchange_adapter().reset_http_session();
    EXPECT_TRUE(outcome.ok);
    const Json executed = event("cmd-status", "COMMAND_EXECUTED");
    EXPECT_EQ(executed["summary"]["position"], (Json{{"side", "BUY"},
                                                     {"size", "0.40"},
                                                     {"avg_price", "2950.5"},
                                                     {"leverage", "7"},
                                                     {"unrealized_pnl", "-3.25"}}));
}

TEST_F(AccountTest, TradeStatusReportsAFailedPositionReadWithItsDetails) {
    // A refused answer (HTTP 200) is a failed read too, never "Nessuna posizione aperta".
    const std::pair<Json, std::string> faults[] = {
        {Json{{"http_status", 502}}, "HTTP 502"},
        {Json{{"retCode", 10006}, {"retMsg", "Too many visits"}}, "Too many visits (ErrCode: 10006)"}};
    for (const auto& [f, shown] : faults) {
        SCOPED_TRACE(shown);
        fault("/v5/position/list", 1, f);
        const std::string id = run_text("/trade status ETHUSDT");
        EXPECT_EQ(types_of(id), ACCOUNT_FAILED);
        const Json failed = event(id, "COMMAND_FAILED");
        EXPECT_EQ(keys_of(failed), (Strings{"reason", "action", "symbol", "details"}));
        const std::string details = failed["details"].get<std::string>();
        EXPECT_EQ(details.rfind(shown, 0), 0u) << details;
        EXPECT_EQ(failed["reason"], "Errore lettura status: " + details);
        EXPECT_EQ(failed["action"], "TRADE_STATUS");
        EXPECT_EQ(failed["symbol"], "ETHUSDT");
        EXPECT_EQ(ack_of(id)["status"], "failed");
        EXPECT_TRUE(logged(spdlog::level::err, "[RUNNER] Errore lettura status: " + shown));
    }
}

// Each row is refused with an exact payload and must leave the simulator's request record empty,
// which proves that the check comes before any exchange call. The null values are part of the
// contract: a field that could not be read is reported as null, not left out.
TEST_F(AccountTest, RefusalsBeforeTheExchangeCallCarryTheirFieldsAsReceived) {
    struct Case {
        const char* name;
        Json command;  // text or payload
        Json failed;
        bool drop_key;
    };
    const auto text = [](const char* t) { return Json{{"text", t}}; };
    const auto payload = [](Json p) { return Json{{"payload", std::move(p)}}; };
    // The payload rows for leverage and margin do carry a value, 5 and "isolated", yet the events
    // report null: these handlers take the value from the command text. The status row without a
    // symbol shows an order of checks, since missing keys are reported even for the request that
    // would otherwise get the general status.
    const std::vector<Case> cases = {
        {"status without keys", text("/trade status"),
         Json{{"reason", "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti"},
              {"action", "TRADE_STATUS"},
              {"symbol", nullptr}},
         true},
        {"leverage payload without text",
         payload(Json{{"action", "SET_LEVERAGE"}, {"symbol", "ETHUSDT"}, {"leverage", 5}}),
         Json{{"reason", "symbol e leverage obbligatori"},
              {"action", "SET_LEVERAGE"},
              {"symbol", "ETHUSDT"},
              {"leverage", nullptr}},
         false},
        {"leverage without keys", text("/trade set leverage ETHUSDT 5"),
         Json{{"reason", "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti"},
              {"action", "SET_LEVERAGE"},
              {"symbol", "ETHUSDT"}},
         true},
        {"margin payload without text",
         payload(Json{{"action", "SET_MARGIN"}, {"symbol", "ETHUSDT"}, {"margin", "isolated"}}),
         Json{{"reason", "symbol e margin obbligatori"},
              {"action", "SET_MARGIN"},
              {"symbol", "ETHUSDT"},
              {"margin", nullptr}},
         false},
        {"margin without keys", text("/trade set margin ETHUSDT cross"),
         Json{{"reason", "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti"},
              {"action", "SET_MARGIN"},
              {"symbol", "ETHUSDT"}},
         true},
        {"cancel with an empty symbol", payload(Json{{"action", "CANCEL_ALL"}, {"symbol", ""}}),
         Json{{"reason", "symbol obbligatorio"}, {"action", "CANCEL_ALL"}, {"symbol", nullptr}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        if (c.drop_key) {
            // Two blanks rather than an empty value: a secret made of spaces must count as
            // missing. The next begin_case restores the setting.
            common::settings().set("BYBIT_API_SECRET", "  ");
        }
        Json body = c.command;
        body["device_id"] = device_id;
        // Queued by hand because a row may hold either a text or a structured payload. The device
        // id is added to both forms, and run_next then processes the queued command.
        const std::string id = stack->dev().queue(body);
        run_next();
        expect_result(c.name, id, "COMMAND_FAILED", c.failed);
        EXPECT_TRUE(sim("GET", "/sim/requests")["requests"].empty()) << c.name;
    }
}

// The starting leverage after a reset is 10, so asking for 7 is a change and asking for 10 makes
// the exchange answer "not modified", which has to count as success. That case and the refusal of
// 0 are each run twice, once with the rejection as an answer and once as an exception. The
// refusals differ in shape: an answer yields bybit_code, an exception yields details.
TEST_F(AccountTest, SetLeverageSendsTheTextFormAndTakesNotModifiedAsSuccess) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* text;
        const char* sent;  // buyLeverage and sellLeverage as sent
        Json result;       // the result event's payload; a `details` of true is checked by prefix
        const char* type;
        bool not_modified_line;
        const char* leverage_after;
    };
    // The event carries the leverage as a number, while the request to the exchange carries it as
    // a string, which is why each row states both 7 and "7".
    const Json ok7{{"action", "SET_LEVERAGE"}, {"symbol", "ETHUSDT"}, {"leverage", 7}};
    const Json ok10{{"action", "SET_LEVERAGE"}, {"symbol", "ETHUSDT"}, {"leverage", 10}};
    const std::vector<Case> cases = {
        {"changed", [] {}, "/trade set leverage ETHUSDT 7", "7", ok7, "COMMAND_EXECUTED", false, "7"},
        {"not modified, answered", [] {}, "/trade set leverage ETHUSDT 10", "10", ok10, "COMMAND_EXECUTED",
         true, "10"},
        {"not modified, raised", [this] { install_raising_client(); }, "/trade set leverage ETHUSDT 10", "10",
         ok10, "COMMAND_EXECUTED", true, "10"},
        {"zero, answered", [] {}, "/trade set leverage ETHUSDT 0", "0",
         Json{{"reason", "Bybit API error: params error: leverage invalid (code: 10001)"},
              {"action", "SET_LEVERAGE"},
              {"symbol", "ETHUSDT"},
              {"leverage", 0},
              {"bybit_code", 10001}},
         "COMMAND_FAILED", false, "10"},
        {"zero, raised", [this] { install_raising_client(); }, "/trade set leverage ETHUSDT 0", "0",
         Json{{"reason", "Errore impostazione leverage: params error: leverage invalid (ErrCode: 10001)"},
              {"action", "SET_LEVERAGE"},
              {"symbol", "ETHUSDT"},
              {"leverage", 0},
              {"details", true}},
         "COMMAND_FAILED", false, "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        // Has to follow begin_case, which removes the client that the "raised" rows install.
        c.setup();
        const std::string id = run_text(c.text);
        const std::vector<Json> sent = bodies_to("/v5/position/set-leverage");
        // Exactly one request, also in the refused rows, so a rejection must not be retried.
        // ASSERT is needed because sent[0] is read next.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0], (Json{{"category", "linear"},
                                 {"symbol", "ETHUSDT"},
                                 {"buyLeverage", c.sent},
                                 {"sellLeverage", c.sent}}))
            << c.name;
        EXPECT_EQ(logged(spdlog::level::info, "Leverage già impostata, continuo"), c.not_modified_line)
            << c.name;
        // Read back from the simulator, so a result event alone is not enough. After the refused 0
        // the leverage must still be "10".
        EXPECT_EQ(position_row()["leverage"], c.leverage_after) << c.name;
        // The true stored under details only reserves the key for the comparison of key names. The
        // real text goes on to describe the request, so the reason is matched by its beginning.
        if (c.result.contains("details")) {
            // The caught error's text: the prefix of the reason, then the request that failed.
            const Json failed = event(id, "COMMAND_FAILED");
            EXPECT_EQ(keys_of(failed), keys_of(c.result)) << c.name;
            const std::string reason = failed["reason"].get<std::string>();
            EXPECT_EQ(reason.rfind(c.result["reason"].get<std::string>(), 0), 0u) << c.name << ": " << reason;
            // The reason must be the fixed Italian prefix followed by the whole of details, with
            // nothing cut or added.
            EXPECT_EQ("Errore impostazione leverage: " + failed["details"].get<std::string>(), reason)
                << c.name;
            EXPECT_EQ(ack_of(id)["status"], "failed") << c.name;
            // Skips the helper below, which would compare the reason and the placeholder details
            // exactly.
            continue;
        }
        expect_result(c.name, id, c.type, c.result);
    }
}

TEST_F(AccountTest, SetMarginSwitchesTheModeAndKeepsTheListedLeverage) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* text;
        std::optional<Json> switch_body;  // none: no switch call
        Json result;                      // a `details` of true is checked by prefix
        const char* type;
        int mode_after;
        const char* leverage_after;
    };
    const auto body = [](int mode, const char* leverage) {
        return Json{{"category", "linear"},
                    {"symbol", "ETHUSDT"},
                    {"tradeMode", mode},
                    {"buyLeverage", leverage},
                    {"sellLeverage", leverage}};
    };
    const auto executed = [](const char* margin) {
        return Json{{"action", "SET_MARGIN"}, {"symbol", "ETHUSDT"}, {"margin", margin}};
    };
    const auto set_leverage = [&](const char* leverage) {
        service->exchange_adapter()._get_session()->set_leverage(Json{{"category", "linear"},
                                                                      {"symbol", "ETHUSDT"},
                                                                      {"buyLeverage", leverage},
                                                                      {"sellLeverage", leverage}});
    };
    const std::vector<Case> cases = {
        {"isolated keeps leverage 7", [&] { set_leverage("7"); }, "/trade set margin ETHUSDT isolated",
         body(1, "7"), executed("isolated"), "COMMAND_EXECUTED", 1, "7"},
        {"cross from isolated", [&] { sim_switch(1, "12.5"); }, "/trade set margin ETHUSDT cross",
         body(0, "12.5"), executed("cross"), "COMMAND_EXECUTED", 0, "12.5"},
        // The exchange answers 110026 "not modified": the asked mode holds, which is success.
        {"already cross", [] {}, "/trade set margin ETHUSDT cross", body(0, "10"), executed("cross"),
         "COMMAND_EXECUTED", 0, "10"},
        {"unreadable list: the bot's leverage",
         [this] {
             probe(service)._bot.config = Json{{"leverage", "4x"}};
             fault("/v5/position/list", 1, Json{{"retCode", 10016}, {"retMsg", "Server error."}});
         },
         "/trade set margin ETHUSDT isolated", body(1, "4"), executed("isolated"), "COMMAND_EXECUTED", 1,
         "4"},
        {"failed list read: no switch",
         [this] {
             fault("/v5/position/list", 1, Json{{"http_status", 502}});
         },
         "/trade set margin ETHUSDT isolated", std::nullopt,
         Json{{"reason", "Errore impostazione margin: HTTP 502"},
              {"action", "SET_MARGIN"},
              {"symbol", "ETHUSDT"},
              {"margin", "isolated"},
              {"details", true}},
         "COMMAND_FAILED", 0, "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        c.setup();
        const std::string id = run_text(c.text);
        const std::vector<Json> sent = bodies_to("/v5/position/switch-isolated");
        const std::size_t setup_switches = std::string(c.name) == "cross from isolated" ? 1 : 0;
        if (c.switch_body) {
            ASSERT_EQ(sent.size(), setup_switches + 1) << c.name;
            EXPECT_EQ(testing::last_of(sent), *c.switch_body) << c.name;
        } else {
            EXPECT_EQ(sent.size(), setup_switches) << c.name;
        }
        if (c.result.contains("details")) {
            const Json failed = event(id, "COMMAND_FAILED");
            EXPECT_EQ(keys_of(failed), keys_of(c.result)) << c.name;
            const std::string reason = failed["reason"].get<std::string>();
            EXPECT_EQ(reason.rfind(c.result["reason"].get<std::string>(), 0), 0u) << c.name << ": " << reason;
            EXPECT_EQ("Errore impostazione margin: " + failed["details"].get<std::string>(), reason)
                << c.name;
            EXPECT_EQ(ack_of(id)["status"], "failed") << c.name;
        } else {
            expect_result(c.name, id, c.type, c.result);
        }
        const Json row = position_row();
        EXPECT_EQ(row["tradeMode"], c.mode_after) << c.name;
        EXPECT_EQ(row["leverage"], c.leverage_after) << c.name;
    }
}

// The outcome is judged twice, by the result event and by the state of a real resting order on the
// simulator. Both failure rows must leave that order "New".
TEST_F(AccountTest, CancelAllCancelsTheSymbolsOpenOrders) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        Json result;  // a `details` of true is checked by prefix
        const char* status_after;
    };
    const std::vector<Case> cases = {
        {"cancelled", [] {}, Json{{"action", "CANCEL_ALL"}, {"symbol", "ETHUSDT"}}, "Cancelled"},
        {"rejected",
         [this] {
             // The rejection arrives as a normal answer, so the event holds its code under
             // bybit_code and the reason is put together from message and code.
             fault("/v5/order/cancel-all", 1, Json{{"retCode", 10006}, {"retMsg", "Too many visits!"}});
         },
         Json{{"reason", "Bybit API error: Too many visits! (code: 10006)"},
              {"action", "CANCEL_ALL"},
              {"symbol", "ETHUSDT"},
              {"bybit_code", 10006}},
         "New"},
        {"connection dropped",
         [this] {
             // The connection is cut without an answer, so the command sees an exception. Its
             // wording comes from the HTTP layer and is only required to be non-empty.
             fault("/v5/order/cancel-all", 1, Json{{"drop", true}});
         },
         Json{{"reason", "Errore cancellazione ordini: "},
              {"action", "CANCEL_ALL"},
              {"symbol", "ETHUSDT"},
              {"details", true}},
         "New"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        // A limit buy at 2500 lies far below the best ask of 3000.5, so it rests on the book
        // unfilled and there is something to cancel.
        const Json placed =
            service->exchange_adapter()._get_session()->place_order(Json{{"category", "linear"},
                                                                         {"symbol", "ETHUSDT"},
                                                                         {"side", "Buy"},
                                                                         {"orderType", "Limit"},
                                                                         {"qty", "0.1"},
                                                                         {"price", "2500"}});
        ASSERT_EQ(placed["retCode"], 0) << placed.dump();
        c.setup();
        const std::string id = run_text("/trade cancel all ETHUSDT");
        const std::vector<Json> sent = bodies_to("/v5/order/cancel-all");
        // One request even when the connection is dropped: the simulator still records it, and the
        // command does not try again.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0], (Json{{"category", "linear"}, {"symbol", "ETHUSDT"}})) << c.name;
        if (c.result.contains("details")) {
            const Json failed = event(id, "COMMAND_FAILED");
            EXPECT_EQ(keys_of(failed), keys_of(c.result)) << c.name;
            const std::string reason = failed["reason"].get<std::string>();
            EXPECT_EQ("Errore cancellazione ordini: " + failed["details"].get<std::string>(), reason)
                << c.name;
            EXPECT_GT(failed["details"].get<std::string>().size(), 0u) << c.name;
            EXPECT_EQ(ack_of(id)["status"], "failed") << c.name;
        } else {
            // A row's expected event type follows from its payload, since only failures carry a
            // reason.
            expect_result(c.name, id, c.result.contains("reason") ? "COMMAND_FAILED" : "COMMAND_EXECUTED",
                          c.result);
        }
        const Json orders = sim("GET", "/sim/orders")["orders"];
        // A cancelled order stays in the list with its new status, so one entry is expected in
        // each row.
        ASSERT_EQ(orders.size(), 1u) << c.name;
        EXPECT_EQ(orders[0]["orderStatus"], c.status_after) << c.name;
    }
}

}  // namespace
}  // namespace zerva::runner::trade_test
