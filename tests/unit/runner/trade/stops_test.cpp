// Exchange stops after an entry (retries, refusals) and the post-entry audit's mismatch report.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "support/adapter_probe.h"
#include "support/checked.h"
#include "support/runner_probe.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

using Strings = std::vector<std::string>;
constexpr const char* TRADING_STOP_PATH = "/v5/position/trading-stop";

// Each test starts with an open ETHUSDT long of 0.05 that carries no stops. The entry has already
// left log lines and exchange requests behind, so a test that measures a change takes a baseline
// or resets the capture first.
class StopsTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        // Last and mark are 3000, so the stops used later, 2860 to 2890 below and 3200 above, lie
        // on the right sides for a long.
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        const auto opened = service->exchange_adapter().open_long("ETHUSDT", 0.05, "linear");
        ASSERT_TRUE(opened.has_value());
        ASSERT_EQ((*opened)["retCode"], 0);
    }
    // Lines of the stop routine, in order.
    Strings tpsl_lines() {
        Strings out;
        for (const auto& l : capture->lines()) {
            // With a start of 0, rfind can match only at the beginning, so lines that merely
            // mention the tag are left out.
            if (l.message.rfind("[SET_TPSL]", 0) == 0) {
                out.push_back(l.message);
            }
        }
        return out;
    }
};

TEST_F(StopsTest, TwoAttemptsHalfASecondApart) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        Strings lines_after_intent;  // prefixes, in order
        std::size_t calls;
        double paused;
    };
    const std::vector<Case> cases = {
        {"first succeeds", [] {}, {"[SET_TPSL] success symbol=ETHUSDT retCode=0 retMsg=OK"}, 1, 0.0},
        {"rejected, then accepted",
         [this] {
             fault(TRADING_STOP_PATH, 1, Json{{"retCode", 10001}, {"retMsg", "params error"}});
         },
         {"[SET_TPSL] FAILED symbol=ETHUSDT retCode=10001 retMsg=params error attempt=1",
          "[SET_TPSL] success symbol=ETHUSDT retCode=0 retMsg=OK"},
         2,
         0.45},
        {"connection dropped, then accepted",
         [this] {
             fault(TRADING_STOP_PATH, 1, Json{{"drop", true}});
         },
         {"[SET_TPSL] FAILED symbol=ETHUSDT retCode=-1 retMsg=",
          "[SET_TPSL] success symbol=ETHUSDT retCode=0"},
         2,
         0.45},
        {"both rejected",
         [this] {
             fault(TRADING_STOP_PATH, 2, Json{{"retCode", 10001}, {"retMsg", "params error"}});
         },
         {"[SET_TPSL] FAILED symbol=ETHUSDT retCode=10001 retMsg=params error attempt=1",
          "[SET_TPSL] FAILED symbol=ETHUSDT retCode=10001 retMsg=params error attempt=2"},
         2,
         0.45},
    };
    double level = 2900.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        level -= 10.0;  // new values each time: the exchange refuses unchanged stops
        c.setup();
        capture->reset();
        const std::size_t calls_before = requests_to(TRADING_STOP_PATH).size();
        const double before = clock->elapsed();
        probe(service)._bybit_set_tpsl_after_entry("ETHUSDT", level, 3200.0, Json::object());
        const Strings lines = tpsl_lines();
        ASSERT_EQ(lines.size(), c.lines_after_intent.size() + 1) << c.name << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "[SET_TPSL] symbol=ETHUSDT sl=" + common::text_float(level) + " tp=3200.0")
            << c.name;
        for (std::size_t i = 0; i < c.lines_after_intent.size(); ++i) {
            EXPECT_EQ(lines[i + 1].rfind(c.lines_after_intent[i], 0), 0u) << c.name << ": " << lines[i + 1];
        }
        if (std::string(c.name) == "connection dropped, then accepted") {
            EXPECT_NE(lines[1].find(" attempt=1"), std::string::npos) << lines[1];
        }
        EXPECT_EQ(requests_to(TRADING_STOP_PATH).size() - calls_before, c.calls) << c.name;
        EXPECT_NEAR(clock->elapsed() - before, c.paused, 1e-9) << c.name;
    }
    // The last accepted stops are on the position.
    const Json body = body_of(testing::last_of(requests_to(TRADING_STOP_PATH)));
    EXPECT_EQ(body["takeProfit"], "3200");
}

TEST_F(StopsTest, UnusableLevelIsRefusedAndTheOtherOneSetAlone) {
    struct Case {
        const char* name;
        Json sl, tp;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"unreadable price", "abc", 3200,
         "[SET_TPSL] FAILED symbol=ETHUSDT reason=invalid_prices sl='abc' tp=3200"},
        {"non-positive price", 0.0, 3300.0,
         "[SET_TPSL] FAILED symbol=ETHUSDT reason=non_positive_prices sl=0.0 tp=3300.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->reset();
        const std::size_t before = requests_to(TRADING_STOP_PATH).size();
        const auto outcome =
            probe(service)._bybit_set_tpsl_after_entry("ETHUSDT", c.sl, c.tp, Json::object());
        const Strings lines = tpsl_lines();
        ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[1], "[SET_TPSL] symbol=ETHUSDT sl=None tp=" + common::text_float(c.tp.get<double>()));
        ASSERT_EQ(requests_to(TRADING_STOP_PATH).size(), before + 1);
        const Json body = body_of(requests_to(TRADING_STOP_PATH).back());
        EXPECT_FALSE(body.contains("stopLoss")) << body.dump();
        EXPECT_EQ(outcome.confirmed, false);
    }
}

TEST_F(StopsTest, SkippedMarketsSendNothing) {
    struct Case {
        const char* name;
        Json sl, tp, command;
        std::function<void()> setup;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"spot entry", 2900, 3200, Json{{"market_type", "spot"}}, [] {},
         "[SET_TPSL] skipped symbol=ETHUSDT reason=non-futures market_type"},
        {"demo mode", 2900, 3200, Json::object(),
         [&] { probe(service->exchange_adapter())._set_demo_mode(true); },
         "[SET_TPSL] skipped symbol=ETHUSDT reason=demo_mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        capture->reset();
        probe(service)._bybit_set_tpsl_after_entry("ETHUSDT", c.sl, c.tp, c.command);
        EXPECT_EQ(tpsl_lines(), Strings{c.line}) << c.name;
    }
    EXPECT_TRUE(requests_to(TRADING_STOP_PATH).empty());
}

TEST_F(StopsTest, AuditListsEveryMismatchInOrder) {
    // Leverage and margin mode disagree with the open position, while tp and sl are percentages
    // from which the audit derives the stop levels it expects.
    probe(service)._bot.config = Json{{"leverage", 20}, {"margin_mode", "isolated"}, {"tp", 2}, {"sl", 1.5}};
    probe(service)._bot.timeframe = "15";
    probe(service)._log_post_entry_zerva_vs_bybit("ETHUSDT", std::string("cmd-1"), "trade_command", "long",
                                                  0.04, Json{{"timeframe", "5"}});

    const auto record_lines = capture->matching("[ZERVA_VS_BYBIT_POST_ENTRY] {");
    ASSERT_EQ(record_lines.size(), 1u);
    const Json record =
        Json::parse(record_lines[0].substr(std::string("[ZERVA_VS_BYBIT_POST_ENTRY] ").size()));
    const Json& actual = record["actual_from_bybit"];
    // The levels are computed from the average the record reports, not from an assumed 3000. An
    // average of 3000 would give a stop of 2955 and a target of 3060.
    const double avg = actual["avg_price"].get<double>();
    ASSERT_GT(avg, 0.0);
    const std::string sl = common::text_float(avg * (1.0 - 1.5 / 100.0));
    const std::string tp = common::text_float(avg * (1.0 + 2.0 / 100.0));
    const Strings expected = {
        "leverage expected=20 actual=" + common::text_str(actual["leverage"]),
        "margin_mode expected='isolated' actual='cross'",
        "qty expected=0.04 actual=0.05 (Bybit position size)",
        "stop_loss expected=" + sl + " actual=None (Bybit position stopLoss)",
        "take_profit expected=" + tp + " actual=None (Bybit position takeProfit)",
        "timeframe_mismatch command/policy='5' runner_signal_engine='15'",
    };
    EXPECT_EQ(record["mismatches"], Json(expected));
    EXPECT_EQ(record["flags"]["timeframe_mismatch_command_vs_runner"], true);
    EXPECT_EQ(record["expected_from_config"]["margin_mode"], "isolated");
    Strings warnings;
    for (const auto& l : capture->lines()) {
        if (l.message.rfind("[ZERVA_VS_BYBIT_", 0) == 0) {
            EXPECT_EQ(l.level, spdlog::level::warn) << l.message;
            if (l.message.rfind("[ZERVA_VS_BYBIT_MISMATCH] ", 0) == 0) {
                warnings.push_back(l.message);
            }
        }
    }
    Strings expected_lines;
    for (const auto& m : expected) {
        expected_lines.push_back("[ZERVA_VS_BYBIT_MISMATCH] " + m +
                                 " context=trade_command command_id=cmd-1 symbol=ETHUSDT");
    }
    // The log must repeat the record's list, one warning per mismatch and in the same order.
    EXPECT_EQ(warnings, expected_lines);
}

TEST_F(StopsTest, AuditWithoutPositionRetriesOnceAndComparesTimeframesAsText) {
    probe(service)._bot.timeframe = "15";
    const std::size_t reads_before = requests_to("/v5/position/list").size();
    const double before = clock->elapsed();
    probe(service)._log_post_entry_zerva_vs_bybit("SOLUSDT", std::nullopt, "auto_trade", "SHORT", 1.0,
                                                  Json{{"timeframe", 15}});
    EXPECT_EQ(requests_to("/v5/position/list").size() - reads_before, 2u);
    EXPECT_NEAR(clock->elapsed() - before, 0.35, 1e-9);
    // One line only: without a position, the quantity is not reported as a second mismatch.
    EXPECT_EQ(capture->matching("[ZERVA_VS_BYBIT_MISMATCH] ").size(), 1u);
    EXPECT_TRUE(
        capture->contains("[ZERVA_VS_BYBIT_MISMATCH] position_not_visible_after_retry (cannot read Bybit "
                          "position list) context=auto_trade command_id=None symbol=SOLUSDT"));
    const auto record_lines = capture->matching("[ZERVA_VS_BYBIT_POST_ENTRY] {");
    ASSERT_EQ(record_lines.size(), 1u);
    const Json record =
        Json::parse(record_lines[0].substr(std::string("[ZERVA_VS_BYBIT_POST_ENTRY] ").size()));
    EXPECT_TRUE(record["command_id"].is_null());
    EXPECT_TRUE(record["actual_from_bybit"].is_null());
    EXPECT_EQ(record["flags"],
              (Json{{"position_visible", false}, {"timeframe_mismatch_command_vs_runner", false}}));
}

}  // namespace
}  // namespace zerva::runner::trade_test
