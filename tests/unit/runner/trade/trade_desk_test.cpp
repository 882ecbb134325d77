// The trade desk on its own: built over a context of the test's making (the simulator's exchange,
// a fake clock, a spot tracker in a temporary folder, recorded events and a bot that answers what
// the test says), with no service around it.

#include "runner/trade/trade_desk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "runner/spot/spot_tracker.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/sandbox_stack.h"
#include "support/sim_records.h"
#include "support/temp_dir.h"
#include "unit/exchange/exchange_test_util.h"

namespace zerva::runner {
namespace {

struct WrittenEvent {
    std::string type;
    std::optional<std::string> command_id;
    Json payload;
};

testing::SandboxStackOptions exchange_only() {
    testing::SandboxStackOptions options;
    options.store = false;
    options.backend = false;
    return options;
}

Json body_of(const Json& request) {
    const Json& b = request["body"];
    return b.is_string() ? Json::parse(b.get<std::string>()) : b;
}

class TradeDeskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scope.adapter.set_clock(clock);
        stack.apply_settings();
        testing::set_linear_book(stack.exchange(), "ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        sim("POST", "/sim/price",
            Json{{"symbol", "ETHUSDT"},
                 {"category", "spot"},
                 {"price", 3000.0},
                 {"bid", 3000.0},
                 {"ask", 3000.0}});
        sim("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 10000.0}});
        sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0.0}});
        tracker = std::make_unique<SpotTracker>(SpotTrackerContext{
            .clock = clock,
            .exchange = scope.adapter,
            .bridge_available = [] { return true; },
            .exchange_configured = [] { return true; },
            .config_dir = [this] { return dir.path() / "config"; },
            .write_event = [](const std::string&, const Json&) {},
            .bot_symbol = [] { return Json(); },
            .track_cleared = [](const std::string&) {},
        });
        desk = std::make_unique<TradeDesk>(TradeDeskContext{
            .clock = clock,
            .exchange = scope.adapter,
            .spot_tracker = *tracker,
            .write_event =
                [this](const std::string& type, const std::optional<std::string>& command_id,
                       const std::optional<Json>& payload) {
                    events.push_back({type, command_id, payload ? *payload : Json()});
                    return Json("event-" + std::to_string(events.size()));
                },
            .post_event =
                [this](const std::string& type, const std::optional<std::string>& command_id,
                       const std::optional<Json>& payload) {
                    events.push_back({type, command_id, payload ? *payload : Json()});
                },
            .bridge_available = [] { return true; },
            .exchange_configured = [this] { return exchange_configured; },
            .device_id = [] { return std::string("dev-desk"); },
            .bot_entry_defaults = [this] { return defaults; },
            .first_signal_eval =
                [this](const std::string& key) {
                    eval_keys_asked.push_back(key);
                    return eval_keys_seen.insert(key).second;
                },
            .bot_holds_long =
                [this](const std::string& symbol) {
                    holds_long_asked.push_back(symbol);
                    return bot_holds_long;
                },
            .forget_bot_position = [this] { ++positions_forgotten; },
            .bot_position_opened = [this](const SpotLongEntry& entry) { opened.push_back(entry); },
        });
    }

    void TearDown() override { tracker->clear_spot_tpsl_tracking(std::nullopt, "test_end"); }

    Json sim(const std::string& method, const std::string& path, const Json& body) {
        return stack.exchange().admin(method, path, body);
    }
    std::vector<Json> requests_to(const std::string& path) {
        return testing::sim_requests_to(stack.exchange(), path);
    }
    std::vector<WrittenEvent> events_of_type(const std::string& type) const {
        std::vector<WrittenEvent> out;
        for (const auto& e : events) {
            if (e.type == type) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::string minute_key(const std::string& symbol) const {
        return symbol + "_" +
               std::to_string(static_cast<long long>(std::floor(clock->wall_seconds() / 60.0)));
    }

    testing::AdapterScope scope;
    testing::SandboxStack stack{exchange_only()};
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    testing::TempDir dir;
    testing::ScopedCapture capture;
    std::unique_ptr<SpotTracker> tracker;
    std::unique_ptr<TradeDesk> desk;

    // What the test's bot answers, and what the desk asked or told it.
    BotEntryDefaults defaults;
    bool exchange_configured = true;
    bool bot_holds_long = false;
    std::set<std::string> eval_keys_seen;
    std::vector<std::string> eval_keys_asked;
    std::vector<std::string> holds_long_asked;
    int positions_forgotten = 0;
    std::vector<SpotLongEntry> opened;
    std::vector<WrittenEvent> events;
};

TEST_F(TradeDeskTest, EntryDefaultsComeFromTheBotAndTheCommandsOwnValuesWin) {
    const Json bot_config{{"leverage", "4x"}, {"margin_mode", "isolated"}, {"market_type", "linear"}};
    struct Case {
        const char* name;
        std::optional<Json> config;  // the bot's
        Json command;
        const char* leverage;  // sent as both leverages
        int trade_mode;        // of the margin switch; -1: no switch sent
    };
    const std::vector<Case> cases = {
        {"no bot, no values", std::nullopt, Json(), "1", -1},
        {"the bot's values", bot_config, Json(), "4", 1},
        {"the command's values win", bot_config, Json{{"leverage", 9}, {"margin_mode", "cross"}}, "9", 0},
        {"the command's leverage alone", bot_config, Json{{"leverage", "2"}}, "2", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before_leverage = requests_to("/v5/position/set-leverage").size();
        const auto before_switch = requests_to("/v5/position/switch-isolated").size();
        defaults.config = c.config;

        const auto result = desk->bybit_apply_entry_leverage_margin_before_order("ETHUSDT", c.command);

        ASSERT_TRUE(result.ok) << result.error.value_or("");
        const auto leverage = requests_to("/v5/position/set-leverage");
        ASSERT_EQ(leverage.size(), before_leverage + 1);
        EXPECT_EQ(body_of(leverage.back())["buyLeverage"], c.leverage);
        EXPECT_EQ(body_of(leverage.back())["sellLeverage"], c.leverage);
        const auto switches = requests_to("/v5/position/switch-isolated");
        if (c.trade_mode < 0) {
            EXPECT_EQ(switches.size(), before_switch);
        } else {
            ASSERT_EQ(switches.size(), before_switch + 1);
            EXPECT_EQ(body_of(switches.back())["tradeMode"], c.trade_mode);
        }
    }
}

TEST_F(TradeDeskTest, TheMarketIsTheCommandsElseTheBotsElseLinear) {
    struct Case {
        const char* name;
        std::optional<Json> config;
        Json command;
        const char* market;
    };
    const std::vector<Case> cases = {
        {"nothing named", std::nullopt, Json(), "linear"},
        {"the bot's spot", Json{{"market_type", " Spot "}}, Json(), "spot"},
        {"the command's linear over the bot's spot", Json{{"market_type", "spot"}},
         Json{{"market_type", "linear"}}, "linear"},
        // Present and empty, the command's market still hides the bot's.
        {"the command's empty text over the bot's spot", Json{{"market_type", "spot"}},
         Json{{"market_type", ""}}, "linear"},
        {"the command's spot without a bot", std::nullopt, Json{{"market_type", "SPOT"}}, "spot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.config = c.config;
        EXPECT_EQ(desk->bybit_bridge_market_type(c.command), c.market);
    }
}

TEST_F(TradeDeskTest, SignalEvalIsWrittenOncePerKeyAsTheBotAnswers) {
    defaults.timeframe = "15m";
    defaults.strategy = Json{{"ema", true}};
    const Json open{{"action", "TRADE_OPEN_LONG"}, {"symbol", "ETHUSDT"}, {"qty", 0.01}, {"close", 3000}};

    ASSERT_TRUE(desk->process_trade_command("c1", open).ok);
    ASSERT_TRUE(desk->process_trade_command("c2", open).ok);
    clock->advance(60.0);
    ASSERT_TRUE(desk->process_trade_command("c3", open).ok);

    ASSERT_EQ(eval_keys_asked.size(), 3u);
    const std::string first = eval_keys_asked.front();
    EXPECT_EQ(eval_keys_asked[1], first);
    EXPECT_EQ(eval_keys_asked[2], minute_key("ETHUSDT"));
    EXPECT_NE(eval_keys_asked[2], first);
    const auto evals = events_of_type("SIGNAL_EVAL");
    ASSERT_EQ(evals.size(), 2u);
    EXPECT_EQ(evals[0].command_id, "c1");
    EXPECT_EQ(evals[1].command_id, "c3");
    // The bot's timeframe and strategy, the command's side and values.
    EXPECT_EQ(evals[0].payload["timeframe"], "15m");
    EXPECT_EQ(evals[0].payload["strategy"], (Json{{"ema", true}}));
    EXPECT_EQ(evals[0].payload["decision"], "LONG");
    EXPECT_EQ(evals[0].payload["close"], 3000);
    EXPECT_EQ(events_of_type("COMMAND_EXECUTED").size(), 3u);
}

TEST_F(TradeDeskTest, MissingKeysAsTheContextSaysRefuseBeforeAnyOrder) {
    exchange_configured = false;
    const auto outcome = desk->process_trade_command(
        "c-keys", Json{{"action", "TRADE_OPEN_LONG"}, {"symbol", "ETHUSDT"}, {"qty", 0.01}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti");
    const auto failed = events_of_type("COMMAND_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload["reason"], "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti");
    EXPECT_TRUE(requests_to("/v5/order/create").empty());
    EXPECT_TRUE(capture->contains("COMMAND_FAILED event written (missing API keys): event_id=event-"));
}

TEST_F(TradeDeskTest, ASpotBuyWithLevelsTellsTheBotAndASaleForgetsOnlyItsLong) {
    const Json buy{{"action", "TRADE_OPEN_LONG"}, {"symbol", "ETHUSDT"}, {"qty", 0.01},
                   {"market_type", "spot"},       {"stop_loss", 2900},   {"take_profit", 3100}};
    ASSERT_TRUE(desk->process_trade_command("buy", buy).ok);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].symbol, "ETHUSDT");
    EXPECT_DOUBLE_EQ(opened[0].stop_loss, 2900.0);
    EXPECT_DOUBLE_EQ(opened[0].take_profit, 3100.0);
    EXPECT_GT(opened[0].qty, 0.0);
    EXPECT_DOUBLE_EQ(opened[0].entry_price, 3000.0);
    EXPECT_TRUE(tracker->tracked_position().has_value());

    const Json sell{
        {"action", "TRADE_OPEN_SHORT"}, {"symbol", "ETHUSDT"}, {"qty", 0.01}, {"market_type", "spot"}};
    for (const bool holds : {false, true}) {
        SCOPED_TRACE(holds ? "the bot follows a long" : "the bot follows none");
        sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0.01}});
        bot_holds_long = holds;
        holds_long_asked.clear();
        positions_forgotten = 0;
        ASSERT_TRUE(desk->process_trade_command(holds ? "sell-held" : "sell", sell).ok);
        EXPECT_EQ(holds_long_asked, std::vector<std::string>{"ETHUSDT"});
        EXPECT_EQ(positions_forgotten, holds ? 1 : 0);
        EXPECT_FALSE(tracker->tracked_position().has_value());
    }
    EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace zerva::runner
