// The bot engine on its own: built over a context of the test's making (the simulator's exchange
// and data store, a fake clock, recorded events, recording trade steps), with no service around it.

#include "runner/bot/bot_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_read.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/backend/data_store.h"
#include "runner/spot/spot_tracker.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/sim_records.h"
#include "support/temp_dir.h"
#include "unit/exchange/exchange_test_util.h"
#include "unit/runner/bot/bot_fixture.h"

namespace zerva::runner {
namespace {

struct WrittenEvent {
    std::string type;
    std::optional<std::string> command_id;
    Json payload;
};

class BotEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scope.adapter.set_clock(clock);
        stack.apply_settings();
        client = std::make_shared<SimpleSupabaseClient>(common::settings().get_trimmed("SUPABASE_URL"),
                                                        common::settings().get_trimmed("SUPABASE_ANON_KEY"));
        sim("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 1000.0}});
        tracker = std::make_unique<SpotTracker>(SpotTrackerContext{
            .clock = clock,
            .exchange = scope.adapter,
            .bridge_available = [] { return true; },
            .exchange_configured = [] { return true; },
            .config_dir = [this] { return dir.path() / "config"; },
            .write_event = [](const std::string&, const Json&) {},
            .bot_symbol = [this] { return engine->bot_symbol(); },
            .track_cleared = [this](const std::string& symbol) { engine->track_cleared(symbol); },
        });
        engine = std::make_unique<BotEngine>(context());
    }

    // The engine's context: the answers and effects recorded here, the trade steps as fakes
    // that answer what the test chose.
    BotEngineContext context() {
        return BotEngineContext{
            .clock = clock,
            .exchange = scope.adapter,
            .spot_tracker = *tracker,
            .write_event =
                [this](const std::string& type, const std::optional<std::string>& command_id,
                       const std::optional<Json>& payload) {
                    events.push_back({type, command_id, payload.value_or(Json())});
                    return Json("evt-" + std::to_string(events.size()));
                },
            .post_event =
                [this](const std::string& type, const std::optional<std::string>& command_id,
                       const std::optional<Json>& payload) {
                    events.push_back({type, command_id, payload.value_or(Json())});
                },
            .bridge_available = [] { return true; },
            .exchange_configured = [] { return true; },
            .reload_env_from_disk = [] {},
            .current_client = [this] { return client; },
            .runner_token = [] { return std::optional<std::string>(); },
            .bybit_bridge_market_type = [] { return std::string("linear"); },
            .bybit_preflight_linear_market_order =
                [this](const std::string& symbol, const std::string& side, double qty,
                       std::optional<double> reference, std::optional<double> anchor) {
                    steps.push_back("preflight " + symbol + " " + side + " qty=" + common::text_float(qty) +
                                    " ref=" + common::text_float(reference) +
                                    " anchor=" + common::text_float(anchor));
                    if (!preflight_ok) {
                        return PreflightResult{false, Json{{"mark_price", 2000.0}}, "mark_drift",
                                               std::nullopt};
                    }
                    return PreflightResult{true, Json{{"mark_price", 2000.0}}, std::nullopt, 2000.0};
                },
            .bybit_apply_entry_leverage_margin_before_order =
                [this](const std::string& symbol) {
                    steps.push_back("leverage " + symbol);
                    return leverage_ok ? LeverageMarginResult{true, std::nullopt}
                                       : LeverageMarginResult{false, std::string("leverage refused")};
                },
            .bybit_set_tpsl_after_entry =
                [this](const std::string& symbol, const Json& sl, const Json& tp, const std::string& side,
                       std::optional<double> entry) {
                    steps.push_back("stops " + symbol + " " + side + " sl=" + common::text_str(sl) +
                                    " tp=" + common::text_str(tp) + " entry=" + common::text_float(entry));
                    return StopsOutcome{true, std::nullopt, sl.get<double>(), tp.get<double>()};
                },
            .log_post_entry_zerva_vs_bybit =
                [this](const std::string& symbol, const std::string& audit_context, const std::string& side,
                       double qty, std::optional<double>, std::optional<double>) {
                    steps.push_back("audit " + symbol + " " + audit_context + " " + side +
                                    " qty=" + common::text_float(qty));
                },
            .parse_bybit_spot_fill_avg_qty =
                [](const Json&) { return std::pair<std::optional<double>, std::optional<double>>{}; },
            .coerce_leverage_int = [](const Json& value) { return common::read_integer(value); },
            .market_type_is_futures = [](const Json& market_type) { return market_type == "linear"; },
        };
    }

    Json sim(const std::string& method, const std::string& path, const Json& body) {
        return stack.exchange().admin(method, path, body);
    }

    CommandOutcome start_bot() {
        stack.dev().put_chat(
            Json{{"id", "chat-e"}, {"user_id", "owner-e"}, {"config_state", bot_test::rsi_config()}});
        const Json parsed{{"action", "BOT_START"}, {"chat_id", "chat-e"}};
        return engine->process_bot_command("cmd-start", parsed, Json::object());
    }

    std::vector<Json> events_of(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& e : events) {
            if (e.type == type) {
                out.push_back(e.payload);
            }
        }
        return out;
    }

    bool exchange_position(const std::string& symbol) {
        return scope.adapter.snapshot_open_position(symbol, "linear").has_value();
    }

    testing::AdapterScope scope;
    testing::SettingsGuard store_settings{{"SUPABASE_URL", "SUPABASE_ANON_KEY", "RUNNER_BACKEND_URL"}};
    testing::SandboxStack stack;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    testing::TempDir dir;
    testing::ScopedCapture capture;
    std::shared_ptr<SimpleSupabaseClient> client;
    std::unique_ptr<SpotTracker> tracker;
    std::unique_ptr<BotEngine> engine;
    std::vector<WrittenEvent> events;
    std::vector<std::string> steps;
    bool preflight_ok = true;
    bool leverage_ok = true;
};

TEST_F(BotEngineTest, EntryDefaultsAreTheRunningBotsAndNoneOnceStopped) {
    const BotEntryDefaults before = engine->entry_defaults();
    EXPECT_FALSE(before.config);
    EXPECT_TRUE(before.timeframe.is_null());
    EXPECT_TRUE(before.strategy.is_null());
    EXPECT_TRUE(engine->bot_symbol().is_null());

    ASSERT_TRUE(start_bot().ok);
    ASSERT_EQ(events_of("BOT_STARTED").size(), 1u);
    const BotEntryDefaults running = engine->entry_defaults();
    ASSERT_TRUE(running.config);
    EXPECT_EQ((*running.config)["symbol"], "ETHUSDT");
    EXPECT_EQ((*running.config)["leverage"], 5);
    EXPECT_EQ((*running.config)["_source"], "new_config_model");
    EXPECT_EQ(running.timeframe, "15m");
    EXPECT_EQ(running.strategy,
              (Json{{"strategy_id", "1"}, {"operating_mode", "auto"}, {"has_strategy_params", true}}));
    EXPECT_EQ(engine->bot_symbol(), "ETHUSDT");

    ASSERT_TRUE(engine->process_bot_command("cmd-stop", Json{{"action", "bot_stop"}}, Json::object()).ok);
    const BotEntryDefaults after = engine->entry_defaults();
    EXPECT_FALSE(after.config);
    EXPECT_TRUE(after.timeframe.is_null());
    EXPECT_TRUE(after.strategy.is_null());
    EXPECT_TRUE(engine->bot_symbol().is_null());
}

TEST_F(BotEngineTest, SignalEvalKeyIsFirstOnlyUntilAnotherKeyComes) {
    struct Ask {
        const char* key;
        bool first;
    };
    const std::vector<Ask> asks = {
        {"ETHUSDT_100", true},  {"ETHUSDT_100", false}, {"ETHUSDT_101", true},
        {"ETHUSDT_101", false}, {"ETHUSDT_100", true},
    };
    for (const auto& a : asks) {
        SCOPED_TRACE(a.key);
        EXPECT_EQ(engine->first_signal_eval(a.key), a.first);
    }
}

TEST_F(BotEngineTest, ALongOfASymbolIsHeldUntilItsTrackIsCleared) {
    engine->record_position(PositionRecord{.open = true,
                                           .side = "LONG",
                                           .entry_price = 2000.0,
                                           .tp_price = 2060.0,
                                           .sl_price = 1960.0,
                                           .qty = 0.05,
                                           .opened_at = "2026-01-01T00:00:00Z",
                                           .symbol = "ETHUSDT"});
    EXPECT_TRUE(engine->holds_long("ETHUSDT"));
    EXPECT_TRUE(engine->holds_long("ethusdt"));
    EXPECT_FALSE(engine->holds_long("BTCUSDT"));
    engine->track_cleared("BTCUSDT");
    EXPECT_TRUE(engine->holds_long("ETHUSDT"));
    engine->track_cleared("EthUsdt");
    EXPECT_FALSE(engine->holds_long("ETHUSDT"));

    PositionRecord short_record;
    short_record.open = true;
    short_record.side = "SHORT";
    short_record.symbol = "ETHUSDT";
    engine->record_position(short_record);
    EXPECT_FALSE(engine->holds_long("ETHUSDT"));
}

TEST_F(BotEngineTest, AutomaticEntryTakesTheTradeStepsInOrderAndStopsAtARefusal) {
    struct Case {
        const char* name;
        bool preflight_ok;
        bool leverage_ok;
        std::vector<std::string> steps;
        const char* failure;  // ORDER_OPEN_FAILED's reason; null: ORDER_OPEN
    };
    const std::string first = "preflight ETHUSDT Buy qty=0.0 ref=2000.0 anchor=None";
    const std::vector<Case> cases = {
        {"entry",
         true,
         true,
         {first, "leverage ETHUSDT", "preflight ETHUSDT Buy qty=0.05 ref=2000.0 anchor=2000.0",
          // The levels from the mark, checked against the fill the exchange reports (at the ask).
          "stops ETHUSDT LONG sl=1960.0 tp=2060.0 entry=2000.01", "audit ETHUSDT auto_trade LONG qty=0.05"},
         nullptr},
        {"pre-flight refused", false, true, {first}, "preflight_failed"},
        {"leverage refused", true, false, {first, "leverage ETHUSDT"}, "open_order_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_unique<BotEngine>(context());
        events.clear();
        steps.clear();
        preflight_ok = c.preflight_ok;
        leverage_ok = c.leverage_ok;
        ASSERT_TRUE(start_bot().ok);
        sim("POST", "/sim/path",
            Json{{"symbol", "ETHUSDT"},
                 {"category", "linear"},
                 {"prices", bot_test::run_to(2000, 5.0)},
                 {"interval", "15"}});

        engine->run_periodic_bot_jobs(clock->monotonic_now());

        ASSERT_EQ(events_of("SIGNAL").size(), 1u);
        EXPECT_EQ(events_of("SIGNAL")[0]["side"], "BUY");
        EXPECT_EQ(steps, c.steps);
        if (c.failure == nullptr) {
            const auto opened = events_of("ORDER_OPEN");
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0]["side"], "LONG");
            EXPECT_EQ(opened[0]["entry_price"], 2000.0);
            EXPECT_EQ(opened[0]["qty"], 0.05);
            EXPECT_TRUE(events_of("ORDER_OPEN_FAILED").empty());
            EXPECT_TRUE(engine->holds_long("ETHUSDT"));
            EXPECT_TRUE(exchange_position("ETHUSDT"));
            scope.adapter.close_position("ETHUSDT", "linear");
        } else {
            const auto failed = events_of("ORDER_OPEN_FAILED");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0]["reason"], c.failure);
            EXPECT_TRUE(events_of("ORDER_OPEN").empty());
            EXPECT_FALSE(engine->holds_long("ETHUSDT"));
            EXPECT_FALSE(exchange_position("ETHUSDT"));
        }
    }
}

TEST_F(BotEngineTest, PricePingClosesTheRecordedPositionThroughTheAdapterAtALevel) {
    struct Case {
        const char* name;
        double price;
        const char* reason;  // null: nothing closed
    };
    const std::vector<Case> cases = {
        {"take-profit", 2030.0, "tp_hit"},
        {"stop-loss", 1960.0, "sl_hit"},
        {"between the levels", 2000.0, nullptr},
    };
    preflight_ok = false;  // a signal of the same pass opens nothing
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_unique<BotEngine>(context());
        events.clear();
        ASSERT_TRUE(start_bot().ok);
        testing::set_linear_book(stack.exchange(), "ETHUSDT", 2000.0, 2000.0, 1999.99, 2000.01);
        ASSERT_TRUE(scope.adapter.open_long("ETHUSDT", 0.05, "linear"));
        engine->record_position(PositionRecord{.open = true,
                                               .side = "LONG",
                                               .entry_price = 2000.0,
                                               .tp_price = 2030.0,
                                               .sl_price = 1970.0,
                                               .qty = 0.05,
                                               .opened_at = "2026-01-01T00:00:00Z",
                                               .symbol = "ETHUSDT"});
        testing::set_linear_book(stack.exchange(), "ETHUSDT", c.price, c.price, c.price - 0.01,
                                 c.price + 0.01);

        engine->run_periodic_bot_jobs(clock->monotonic_now());

        ASSERT_EQ(events_of("PRICE_PING").size(), 1u);
        EXPECT_EQ(events_of("PRICE_PING")[0]["last_price"], c.price);
        const auto closes = events_of("ORDER_CLOSE");
        if (c.reason == nullptr) {
            EXPECT_TRUE(closes.empty());
            EXPECT_TRUE(engine->holds_long("ETHUSDT"));
            EXPECT_TRUE(exchange_position("ETHUSDT"));
            scope.adapter.close_position("ETHUSDT", "linear");
            continue;
        }
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0]["close_reason"], c.reason);
        EXPECT_EQ(closes[0]["exit_price"], c.price);
        EXPECT_EQ(closes[0]["entry_price"], 2000.0);
        EXPECT_FALSE(engine->holds_long("ETHUSDT"));
        EXPECT_FALSE(exchange_position("ETHUSDT"));
    }
}

}  // namespace
}  // namespace zerva::runner
