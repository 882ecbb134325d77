#pragma once
// The strategy bot: its commands and configuration, the tick with its indicators and sizing, the
// price ping and the automatic entry. The service owns one and gives it what it needs at
// construction; other components ask it about the running bot instead of reading its state.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "runner/command_outcome.h"
#include "runner/event_calls.h"
#include "runner/trade/entry_steps.h"
#include "runner/vocabulary.h"

namespace zerva::exchange {
class BybitAdapter;
}

namespace zerva::testing {
struct RunnerServiceProbe;
}

namespace zerva::runner {

class SimpleSupabaseClient;
class SpotTracker;

struct BotState {
    bool running = false;
    Json symbol;     // null when absent
    Json timeframe;  // null when absent
    Json strategy;   // null when absent
    std::optional<Json> config;
    std::optional<double> last_price_log_ts;
    std::optional<double> last_loop_log_ts;
    std::optional<double> last_tick_ts;
    std::optional<std::string> last_signal_eval_candle;
    std::optional<std::string> last_processed_candle_ts;
    // Last spot-track poll made while no bot runs; null makes it due at the next pass.
    std::optional<double> last_spot_watch_ts;
};

struct PositionRecord {
    bool open = false;
    std::optional<std::string> side;  // "LONG" or "SHORT"
    std::optional<double> entry_price;
    std::optional<double> tp_price;
    std::optional<double> sl_price;
    std::optional<double> qty;
    std::optional<std::string> opened_at;
    std::optional<std::string> symbol;
};

struct BotCandle {
    double high = 0.0;  // NaN when the candle carried none
    double low = 0.0;
    double close = 0.0;
};
struct BotSeries {
    std::vector<double> closes;
    std::vector<BotCandle> candles;
    std::string candle_ts;  // start of the newest candle, UTC ISO-8601 with "Z"
};
struct BotEvaluation {
    std::optional<double> rsi, atr, ema, prev_ema, prev_close;
    double last_price = 0.0;
    std::vector<std::string> strategy;  // "EMA", "RSI", "ATR" for each flag set
    Signal ema_signal = Signal::none, rsi_signal = Signal::none;
    bool atr_ok = true;
    Signal decision = Signal::none;
    std::string reason = "No conditions met";
};

// The leverage step's reading of a leverage value; absent when it cannot read it.
using LeverageReading = std::function<std::optional<long long>(const Json& value)>;

// What the engine asks of the service: the exchange, the time, the event writer, the settings'
// answers, the data store, and the trade steps the automatic entry shares with the open command.
struct BotEngineContext {
    std::shared_ptr<common::Clock> clock;
    exchange::BybitAdapter& exchange;
    SpotTracker& spot_tracker;
    WriteEvent write_event;
    PostEvent post_event;
    std::function<bool()> bridge_available;
    std::function<bool()> exchange_configured;
    std::function<void()> reload_env_from_disk;
    // The data-store client in use (null when none) and the runner token (null when none).
    std::function<std::shared_ptr<SimpleSupabaseClient>()> current_client;
    std::function<std::optional<std::string>()> runner_token;

    // The entry steps, with no command record (a bot entry).
    std::function<std::string()> bybit_bridge_market_type;  // "spot" or "linear"
    // side: the exchange side "Buy" or "Sell"; qty 0 when not yet known.
    std::function<PreflightResult(const std::string& symbol, const std::string& side, double qty,
                                  std::optional<double> reference_price, std::optional<double> mark_anchor)>
        bybit_preflight_linear_market_order;
    std::function<LeverageMarginResult(const std::string& symbol)>
        bybit_apply_entry_leverage_margin_before_order;
    std::function<StopsOutcome(const std::string& symbol, const Json& stop_loss, const Json& take_profit,
                               const std::string& side, std::optional<double> entry_price)>
        bybit_set_tpsl_after_entry;
    // The post-entry audit, without a command id.
    std::function<void(const std::string& symbol, const std::string& context, const std::string& side,
                       double qty, std::optional<double> stop_loss, std::optional<double> take_profit)>
        log_post_entry_zerva_vs_bybit;
    // (average fill price, filled quantity) of an order answer.
    std::function<std::pair<std::optional<double>, std::optional<double>>(const Json& answer)>
        parse_bybit_spot_fill_avg_qty;
    LeverageReading coerce_leverage_int;
    std::function<bool(const Json& market_type)> market_type_is_futures;
};

class BotEngine {
  public:
    explicit BotEngine(BotEngineContext context);

    // ---- commands ----
    // BOT_START, BOT_STOP, BOT_STATUS (the action of `parsed`, upper-cased).
    CommandOutcome process_bot_command(const std::string& command_id, const Json& parsed,
                                       const Json& payload);
    // What the bot handler is given: the command's non-empty payload object, else its non-empty
    // payload_complete, else an empty object.
    static Json bot_command_payload(const Json& command);

    // The poll loop's bot step: the three bot jobs while the bot runs with a symbol; otherwise a
    // spot track still gets its software take-profit / stop-loss poll every 10 s.
    void run_periodic_bot_jobs(double now);

    // ---- what other components ask ----
    BotEntryDefaults entry_defaults() const;
    // True the first time `key` is asked in a row (a repeat answers false); the key is kept.
    bool first_signal_eval(const std::string& key);
    // The position record names a LONG of `symbol` (case aside).
    bool holds_long(const std::string& symbol) const;
    // The running bot's symbol; null when none.
    const Json& bot_symbol() const { return _bot.symbol; }
    // The track of `symbol` was cleared: the position record of that symbol is forgotten.
    void track_cleared(const std::string& symbol);
    // A position opened outside the bot's own entry (a spot buy the trade desk follows).
    void record_position(PositionRecord record);

    // ---- strategy evaluation ----
    // Pure functions of a configuration and a kline answer; the benchmarks time them directly.
    // StrategyConfig: always every key; an empty object for a configuration that is not a
    // non-empty object.
    static Json extract_effective_strategy_config(const Json& config);
    // The fields of a StrategyConfig that could never trade, each with why; empty when none. The
    // leverage must also read by the leverage step's rule.
    static Json strategy_config_refusals(const Json& effective, const LeverageReading& leverage_reads);
    // The candles of a kline answer as the indicators read them, values read as the adapter
    // reads candles; an answer whose retCode is not 0 fails (throws) instead of giving none.
    static BotSeries bot_series_from_kline_answer(const Json& answer);
    // Indicators, signals and the decision for one series under a StrategyConfig.
    static BotEvaluation evaluate_bot_series(const Json& config, const BotSeries& series);

  private:
    friend struct zerva::testing::RunnerServiceProbe;

    // An event no step reads the answer of: posted, not waited for.
    void _post_event(const std::string& type, const std::optional<std::string>& command_id,
                     const std::optional<Json>& payload);

    // commands and configuration (bot_commands, bot_config)
    struct BotStart;  // one BOT_START, step by step
    CommandOutcome _bot_stop(const std::string& command_id);
    CommandOutcome _bot_status(const std::string& command_id);
    std::optional<std::string> _get_runner_user_id();
    // The chat row with the chosen block in config_state, or the error text.
    JsonOrError _load_chat_from_supabase(const std::string& chat_id);
    struct ConfigValidation {
        bool valid = false;
        std::vector<std::string> missing;
        std::vector<std::string> available_keys;
        Json field_details = Json::object();
    };
    static ConfigValidation _validate_config_state(const Json& config);
    static long long _safe_int(const Json& value, long long default_value);
    // indicators and sizing (indicators)
    static std::optional<double> _calculate_rsi(const std::vector<double>& closes, int period = 14);
    static std::optional<double> _calculate_atr(const std::vector<BotCandle>& candles, int period = 14);
    static std::optional<double> _calculate_ema(const std::vector<double>& closes, int period = 14);
    static std::string _fmt_value(const Json& value, int decimals = 2);
    struct PositionSizing {
        double qty = 0.0;
        Json details = Json::object();
    };
    // Fails (throws) only for a risk percentage or leverage that cannot be read.
    PositionSizing _compute_position_qty_from_risk(const std::string& symbol, double current_price,
                                                   const Json& risk_pct, const Json& leverage,
                                                   const Json& market_type);
    // the tick (bot_tick)
    // Decision and reason from the signals and the ATR filter of `e` (strategy list included).
    static void _decide_bot_signal(BotEvaluation& e, bool has_ema, bool has_rsi);
    void _do_bot_tick();
    struct Tick;  // one tick of a running bot, step by step
    // automatic entry (auto_entry)
    struct PctAlias {
        std::optional<double> pct;
        std::optional<std::string> key;
        Json raw;
    };
    static PctAlias _resolve_pct_alias(const Json& config, const std::vector<std::string>& keys);
    void _bot_auto_entry(Signal signal, double candle_price, const std::string& candle_ts);
    struct AutoEntry;  // one automatic entry, step by step
    // price ping and loop log (price_ping)
    void _do_price_ping();
    struct PingWatch;  // the watch of one price ping
    void _do_bot_loop_log();

    BotEngineContext _ctx;
    // Owned by the poll thread alone.
    BotState _bot;
    PositionRecord _position;
    // The owner of the runner token, once read.
    mutable std::mutex _user_id_mutex;
    std::optional<std::string> _runner_user_id;
};

}  // namespace zerva::runner
