/*
 * Feeds hand-written exchange answers to the functions that build event payloads and compares the
 * JSON they return, both by value and by order of keys. A refusal is read straight from the
 * answer, while an accepted order first becomes a report, which the executed payload is then built
 * from. No server or fixture takes part, so the tests share no state and can run in any order.
 */
#include "runner/trade/command_events.h"

#include <gtest/gtest.h>

#include <string>

namespace zerva::runner {
namespace {

TEST(CommandEventsTest, FailedPayloadPutsTheReasonFirstAndKeepsTheKeysOrder) {
    const Json payload =
        trade::failed_payload("qty non valido", Json{{"action", "OPEN_LONG"}, {"symbol", "X"}});
    // The dumped text is compared so that the order of the keys counts as well as their values.
    EXPECT_EQ(payload.dump(), R"({"reason":"qty non valido","action":"OPEN_LONG","symbol":"X"})");
}

TEST(CommandEventsTest, ApiRefusalReadsCodeAndMessageWithTheirFallbacks) {
    struct Case {
        const char* answer;
        const char* message;
        Json code;
    };
    // A missing or null retMsg gives an empty text, hence the two spaces before the bracket, and a
    // missing retCode gives -1. The code keeps its JSON type: the text "10001" must not come back
    // as a number.
    const Case cases[] = {
        {R"({"retCode": 110017, "retMsg": "reduce-only"})", "Bybit API error: reduce-only (code: 110017)",
         110017},
        {R"({"retCode": "10001"})", "Bybit API error:  (code: 10001)", "10001"},
        {R"({"retMsg": null})", "Bybit API error:  (code: -1)", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto refusal = trade::api_refusal_of(Json::parse(c.answer));
        EXPECT_EQ(refusal.message, c.message);
        EXPECT_EQ(refusal.code, c.code);
    }
}

// The open command leaves out an empty price, the close command keeps it: the two rules must
// not drift into one.
TEST(CommandEventsTest, ExecutedPayloadCarriesPricesByTheGivenRule) {
    const auto report = trade::order_report_of(
        Json::parse(R"({"retCode": 0, "result": {"orderId": "o-1", "price": "", "avgPrice": "2001.5"}})"));
    ASSERT_EQ(report.order_id, std::optional<std::string>("o-1"));
    const Json keys{{"action", "CLOSE_LONG"}, {"symbol", "ETHUSDT"}};

    // An empty device id becomes null rather than an empty text.
    const Json filled = trade::executed_payload("c-1", "", keys, report, trade::PriceFields::when_filled);
    EXPECT_FALSE(filled.contains("price"));
    EXPECT_EQ(filled.at("avg_price"), "2001.5");
    EXPECT_TRUE(filled.at("device_id").is_null());

    const Json present =
        trade::executed_payload("c-1", "dev", keys, report, trade::PriceFields::when_present);
    EXPECT_EQ(present.at("price"), "");
    EXPECT_EQ(present.at("device_id"), "dev");
    // Ids, keys, then what the exchange answered.
    auto it = present.begin();
    for (const char* key :
         {"command_id", "device_id", "action", "symbol", "order_id", "price", "avg_price"}) {
        // Stops the test before a payload that is too short makes the loop read past its end.
        ASSERT_NE(it, present.end());
        EXPECT_EQ(it.key(), key);
        ++it;
    }
}

TEST(CommandEventsTest, OrderReportOfAnAnswerWithoutResultIsEmpty) {
    const auto report = trade::order_report_of(Json::parse(R"({"retCode": 0, "result": "none"})"));
    EXPECT_TRUE(report.result.empty());
    EXPECT_FALSE(report.order_id.has_value());
    const Json payload =
        trade::executed_payload("c-2", "", Json::object(), report, trade::PriceFields::when_present);
    EXPECT_FALSE(payload.contains("order_id"));
    EXPECT_FALSE(payload.contains("bybit_response_summary"));
}

}  // namespace
}  // namespace zerva::runner
