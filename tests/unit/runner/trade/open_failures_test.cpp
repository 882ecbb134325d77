// Opens refused before any order: validation, side, keys, leverage. Whole path, one table.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

using Strings = std::vector<std::string>;

// Runs each row as a full command and checks the same three outlets: the events written, the
// failed event with its keys in order, and the acknowledgement, which must repeat the event's
// reason word for word.
TEST_F(TradeStackTest, RefusalsBeforeTheOrderCarryTheirMessageKeysAndEvents) {
    struct Case {
        const char* name;
        Json payload;
        std::function<void()> setup;
        std::string message;  // exact, or the prefix when `prefix_only`
        bool prefix_only;
        Strings failed_keys;
        Strings types;
        const char* extra_log;  // a further line of this case, or null
    };
    // The evaluation event marks how far a command got. Rows stopped by the symbol or the quantity
    // do not have it; rows stopped by the side, the API keys or the leverage do.
    const Strings received_failed = {"COMMAND_RECEIVED", "COMMAND_FAILED"};
    const Strings with_eval = {"COMMAND_RECEIVED", "SIGNAL_EVAL", "COMMAND_FAILED"};
    // The number 0 counts as a missing quantity, while the text "0" and the number -2 reach the
    // range check and are quoted in its message. The `qty` key is reported where the value could
    // be read as a number, so "abc" and "nan" leave it out. The side is quoted in upper case:
    // "flat" gives FLAT.
    const std::vector<Case> cases = {
        {"no symbol",
         Json{{"action", "TRADE_OPEN"}, {"symbol", ""}, {"qty", 0.1}},
         [] {},
         "Campo 'symbol' (o 'pair'/'market') mancante nel payload",
         false,
         {"reason", "action"},
         received_failed,
         "[RUNNER] COMMAND_FAILED event written (validation): event_id="},
        {"quantity 0 as a number",
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0}},
         [] {},
         "Campo 'qty' (o 'quantity'/'size') mancante nel payload",
         false,
         {"reason", "action", "symbol"},
         received_failed,
         "[RUNNER] COMMAND_FAILED event written (validation): event_id="},
        {"quantity 0 as text",
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", "0"}},
         [] {},
         "qty deve essere > 0, ricevuto: 0",
         false,
         {"reason", "action", "symbol", "qty"},
         received_failed,
         nullptr},
        {"negative quantity",
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"quantity", -2}},
         [] {},
         "qty deve essere > 0, ricevuto: -2",
         false,
         {"reason", "action", "symbol", "qty"},
         received_failed,
         nullptr},
        {"quantity not a number",
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", "abc"}},
         [] {},
         "qty non valido: abc (",
         true,
         {"reason", "action", "symbol"},
         received_failed,
         nullptr},
        {"quantity not finite",
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", "nan"}},
         [] {},
         "qty non valido: nan (",
         true,
         {"reason", "action", "symbol"},
         received_failed,
         nullptr},
        {"bad side",
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0.1}, {"side", "flat"}},
         [] {},
         "side non valido: FLAT (atteso: LONG o SHORT)",
         false,
         {"reason", "action", "symbol", "side"},
         with_eval,
         "[RUNNER] side non valido: FLAT (atteso: LONG o SHORT) command_id="},
        {"API keys missing",
         Json{{"action", "TRADE_OPEN_LONG"}, {"symbol", "ETHUSDT"}, {"qty", 0.1}},
         [] { common::settings().set("BYBIT_API_SECRET", "  "); },
         "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti",
         false,
         {"reason", "action", "symbol"},
         with_eval,
         "[RUNNER] COMMAND_FAILED event written (missing API keys): event_id="},
        {"leverage refused",
         Json{{"action", "TRADE_OPEN_SHORT"}, {"symbol", "ETHUSDT"}, {"qty", 0.1}},
         [this] {
             // This refusal comes from the exchange, after side and quantity have been settled,
             // which is why both are among the keys of the failed event.
             fault("/v5/position/set-leverage", 1, Json{{"retCode", 10001}, {"retMsg", "params error"}});
         },
         "set_leverage: params error",
         false,
         {"reason", "action", "symbol", "side", "qty"},
         with_eval,
         "[RUNNER] set_leverage: params error command_id="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the settings back before every row. The API keys row blanks the secret, and without
        // this the leverage row after it would stop at the missing keys.
        stack->apply_settings();
        // The evaluation event is written once a minute per symbol. The last three rows all expect
        // it for ETHUSDT, so the clock has to move a full minute between them.
        clock->advance(60.0);
        capture->reset();
        // Has to come after the settings are applied, or the blanked secret would be overwritten,
        // and before the command is sent.
        c.setup();
        const std::string id = run_payload(c.payload);
        EXPECT_EQ(types_of(id), c.types) << c.name;
        const Json failed = event(id, "COMMAND_FAILED");
        EXPECT_EQ(keys_of(failed), c.failed_keys) << c.name;
        const std::string reason = failed.value("reason", "");
        if (c.prefix_only) {
            // Just the start is compared, up to the opening bracket; the detail that follows it is
            // left open.
            EXPECT_EQ(reason.rfind(c.message, 0), 0u) << c.name << ": " << reason;
        } else {
            EXPECT_EQ(reason, c.message) << c.name;
        }
        EXPECT_EQ(failed["action"], c.payload["action"]) << c.name;
        // Selects the rows refused for their range. The value may have arrived as `quantity`, as
        // -2 does, but it is reported under `qty` with its type unchanged. The leverage row has a
        // further key and is not compared here.
        if (c.failed_keys == Strings{"reason", "action", "symbol", "qty"}) {
            // The quantity as received, text or number.
            EXPECT_EQ(failed["qty"], c.payload.contains("qty") ? c.payload["qty"] : c.payload["quantity"])
                << c.name;
        }
        const Json ack = ack_of(id);
        EXPECT_EQ(ack["status"], "failed") << c.name;
        EXPECT_EQ(ack["error_message"], reason) << c.name;
        if (c.extra_log != nullptr) {
            EXPECT_TRUE(capture->contains(c.extra_log)) << c.name;
        }
    }
    // The request log is not cleared between rows, so this one check covers the whole table.
    EXPECT_TRUE(requests_to("/v5/order/create").empty());
}

}  // namespace
}  // namespace zerva::runner::trade_test
