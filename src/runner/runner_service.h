#pragma once
// The runner's one service object. Its methods live in the files of src/runner by subsystem
// (config_identity.cpp, dispatch.cpp, poll_loop.cpp, trade/*.cpp, bot/*.cpp); each block below
// belongs to one of them. The spot track (spot/spot_tracker.h) and the backend link
// (backend/backend_link.h) are components of their own, owned here.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "exchange/bybit_bridge.h"
#include "runner/backend/backend_link.h"
#include "runner/command_outcome.h"
#include "runner/recent_commands.h"
#include "runner/spot/spot_tracker.h"
#include "runner/trade/entry_steps.h"

namespace zerva::testing {
struct RunnerServiceProbe;
}

namespace zerva::runner {

class SimpleSupabaseClient;

// What the tests (and nothing else) may change; the default is production.
struct RunnerServiceOptions {
    std::shared_ptr<common::Clock> clock;              // null: the system clock
    std::optional<std::filesystem::path> config_base;  // null: the platform's application-data base
    std::optional<std::filesystem::path> home_dir;     // null: the platform's home directory
    std::optional<std::filesystem::path> program_dir;  // null: the folder of the executable
};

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

class RunnerService {
  public:
    RunnerService();
    explicit RunnerService(RunnerServiceOptions options);
    ~RunnerService();
    RunnerService(const RunnerService&) = delete;
    RunnerService& operator=(const RunnerService&) = delete;

    // What the rest of the product uses. The lifecycle, status and pairing-code methods are safe
    // to call from other threads (tray, pairing window, main) while the poll thread runs.

    // ---- lifecycle and status (poll_loop.cpp) ----
    bool start();
    bool stop();
    bool is_running() const;
    std::optional<double> get_last_heartbeat() const;
    std::optional<std::string> get_last_error() const;
    std::optional<double> get_last_command_time() const;
    Json get_status();

    // ---- identity (config_identity.cpp); token and pairing (the backend link's) ----
    std::optional<std::string> get_device_id();
    std::optional<std::string> resolve_runner_token();
    std::optional<std::string> force_refresh_pairing_code();
    std::optional<std::string> get_pairing_code();

    // ---- commands (dispatch.cpp) ----
    // ParsedCommand is a JSON object; handlers of TRADE_OPEN* and TRADE_CLOSE get the raw payload.
    bool process_command(const Json& command);

    // ---- the exchange adapter (exchange/bybit_bridge.h) ----
    // The adapter the service trades through, on the service's clock; the programs call its
    // init() once at start, so that DEMO_MODE is read then and fixed.
    exchange::BybitAdapter& exchange_adapter() { return _exchange; }

    // ---- strategy evaluation (bot/bot_config.cpp, bot/bot_tick.cpp) ----
    // Pure functions of a configuration and a kline answer; the benchmarks time them directly.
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
        std::string ema_signal = "NONE", rsi_signal = "NONE";
        bool atr_ok = true;
        std::string decision = "NONE", reason = "No conditions met";
    };
    // StrategyConfig: always every key; an empty object for a configuration that is not a
    // non-empty object.
    static Json _extract_effective_strategy_config(const Json& config);
    // The fields of a StrategyConfig that could never trade, each with why; empty when none.
    static Json _strategy_config_refusals(const Json& effective);
    // The candles of a kline answer as the indicators read them, values read as the adapter
    // reads candles; an answer whose retCode is not 0 fails (throws) instead of giving none.
    static BotSeries _bot_series_from_kline_answer(const Json& answer);
    // Indicators, signals and the decision for one series under a StrategyConfig.
    static BotEvaluation _evaluate_bot_series(const Json& config, const BotSeries& series);

  private:
    // The tests reach the internals below through this one probe (tests/support/runner_probe.h).
    friend struct testing::RunnerServiceProbe;

    // ---- the poll loop (poll_loop.cpp) ----
    void _poll_loop();
    // What the poll loop carries from pass to pass.
    struct PollSession {
        std::string runner_id;
        std::string backend_url;
        double last_reload = 0.0;             // monotonic seconds
        double last_heartbeat_attempt = 0.0;  // monotonic seconds
    };
    // The loop's start: settings, identity, data store, restored spot track. Null when start-up
    // failed (logged, and the running flag cleared).
    std::optional<PollSession> _begin_poll_session();
    void _log_poll_config_start(const PollSession& session, const std::string& device_id);
    // A new data-store client in place of the old one, and the token's device id brought up to date.
    void _connect_data_store();
    // One pass: settings reload, bot jobs, heartbeat and the next command, each when due.
    void _poll_once(PollSession& session);
    void _send_poll_heartbeat(const PollSession& session);
    // A fetched command: acknowledged as consumed, then processed; the status fields updated.
    void _take_pending_command(const Json& command);
    // What the poll thread shares with the service beyond the object itself; the thread holds it,
    // so it can report its end and notice a service destroyed under it.
    struct PollThreadState;
    std::shared_ptr<PollThreadState> _current_poll_state() const;
    // True when no poll thread was started or the last one has ended.
    bool _poll_thread_ended() const;
    void _set_last_error(std::optional<std::string> error);

    // ---- configuration and identity (config_identity.cpp) ----
    // `ZervaRunner` under the options' config base (else the application-data base); not created.
    std::filesystem::path _get_config_dir() const;
    std::filesystem::path _get_device_id_path() const;
    std::filesystem::path _get_env_path() const;
    // The folder of `.zerva_runner_id`: the options' home directory, else the user's.
    std::filesystem::path _get_home_dir() const;
    std::string _get_or_create_device_id();
    std::string _get_or_create_runner_id();
    bool _load_env();
    void _reload_env_from_disk();
    // At poll-loop start: the temporaries an earlier process killed mid-write left in the
    // configuration folder and the state file's folder (copies of .env among them).
    void _remove_stale_temp_files();
    bool _exchange_configured() const;
    void _log_supabase_env_diagnostics(bool dotenv_loaded_ok);
    // At poll-loop start: the keys-missing line, once per service object.
    void _log_bybit_keys_missing_once();
    // A DEMO_MODE line of .env other than the mode the adapter fixed at start: a warning.
    void _warn_env_demo_mode_not_applied();
    // "env", "file", "hostname", "uuid" or "unknown" for the id in use.
    std::string _device_id_source(const std::string& device_id) const;
    // The machine's host name; tests set `_host_name_override` instead of renaming the machine.
    std::string _host_name() const;
    std::optional<std::string> _host_name_override;
    // `_device_id` read under the lock ("" when null); derived afresh and stored.
    std::string _device_id_now() const;
    std::string _derive_device_id();

    // ---- the backend link (backend/backend_link.h) ----
    // What the link is given: the clock and the service's identity, folders and last error.
    BackendLinkContext _backend_link_context();
    // forwarder until the split is merged
    std::shared_ptr<SimpleSupabaseClient> _current_client() const { return _backend.current_client(); }
    // forwarder until the split is merged
    std::optional<Json> _get_pending_command() { return _backend.get_pending_command(); }
    // forwarder until the split is merged
    bool _mark_command_consumed(const std::string& command_id) {
        return _backend.mark_command_consumed(command_id);
    }
    // forwarder until the split is merged
    bool _mark_command_failed(const std::string& command_id,
                              const std::optional<std::string>& error_message) {
        return _backend.mark_command_failed(command_id, error_message);
    }
    // forwarder until the split is merged
    Json _write_event(const std::string& type, const std::optional<std::string>& command_id = std::nullopt,
                      const std::optional<Json>& payload = std::nullopt) {
        return _backend.write_event(type, command_id, payload);
    }
    // An event no step reads the answer of: queued, sent in order while the caller goes on.
    void _post_event(const std::string& type, const std::optional<std::string>& command_id = std::nullopt,
                     const std::optional<Json>& payload = std::nullopt) {
        _backend.post_event(type, command_id, payload);
    }
    // forwarder until the split is merged
    bool _send_heartbeat(const std::string& base_url, const std::string& runner_id,
                         const std::string& device_id) {
        return _backend.send_heartbeat(base_url, runner_id, device_id);
    }

    // ---- command language and dispatch (dispatch.cpp) ----
    CommandOutcome _process_runner_ping(const std::string& command_id, const Json& parsed);
    using CommandHandler = CommandOutcome (RunnerService::*)(const std::string&, const Json&);
    // Which handler owns an action (compared whole, already upper-cased) and what it is given.
    struct CommandRoute {
        // bot: _process_bot_command with the record and the command's payload.
        enum class Kind { handler, simple_success, bot, unknown };
        Kind kind = Kind::unknown;
        CommandHandler handler = nullptr;
        bool gets_payload = false;  // the command's payload object itself instead of the record
    };
    static CommandRoute _route_for_action(const std::string& action);
    // The command's `id` as text; null when absent or empty.
    static std::optional<std::string> _command_id_of(const Json& command);
    // A fetched command as process_command reads it; `parsed` null when nothing understood it.
    struct IncomingCommand {
        std::optional<std::string> command_id;
        std::string id_text;  // the id, or "None"
        Json payload;         // an object
        std::string text;
        std::string effective_text;  // the text, else the payload's
        std::optional<Json> parsed;
        std::string action;  // upper-cased; empty when not parsed
    };
    static IncomingCommand _read_incoming_command(const Json& command);
    // Log line, COMMAND_RECEIVED and COMMAND_FAILED events and the failed mark (when it has an id).
    void _reject_unrecognized_command(const IncomingCommand& in);
    // False (logged) when the COMMAND_RECEIVED event was not written.
    bool _write_command_received(const IncomingCommand& in);
    // The routed handler's outcome; an escaping error becomes a failure.
    CommandOutcome _run_command_handler(const IncomingCommand& in, const Json& command);
    // TEST and PING: the COMMAND_EXECUTED event, a failure when it is not written.
    void _confirm_simple_command(const IncomingCommand& in, CommandOutcome& outcome);
    // Consumed on success, failed with the error otherwise.
    void _acknowledge_command_outcome(const IncomingCommand& in, const CommandOutcome& outcome);
    // The memory of recent commands (recent_commands.h), made on first use.
    RecentCommands& _recent_command_memory();
    void _remember_command(const std::string& command_id, CommandRecord::State state,
                           const std::optional<std::string>& error = std::nullopt);
    // A command taken on before: its recorded outcome acknowledged again, nothing run. False
    // for a command not seen before.
    bool _answer_redelivered_command(const std::string& command_id);

    // ---- trade execution (trade/*.cpp) ----
    // close and account commands (close_position, account_commands)
    // The client these commands send their own exchange calls through: the adapter's shared
    // client unless one is installed here (tests install a client in raising mode).
    std::shared_ptr<exchange::BybitClient> _command_client_override;
    std::shared_ptr<exchange::BybitClient> _command_exchange_client() const;
    // command events (command_events)
    // COMMAND_FAILED, the reason first and then `keys`; `tag` names the case in the written /
    // not-written lines, which are left out without one.
    CommandOutcome _write_command_failed(const std::string& command_id, const std::string& message,
                                         const Json& keys, const char* tag = nullptr);
    // The same after an error escaped the order: announced first, the written lines always logged.
    CommandOutcome _write_command_failed_after_error(const std::string& command_id,
                                                     const std::string& message, const Json& keys);
    // COMMAND_EXECUTED (trade::executed_payload) with its "Writing" and written / not-written lines.
    void _write_command_executed(const std::string& command_id, const Json& payload);
    // entries (open_position, entry_preflight, protective_stops)
    using PreflightResult = runner::PreflightResult;
    using LeverageMarginResult = runner::LeverageMarginResult;
    // Command records below: a JSON object, or null for "no command" (bot entries).
    static std::optional<long long> _coerce_leverage_int(const Json& value);
    long long _resolve_entry_leverage_int(const Json& command = Json()) const;
    std::optional<std::string> _normalize_margin_mode_for_entry(const Json& command = Json()) const;
    // The command's market_type when present (empty text included), else the bot configuration's.
    std::optional<Json> _entry_market_source_value(const Json& command = Json()) const;
    bool _entry_applies_bybit_perp_leverage(const Json& command = Json()) const;
    std::string _bybit_bridge_market_type(const Json& command = Json()) const;  // "spot" or "linear"
    static bool _market_type_is_futures(const Json& market_type);
    double _bybit_max_mark_rel_dev() const;
    double _bybit_submit_mark_drift_max() const;
    // side: the exchange side "Buy" or "Sell"; qty 0 when not yet known.
    PreflightResult _bybit_preflight_linear_market_order(const std::string& symbol, const std::string& side,
                                                         double qty,
                                                         std::optional<double> reference_price = std::nullopt,
                                                         std::optional<double> mark_anchor = std::nullopt);
    LeverageMarginResult _bybit_apply_entry_leverage_margin_before_order(const std::string& symbol,
                                                                         const Json& command = Json());
    bool _bybit_bridge_available() const;
    // What the spot tracker is given: the clock, the adapter and the service's answers.
    SpotTrackerContext _spot_tracker_context();
    std::optional<double> _config_pct_value(const std::vector<std::string>& keys) const;
    // (stop-loss, take-profit); explicit levels win over configured percentages, each on its own.
    std::pair<std::optional<double>, std::optional<double>> _resolve_sl_tp_for_bybit_set(
        const Json& command, const std::string& side, std::optional<double> stop_loss,
        std::optional<double> take_profit, std::optional<double> avg_price) const;
    using StopsOutcome = runner::StopsOutcome;
    // True when the held bot configuration names a take-profit or stop-loss percentage.
    bool _config_has_stop_pcts() const;
    // Never fails its caller: every outcome ends in log lines and the result. A null level is not
    // asked for; with a side and an entry price, a level that rounds onto or across the entry is
    // refused.
    StopsOutcome _bybit_set_tpsl_after_entry(const std::string& symbol, const Json& stop_loss,
                                             const Json& take_profit, const Json& command = Json(),
                                             const std::string& side = std::string(),
                                             std::optional<double> entry_price = std::nullopt);
    // After a failed stop call: true when the position holds the levels all the same.
    bool _stop_levels_held(const std::string& symbol, const std::string& market, std::optional<double> sl,
                           std::optional<double> tp);
    // Two attempts at the trading stop; the last failure, absent once the exchange holds the levels.
    std::optional<std::string> _send_stop_levels(const std::string& symbol, const std::string& market,
                                                 std::optional<double> sl, std::optional<double> tp);
    // The levels on the symbol's price step, each refused (absent, reason added) when it is
    // at or across the entry price for the side.
    void _fit_stop_levels(const std::string& symbol, const std::string& market, const std::string& side,
                          std::optional<double> entry_price, std::optional<double>& sl,
                          std::optional<double>& tp, std::vector<std::string>& refused);
    static bool _audit_price_close(std::optional<double> a, std::optional<double> b, double rel_tol = 1e-05);
    static bool _audit_qty_close(double a, double b, double rel_tol = 0.0001);
    // A failed position read (linear) reaches the caller.
    void _log_post_entry_zerva_vs_bybit(const std::string& symbol,
                                        const std::optional<std::string>& command_id,
                                        const std::string& context, const std::string& side,
                                        double qty_ordered, const Json& command = Json(),
                                        std::optional<double> stop_loss = std::nullopt,
                                        std::optional<double> take_profit = std::nullopt);
    // The audit's steps (protective_stops).
    struct PostEntryExpected;
    void _log_post_entry_spot_wallet(const std::string& symbol, const std::string& context,
                                     const std::string& side, double qty_ordered);
    PostEntryExpected _post_entry_expected(const std::string& symbol, const std::string& side, double qty,
                                           const Json& command, std::optional<double> stop_loss,
                                           std::optional<double> take_profit) const;
    // The open position, read once more after a short pause when it is not yet listed.
    std::optional<Json> _snapshot_position_after_entry(const std::string& symbol, const std::string& market);
    static std::vector<std::string> _post_entry_mismatches(const PostEntryExpected& expected,
                                                           const Json& snapshot);
    static void _log_post_entry_audit(const PostEntryExpected& expected, const std::optional<Json>& snapshot,
                                      const std::vector<std::string>& mismatches, const std::string& context,
                                      const std::optional<std::string>& command_id,
                                      const std::string& symbol);
    // (average fill price, filled quantity).
    static std::pair<std::optional<double>, std::optional<double>> _parse_bybit_spot_fill_avg_qty(
        const Json& answer);
    CommandOutcome _process_trade_command(const std::string& command_id, const Json& parsed);
    // The open command's steps (open_position), in order; a step that refuses returns the
    // command's outcome, its events written.
    struct OpenRequest;
    OpenRequest _read_open_request(const std::string& command_id, const Json& record) const;
    std::optional<CommandOutcome> _check_open_fields(OpenRequest& request);  // symbol and quantity
    // One SIGNAL_EVAL per symbol and wall-clock minute, before the side is judged.
    void _write_signal_eval_once(const OpenRequest& request);
    // Side, adapter, keys, the spot holdings guard, leverage and margin mode.
    std::optional<CommandOutcome> _guard_open_entry(OpenRequest& request);
    std::optional<CommandOutcome> _guard_spot_holdings(OpenRequest& request);
    std::optional<CommandOutcome> _preflight_open_order(OpenRequest& request);
    CommandOutcome _refuse_open_preflight(const OpenRequest& request, const std::string& message,
                                          const Json& detail, const Json& live_prices);
    std::optional<Json> _send_open_order(OpenRequest& request);
    // ORDER_RESULT of an order that failed; `code` and `msg` the exchange's, when it answered.
    void _write_open_order_failed(const OpenRequest& request, const std::string& message,
                                  const Json* code = nullptr, const Json* msg = nullptr);
    std::optional<CommandOutcome> _report_open_result(const OpenRequest& request,
                                                      const std::optional<Json>& answer);
    CommandOutcome _report_open_rejected(const OpenRequest& request, const Json& answer);
    // Entry price and filled quantity, the stops, the spot track, COMMAND_EXECUTED (saying what
    // became of the stops) and the post-entry audit. Fails nothing: the order was accepted.
    void _settle_after_entry(const OpenRequest& request, const Json& answer);
    StopsOutcome _protect_entry(const OpenRequest& request, std::optional<double> entry_price, double qty);
    StopsOutcome _follow_spot_entry(const OpenRequest& request, std::optional<double> entry_price, double qty,
                                    std::optional<double> sl, std::optional<double> tp);
    // Given levels that are no positive finite price, or on the wrong side of the live price.
    std::optional<CommandOutcome> _check_open_levels(const OpenRequest& request);
    std::optional<CommandOutcome> _check_levels_against_price(const OpenRequest& request);
    CommandOutcome _process_close_command(const std::string& command_id, const Json& parsed);
    // The close command's steps (close_position); a step that ends the command returns its outcome.
    struct CloseRequest;
    CloseRequest _read_close_request(const std::string& command_id, const Json& record) const;
    std::optional<CommandOutcome> _guard_close(const CloseRequest& request);  // symbol, adapter, keys
    // Sends the close and keeps the answer in the request.
    std::optional<CommandOutcome> _send_close_order(CloseRequest& request);
    std::optional<CommandOutcome> _close_spot_from_wallet(CloseRequest& request);
    std::optional<CommandOutcome> _close_linear_part(CloseRequest& request);
    // COMMAND_EXECUTED with `message` when there is nothing to close; the event id.
    Json _write_nothing_to_close(const CloseRequest& request, const char* message);
    CommandOutcome _report_close_result(const CloseRequest& request);
    CommandOutcome _process_trade_status(const std::string& command_id, const Json& parsed);
    CommandOutcome _process_set_leverage(const std::string& command_id, const Json& parsed);
    CommandOutcome _process_set_margin(const std::string& command_id, const Json& parsed);
    CommandOutcome _process_cancel_all(const std::string& command_id, const Json& parsed);
    // The events and log lines every account command shares (account_commands).
    class AccountCommand;

    // ---- strategy bot (bot/*.cpp) ----
    // commands and configuration (bot_commands, bot_config)
    CommandOutcome _process_bot_command(const std::string& command_id, const Json& parsed,
                                        const Json& payload);
    // What the bot handler is given: the command's non-empty payload object, else its non-empty
    // payload_complete, else an empty object.
    static Json _bot_command_payload(const Json& command);
    struct BotStart;  // one BOT_START, step by step
    CommandOutcome _bot_stop(const std::string& command_id);
    CommandOutcome _bot_status(const std::string& command_id);
    std::optional<std::string> _get_runner_user_id();
    // (chat row with the chosen block in config_state, error text); exactly one is set.
    std::pair<std::optional<Json>, std::optional<std::string>> _load_chat_from_supabase(
        const std::string& chat_id);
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
    void _bot_auto_entry(const std::string& signal_side, double candle_price, const std::string& candle_ts);
    struct AutoEntry;  // one automatic entry, step by step
    // price ping, loop log and the spot watch (price_ping)
    void _do_price_ping();
    struct PingWatch;  // the watch of one price ping
    void _do_bot_loop_log();
    // The poll loop's bot step: the three bot jobs while the bot runs with a symbol; otherwise a
    // spot track still gets its software take-profit / stop-loss poll every 10 s.
    void _run_periodic_bot_jobs(double now);

    // ---- state ----
    // Injected seams.
    RunnerServiceOptions _options;
    std::shared_ptr<common::Clock> _clock;
    exchange::BybitAdapter _exchange;  // the service's own adapter

    // lifecycle
    std::atomic<bool> _running{false};
    std::unique_ptr<std::thread> _thread;          // under _thread_mutex
    std::shared_ptr<PollThreadState> _poll_state;  // under _thread_mutex; the current thread's
    mutable std::mutex _thread_mutex;
    std::mutex _lifecycle_mutex;  // start, stop and destruction one at a time
    common::StopEvent _stop_event;
    double _poll_interval = 2.0;

    // Guards the status, identity and connection fields below, which the tray and main
    // threads read while the poll thread writes them.
    mutable std::mutex _fields_mutex;

    // status
    std::optional<double> _last_heartbeat;
    std::optional<std::string> _last_error;
    std::optional<double> _last_command_time;

    // identity
    std::optional<std::string> _device_id;
    std::optional<std::string> _runner_user_id;
    std::optional<bool> _exchange_config_prev;
    // Poll thread only: the exchange key, secret and base address the last reload left in place.
    std::optional<std::vector<std::optional<std::string>>> _exchange_session_settings;
    bool _bybit_missing_logged = false;

    // Owned by the poll thread alone.
    std::unique_ptr<RecentCommands> _recent_commands;
    BotState _bot;
    PositionRecord _position;
    // The backend link; asks the service only through its context.
    BackendLink _backend;
    // The spot track; built over the fields above, so it stays last.
    SpotTracker _spot_tracker;
};

}  // namespace zerva::runner
