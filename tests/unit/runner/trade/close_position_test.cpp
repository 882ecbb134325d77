// The close command through the whole path: backend queue, dispatch, handler, adapter, simulator.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "exchange/bybit_client.h"
#include "fixed_answer_server.h"
#include "support/adapter_probe.h"
#include "support/checked.h"
#include "support/runner_probe.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

using Strings = std::vector<std::string>;

const Strings RECEIVED_EXECUTED = {"COMMAND_RECEIVED", "COMMAND_EXECUTED"};
const Strings RECEIVED_FAILED = {"COMMAND_RECEIVED", "COMMAND_FAILED"};
// A command can fail without a COMMAND_FAILED event. The failure then shows only in the
// acknowledgement and the log, and tests using this list check those instead.
const Strings RECEIVED_ONLY = {"COMMAND_RECEIVED"};

class CloseTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        set_spot_price("ETHUSDT", 3000.0);
        set_wallet("USDT", 1000000.0);
    }

    // Opens a linear position on the simulator without the runner.
    void open_linear(const std::string& side, double qty) {
        const auto answer =
            probe(service->exchange_adapter())._place_market("ETHUSDT", side, qty, false, "linear");
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(exchange::_answer_ret_code(*answer), 0) << answer->dump();
    }
    // (side, size) of the open linear position; size 0 when flat.
    std::pair<std::string, double> linear_position() {
        const auto row = service->exchange_adapter().snapshot_open_position("ETHUSDT", "linear");
        if (!row) {
            return {"", 0.0};
        }
        return {(*row)["side"].get<std::string>(), (*row)["size"].get<double>()};
    }
    double spot_eth() { return service->exchange_adapter().get_spot_base_qty("ETHUSDT"); }
    std::vector<Json> order_bodies() {
        std::vector<Json> out;
        for (const auto& r : requests_to("/v5/order/create")) {
            out.push_back(body_of(r));
        }
        return out;
    }
    bool log_has(spdlog::level::level_enum level, const std::string& prefix) {
        for (const auto& line : capture->lines()) {
            if (line.level == level && line.message.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    void begin_case() {
        stack->apply_settings();
        service->exchange_adapter().reset_http_session();
        sim("POST", "/sim/reset");
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        set_spot_price("ETHUSDT", 3000.0);
        set_wallet("USDT", 1000000.0);
        capture->reset();
    }
};

// Two routes lead to the same successful event. A close without quantity goes to the adapter,
// which answers nothing when there is no position. A close with a quantity finds the position
// missing earlier, so the two log lines about an absent answer must not appear for it.
TEST_F(CloseTest, NothingToCloseSucceedsWithItsMessageAndNoOrder) {
    struct Case {
        const char* name;
        std::function<std::string()> run;
        const char* written_line;  // the case's own "written" log line
        bool answer_was_absent;    // the adapter's close answered nothing (whole close)
    };
    const std::vector<Case> cases = {
        {"text close without quantity", [this] { return run_text("/trade close ETHUSDT"); },
         "[RUNNER] COMMAND_EXECUTED event written (no position): event_id=", true},
        {"payload close without quantity",
         [this] {
             return run_payload(Json{{"action", "CLOSE"}, {"symbol", "ETHUSDT"}});
         },
         "[RUNNER] COMMAND_EXECUTED event written (no position): event_id=", true},
        {"partial close without position", [this] { return run_text("/trade close ETHUSDT 0.5"); },
         "[RUNNER] COMMAND_EXECUTED event written (no position): event_id=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        const std::string id = c.run();
        EXPECT_EQ(types_of(id), RECEIVED_EXECUTED) << c.name;
        const Json executed = event(id, "COMMAND_EXECUTED");
        EXPECT_EQ(keys_of(executed), (Strings{"symbol", "action", "message"})) << c.name;
        EXPECT_EQ(executed["symbol"], "ETHUSDT") << c.name;
        EXPECT_EQ(executed["action"], "CLOSE") << c.name;
        EXPECT_EQ(executed["message"], "Nessuna posizione aperta da chiudere") << c.name;
        EXPECT_EQ(ack_of(id)["status"], "consumed") << c.name;
        // Success here must not come from sending an order that has no effect: none may reach the
        // exchange.
        EXPECT_TRUE(order_bodies().empty()) << c.name;
        EXPECT_TRUE(log_has(spdlog::level::info, c.written_line)) << c.name;
        // Comparing with the flag checks both directions, so the line has to be present for whole
        // closes and absent for the partial one.
        EXPECT_EQ(log_has(spdlog::level::info, "[RUNNER] Bybit API response: None (no position to close)"),
                  c.answer_was_absent)
            << c.name;
        EXPECT_EQ(log_has(spdlog::level::warn, "[RUNNER] Nessuna posizione aperta da chiudere command_id=" +
                                                   id + " symbol=ETHUSDT"),
                  c.answer_was_absent)
            << c.name;
    }
}

TEST_F(CloseTest, LinearClosesCheckTheSideOnlyForPartsAndCapAtTheSize) {
    struct Case {
        const char* name;
        const char* open_side;
        std::function<std::string()> run;
        std::string error;          // empty: success
        std::optional<Json> order;  // side and qty of the reduce-only order sent
        std::pair<std::string, double> left;
    };
    const std::vector<Case> cases = {
        {"CLOSE_LONG part of a short",
         "Sell",
         [this] { return run_text("/trade close long ETHUSDT 0.5"); },
         "Posizione non è LONG (è sell)",
         std::nullopt,
         {"Sell", 2.0}},
        {"CLOSE_SHORT part of a long",
         "Buy",
         [this] { return run_text("/trade close short ETHUSDT 0.5"); },
         "Posizione non è SHORT (è buy)",
         std::nullopt,
         {"Buy", 2.0}},
        {"CLOSE_LONG whole of a short",
         "Sell",
         [this] { return run_text("/trade close long ETHUSDT"); },
         "",
         Json{{"side", "Buy"}, {"qty", "2.0"}},
         {"", 0.0}},
        {"CLOSE of 5 on a size of 2",
         "Buy",
         [this] { return run_text("/trade close ETHUSDT 5"); },
         "",
         Json{{"side", "Sell"}, {"qty", "2.0"}},
         {"", 0.0}},
        {"CLOSE_SHORT 0.5 as a number",
         "Sell",
         [this] { return run_text("/trade close short ETHUSDT 0.5"); },
         "",
         Json{{"side", "Buy"}, {"qty", "0.5"}},
         {"Sell", 1.5}},
        {"TRADE_CLOSE 0.5 as text",
         "Sell",
         [this] {
             return run_payload(Json{{"action", "trade_close"}, {"symbol", "ETHUSDT"}, {"qty", "0.5"}});
         },
         "",
         Json{{"side", "Buy"}, {"qty", "0.5"}},
         {"Sell", 1.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        open_linear(c.open_side, 2.0);
        const std::size_t orders_before = order_bodies().size();
        probe(service)._position.open = true;
        probe(service)._position.symbol = "ETHUSDT";
        probe(service)._spot_track.tracked_position = Json{{"symbol", "ETHUSDT"}};

        const std::string id = c.run();
        const std::vector<Json> orders = order_bodies();
        const std::vector<Json> sent(orders.begin() + static_cast<long>(orders_before), orders.end());
        if (c.error.empty()) {
            EXPECT_EQ(types_of(id), RECEIVED_EXECUTED) << c.name;
            EXPECT_EQ(ack_of(id)["status"], "consumed") << c.name;
            ASSERT_EQ(sent.size(), 1u) << c.name;
            // The order names its command: prefix, the command id's start, the order's number.
            Json body = sent[0];
            const std::string link = body.value("orderLinkId", "");
            body.erase("orderLinkId");
            EXPECT_EQ(link, "zr-" + id.substr(0, 23) + "-1") << c.name;
            EXPECT_EQ(body, (Json{{"category", "linear"},
                                  {"symbol", "ETHUSDT"},
                                  {"side", (*c.order)["side"]},
                                  {"orderType", "Market"},
                                  {"qty", (*c.order)["qty"]},
                                  {"reduceOnly", true}}))
                << c.name;
            const Json executed = event(id, "COMMAND_EXECUTED");
            EXPECT_EQ(keys_of(executed), (Strings{"command_id", "device_id", "action", "symbol", "order_id",
                                                  "bybit_response_summary"}))
                << c.name;
            EXPECT_EQ(executed["command_id"], id) << c.name;
            EXPECT_EQ(executed["device_id"], device_id) << c.name;
            const Json last_order = testing::last_of(sim("GET", "/sim/orders")["orders"]);
            EXPECT_EQ(executed["order_id"], last_order["orderId"]) << c.name;
            EXPECT_EQ(
                executed["bybit_response_summary"],
                (Json{{"order_id", last_order["orderId"]}, {"order_link_id", last_order["orderLinkId"]}}))
                << c.name;
            EXPECT_TRUE(log_has(spdlog::level::info,
                                "[RUNNER] COMMAND_EXECUTED event written successfully: event_id="))
                << c.name;
        } else {
            EXPECT_EQ(types_of(id), RECEIVED_ONLY) << c.name;
            EXPECT_EQ(ack_of(id)["status"], "failed") << c.name;
            EXPECT_EQ(ack_of(id)["error_message"], c.error) << c.name;
            EXPECT_TRUE(sent.empty()) << c.name;
            EXPECT_TRUE(log_has(spdlog::level::err, "[RUNNER] " + c.error + " command_id=" + id)) << c.name;
        }
        EXPECT_EQ(linear_position(), c.left) << c.name;
        // What the runner follows stays for the price ping and the tracker to settle.
        EXPECT_TRUE(probe(service)._position.open) << c.name;
        EXPECT_EQ(probe(service)._spot_track.tracked_position, (Json{{"symbol", "ETHUSDT"}})) << c.name;
    }
}

// The amount sold is the smaller of the request and the wallet balance: asking for 2 with 0.5 in
// the wallet sells 0.5. Zero and unreadable quantities mean the whole balance here, unlike linear
// closes, where 0 is sent to the exchange and "abc" is an error.
TEST_F(CloseTest, SpotPartsSellFromTheWalletUpToItsBalance) {
    struct Case {
        const char* name;
        double wallet;
        Json qty;
        std::optional<std::string> sold;  // qty of the spot sell (and the amount asked); none: nothing sold
        double left;
    };
    // The last row sits exactly on the limit: a balance of 1e-08 counts as nothing to sell, and
    // the command still succeeds, with a message and no order.
    const std::vector<Case> cases = {
        {"zero sells everything", 0.5, 0, "0.5", 0.0},
        {"unreadable sells everything", 0.5, "abc", "0.5", 0.0},
        {"above the balance sells the balance", 0.5, 2, "0.5", 0.0},
        {"a part", 0.5, "0.2", "0.2", 0.3},
        {"balance at the threshold", 1e-08, 0.1, std::nullopt, 1e-08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        // Comes after begin_case, whose simulator reset would otherwise wipe the coins.
        set_wallet("ETH", c.wallet);
        const std::string id = run_payload(
            Json{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"qty", c.qty}, {"market_type", "spot"}});
        EXPECT_EQ(types_of(id), RECEIVED_EXECUTED) << c.name;
        EXPECT_EQ(ack_of(id)["status"], "consumed") << c.name;
        const std::vector<Json> orders = order_bodies();
        const Json executed = event(id, "COMMAND_EXECUTED");
        // A sale is proved by the order and its id in the event. Without one, the event is
        // compared whole, as it then holds only symbol, action and message.
        if (c.sold) {
            ASSERT_EQ(orders.size(), 1u) << c.name;
            EXPECT_EQ(orders[0]["category"], "spot") << c.name;
            EXPECT_EQ(orders[0]["side"], "Sell") << c.name;
            EXPECT_EQ(orders[0]["qty"], *c.sold) << c.name;
            EXPECT_TRUE(executed.contains("order_id")) << c.name;
            // The amount the handler asked the adapter to sell: the request, or the balance.
            EXPECT_TRUE(capture->contains(
                "[SPOT MODE] SELL requested symbol=ETHUSDT max_base_qty=" + *c.sold + " attempts_cap="))
                << c.name;
        } else {
            EXPECT_TRUE(orders.empty()) << c.name;
            EXPECT_EQ(executed, (Json{{"symbol", "ETHUSDT"},
                                      {"action", "TRADE_CLOSE"},
                                      {"message", "Spot: nessun saldo base da vendere"}}))
                << c.name;
            EXPECT_TRUE(log_has(spdlog::level::info,
                                "[RUNNER] COMMAND_EXECUTED event written (spot no base): event_id="))
                << c.name;
        }
        // The tolerance absorbs floating-point error in results such as 0.5 - 0.2, yet is far
        // below 1e-08, so the untouched threshold balance cannot pass for zero.
        EXPECT_NEAR(spot_eth(), c.left, 1e-12) << c.name;
    }
}

TEST_F(CloseTest, SpotPartFinerThanTheQuantityStepSellsWhatAnOrderCan) {
    // ETHUSDT spot publishes no minimum quantity and a step of 0.00001.
    set_wallet("ETH", 2.0);
    // The request of 0.123456 is cut down to the step, giving 0.12345, and never rounded up. The
    // missing 0.000006 must not make the command fail as an incomplete close.
    const std::string id = run_payload(
        Json{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"qty", 0.123456}, {"market_type", "spot"}});
    EXPECT_EQ(types_of(id), RECEIVED_EXECUTED);
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    const std::vector<Json> orders = order_bodies();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["qty"], "0.12345");
    EXPECT_TRUE(event(id, "COMMAND_EXECUTED").contains("order_id"));
    // 2.0 - 0.12345 = 1.87655, so exactly the rounded amount left the wallet.
    EXPECT_NEAR(spot_eth(), 1.87655, 1e-12);
}

TEST_F(CloseTest, SymbolOnlyUnderPairFailsWithoutEventOrExchangeCall) {
    // Compared with the count after the command, so requests made before it, for instance by the
    // fixture, do not matter.
    const std::size_t before = sim("GET", "/sim/requests")["requests"].size();
    // The symbol is looked up only under "symbol"; a value under "pair" is not used in its place.
    // The refusal comes before any exchange call and writes no result event.
    const std::string id = run_payload(Json{{"action", "TRADE_CLOSE"}, {"pair", "ETHUSDT"}});
    EXPECT_EQ(types_of(id), RECEIVED_ONLY);
    EXPECT_EQ(ack_of(id)["status"], "failed");
    EXPECT_EQ(ack_of(id)["error_message"], "Campo 'symbol' mancante");
    EXPECT_TRUE(log_has(spdlog::level::err, "[RUNNER] Campo 'symbol' mancante command_id=" + id));
    EXPECT_EQ(sim("GET", "/sim/requests")["requests"].size(), before);
}

TEST_F(CloseTest, FailuresCarryTheirMessageKeysAndLogLines) {
    FixedAnswerServer list_answer("[]");
    struct Case {
        const char* name;
        std::function<void()> setup;
        Json payload;
        std::string message;  // exact, or the prefix when `prefix_only`
        bool prefix_only;
        Strings keys;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> log_lines;  // prefixes
        std::optional<std::string> order_qty;  // the reduce-only quantity that reached the exchange
    };
    constexpr auto E = spdlog::level::err;
    constexpr auto I = spdlog::level::info;
    const Strings basic = {"reason", "action", "symbol"};
    const Strings with_code = {"reason", "action", "symbol", "bybit_code"};
    const Strings with_error = {"reason", "action", "symbol", "error"};
    const Json partial{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"qty", 0.5}};
    const std::vector<Case> cases = {
        {"API keys missing",
         [] { common::settings().set("BYBIT_API_KEY", " "); },
         partial,
         "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti",
         false,
         basic,
         {{E, "[RUNNER] BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti command_id="},
          {I, "[RUNNER] COMMAND_FAILED event written (missing API keys): event_id="}},
         std::nullopt},
        {"exchange rejection",
         [this] {
             open_linear("Sell", 2.0);
             fault("/v5/order/create", 1,
                   Json{{"retCode", 110017}, {"retMsg", "reduce-only rule not satisfied"}});
         },
         partial,
         "Bybit API error: reduce-only rule not satisfied (code: 110017)",
         false,
         with_code,
         {{E,
           "[RUNNER] bybit_error Bybit API error: reduce-only rule not satisfied (code: 110017) "
           "command_id="}},
         "0.5"},
        {"quantity 0 goes to the exchange",
         [this] { open_linear("Sell", 2.0); },
         Json{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"qty", 0}},
         "Bybit API error: ",
         true,
         with_code,
         {{E, "[RUNNER] bybit_error Bybit API error: "}},
         "0.0"},
        {"spot residual remains",
         [this] {
             set_wallet("ETH", 0.5);
             // Accepted but never filled: the wallet keeps its coins through every attempt.
             fault("/v5/order/create", 3, Json{{"retCode", 0}, {"retMsg", "OK"}});
         },
         Json{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"market_type", "spot"}},
         "Bybit API error: SPOT_CLOSE_RESIDUAL_REMAINS (code: -1)",
         false,
         with_code,
         {{E, "[RUNNER] bybit_error Bybit API error: SPOT_CLOSE_RESIDUAL_REMAINS (code: -1) command_id="}},
         std::nullopt},
        {"answer not a map",
         [this, &list_answer] {
             open_linear("Sell", 2.0);
             common::settings().set("BYBIT_TESTNET_BASE_URL", list_answer.url());
             exchange::BybitClientOptions options;
             options.api_key = "sandbox-key";
             options.api_secret = "sandbox-secret";
             probe(service)._command_client_override = std::make_shared<exchange::BybitClient>(options);
             stack->apply_settings();
         },
         partial,
         "Risposta Bybit non valida o vuota",
         false,
         basic,
         {{E, "[RUNNER] bybit_error Risposta Bybit non valida o vuota command_id="}},
         std::nullopt},
        {"unreadable linear quantity",
         [this] { open_linear("Sell", 2.0); },
         Json{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"qty", "abc"}},
         "Errore esecuzione chiusura Bybit: could not convert qty to a number: 'abc'",
         false,
         with_error,
         {{E,
           "[RUNNER] bybit_error Errore esecuzione chiusura Bybit: could not convert qty to a number: 'abc' "
           "command_id="},
          {I, "[RUNNER] Writing COMMAND_FAILED event for command_id="},
          {I, "[RUNNER] COMMAND_FAILED event written successfully: event_id="}},
         std::nullopt},
        {"spot part while the wallet cannot be read",
         [this] {
             set_wallet("ETH", 0.5);
             fault("/v5/account/wallet-balance", 1, Json{{"retCode", 10016}, {"retMsg", "Server error"}});
         },
         Json{{"action", "TRADE_CLOSE"}, {"symbol", "ETHUSDT"}, {"qty", 0.2}, {"market_type", "spot"}},
         "Errore esecuzione chiusura Bybit: Bybit API error: Server error (code: 10016)",
         false,
         with_error,
         {{E, "[RUNNER] bybit_error Errore esecuzione chiusura Bybit: Bybit API error: Server error"}},
         std::nullopt},
        {"position read fails",
         [this] {
             fault("/v5/position/list", 1, Json{{"http_status", 502}});
         },
         partial,
         "Errore esecuzione chiusura Bybit: ",
         true,
         with_error,
         {{E, "[RUNNER] bybit_error Errore esecuzione chiusura Bybit: "}},
         std::nullopt},
        {"position read refused",  // not "nothing to close" while the position is open
         [this] {
             open_linear("Sell", 2.0);
             fault("/v5/position/list", 1, Json{{"retCode", 10006}, {"retMsg", "Too many visits"}});
         },
         partial,
         "Errore esecuzione chiusura Bybit: Too many visits (ErrCode: 10006)",
         true,
         with_error,
         {{E, "[RUNNER] bybit_error Errore esecuzione chiusura Bybit: Too many visits"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_case();
        probe(service)._command_client_override.reset();
        c.setup();
        const std::string id = run_payload(c.payload);
        probe(service)._command_client_override.reset();
        EXPECT_EQ(types_of(id), RECEIVED_FAILED) << c.name;
        const Json failed = event(id, "COMMAND_FAILED");
        EXPECT_EQ(keys_of(failed), c.keys) << c.name;
        const std::string reason = failed.value("reason", "");
        if (c.prefix_only) {
            EXPECT_EQ(reason.rfind(c.message, 0), 0u) << c.name << ": " << reason;
        } else {
            EXPECT_EQ(reason, c.message) << c.name;
        }
        EXPECT_EQ(failed["action"], "TRADE_CLOSE") << c.name;
        EXPECT_EQ(failed["symbol"], "ETHUSDT") << c.name;
        EXPECT_EQ(ack_of(id)["status"], "failed") << c.name;
        EXPECT_EQ(ack_of(id)["error_message"], reason) << c.name;
        if (failed.contains("bybit_code")) {
            EXPECT_EQ(reason, "Bybit API error: " + reason.substr(17, reason.rfind(" (code: ") - 17) +
                                  " (code: " + common::text_str(failed["bybit_code"]) + ")")
                << c.name;
            EXPECT_NE(failed["bybit_code"], 0) << c.name;
        }
        if (failed.contains("error")) {
            EXPECT_EQ("Errore esecuzione chiusura Bybit: " + failed["error"].get<std::string>(), reason)
                << c.name;
        }
        if (c.order_qty) {
            const std::vector<Json> orders = order_bodies();
            ASSERT_FALSE(orders.empty()) << c.name;
            EXPECT_EQ(testing::last_of(orders)["qty"], *c.order_qty) << c.name;
            EXPECT_EQ(testing::last_of(orders)["reduceOnly"], true) << c.name;
        }
        for (const auto& [level, line] : c.log_lines) {
            EXPECT_TRUE(log_has(level, line)) << c.name << ": " << line;
        }
    }
}

}  // namespace
}  // namespace zerva::runner::trade_test
