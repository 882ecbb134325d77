#pragma once
// The trade desk: the open, close and account commands, the entry's pre-flight, leverage and
// margin, its protective stops and the post-entry audit, and the events these commands end with.
// The service owns one; the bot's automatic entry takes the same entry steps through it.

#include <functional>
#include <memory>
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
class BybitClient;
}  // namespace zerva::exchange

namespace zerva::testing {
struct RunnerServiceProbe;
}

namespace zerva::runner {

class SpotTracker;

// A spot long the desk armed its software stops for: the bot follows it as its position.
struct SpotLongEntry {
    std::string symbol;
    double entry_price = 0.0;
    double qty = 0.0;
    double stop_loss = 0.0;
    double take_profit = 0.0;
    std::string opened_at;
};

// What the desk asks of the service and of the bot.
struct TradeDeskContext {
    std::shared_ptr<common::Clock> clock;
    exchange::BybitAdapter& exchange;
    SpotTracker& spot_tracker;
    WriteEvent write_event;
    PostEvent post_event;
    std::function<bool()> bridge_available;
    std::function<bool()> exchange_configured;  // both exchange keys present
    std::function<std::string()> device_id;     // empty when the device has none
    std::function<BotEntryDefaults()> bot_entry_defaults;
    // True the first time `key` is asked, which records it; false for a key asked before last.
    std::function<bool(const std::string& key)> first_signal_eval;
    // True when the bot follows a long of `symbol` (case aside).
    std::function<bool(const std::string& symbol)> bot_holds_long;
    std::function<void()> forget_bot_position;
    std::function<void(const SpotLongEntry& entry)> bot_position_opened;
};

class TradeDesk {
  public:
    explicit TradeDesk(TradeDeskContext context);

    // ---- the commands (ParsedCommand records; the open and close get the raw payload) ----
    CommandOutcome process_trade_command(const std::string& command_id, const Json& parsed);
    CommandOutcome process_close_command(const std::string& command_id, const Json& parsed);
    CommandOutcome process_trade_status(const std::string& command_id, const Json& parsed);
    CommandOutcome process_set_leverage(const std::string& command_id, const Json& parsed);
    CommandOutcome process_set_margin(const std::string& command_id, const Json& parsed);
    CommandOutcome process_cancel_all(const std::string& command_id, const Json& parsed);

    // ---- the entry steps the bot's automatic entry takes too ----
    // Command records below: a JSON object, or null for "no command" (bot entries).
    std::string bybit_bridge_market_type(const Json& command = Json()) const;  // "spot" or "linear"
    // side: the exchange side "Buy" or "Sell"; qty 0 when not yet known.
    PreflightResult bybit_preflight_linear_market_order(const std::string& symbol, const std::string& side,
                                                        double qty,
                                                        std::optional<double> reference_price = std::nullopt,
                                                        std::optional<double> mark_anchor = std::nullopt);
    LeverageMarginResult bybit_apply_entry_leverage_margin_before_order(const std::string& symbol,
                                                                        const Json& command = Json());
    // Never fails its caller: every outcome ends in log lines and the result. A null level is not
    // asked for; with a side and an entry price, a level that rounds onto or across the entry is
    // refused.
    StopsOutcome bybit_set_tpsl_after_entry(const std::string& symbol, const Json& stop_loss,
                                            const Json& take_profit, const Json& command = Json(),
                                            const std::string& side = std::string(),
                                            std::optional<double> entry_price = std::nullopt);
    // A failed position read (linear) reaches the caller.
    void log_post_entry_zerva_vs_bybit(const std::string& symbol,
                                       const std::optional<std::string>& command_id,
                                       const std::string& context, const std::string& side,
                                       double qty_ordered, const Json& command = Json(),
                                       std::optional<double> stop_loss = std::nullopt,
                                       std::optional<double> take_profit = std::nullopt);
    // (average fill price, filled quantity).
    static std::pair<std::optional<double>, std::optional<double>> parse_bybit_spot_fill_avg_qty(
        const Json& answer);
    static std::optional<long long> coerce_leverage_int(const Json& value);
    static bool market_type_is_futures(const Json& market_type);

  private:
    friend struct zerva::testing::RunnerServiceProbe;

    Json _write_event(const std::string& type, const std::optional<std::string>& command_id = std::nullopt,
                      const std::optional<Json>& payload = std::nullopt);
    void _post_event(const std::string& type, const std::optional<std::string>& command_id = std::nullopt,
                     const std::optional<Json>& payload = std::nullopt);
    bool _bybit_bridge_available() const { return _ctx.bridge_available(); }

    // The client the close and account commands send their own exchange calls through: the
    // adapter's shared client unless one is installed here (tests install a client in raising mode).
    std::shared_ptr<exchange::BybitClient> _command_client_override;
    std::shared_ptr<exchange::BybitClient> _command_exchange_client() const;

    // ---- command events (command_events) ----
    // COMMAND_FAILED, the reason first and then `keys`; `tag` names the case in the written /
    // not-written lines, which are left out without one.
    CommandOutcome _write_command_failed(const std::string& command_id, const std::string& message,
                                         const Json& keys, const char* tag = nullptr);
    // The same after an error escaped the order: announced first, the written lines always logged.
    CommandOutcome _write_command_failed_after_error(const std::string& command_id,
                                                     const std::string& message, const Json& keys);
    // COMMAND_EXECUTED (trade::executed_payload) with its "Writing" and written / not-written lines.
    void _write_command_executed(const std::string& command_id, const Json& payload);

    // ---- the entry rules (trade_helpers, entry_preflight) ----
    long long _resolve_entry_leverage_int(const Json& command = Json()) const;
    std::optional<std::string> _normalize_margin_mode_for_entry(const Json& command = Json()) const;
    // The command's market_type when present (empty text included), else the bot configuration's.
    std::optional<Json> _entry_market_source_value(const Json& command = Json()) const;
    bool _entry_applies_bybit_perp_leverage(const Json& command = Json()) const;
    // Spot when the market source reads "spot" (trimmed, any case); linear otherwise.
    Market _entry_market(const Json& command = Json()) const;
    double _bybit_max_mark_rel_dev() const;
    double _bybit_submit_mark_drift_max() const;
    std::optional<double> _config_pct_value(const std::vector<std::string>& keys) const;
    // Explicit levels win over configured percentages, each on its own.
    Stops _resolve_sl_tp_for_bybit_set(const Json& command, const std::string& side,
                                       std::optional<double> stop_loss, std::optional<double> take_profit,
                                       std::optional<double> avg_price) const;
    // True when the held bot configuration names a take-profit or stop-loss percentage.
    bool _config_has_stop_pcts() const;

    // ---- protective stops and the audit (protective_stops) ----
    // After a failed stop call: true when the position holds the levels all the same.
    bool _stop_levels_held(const std::string& symbol, Market market, std::optional<double> sl,
                           std::optional<double> tp);
    // Two attempts at the trading stop; the last failure, absent once the exchange holds the levels.
    std::optional<std::string> _send_stop_levels(const std::string& symbol, Market market,
                                                 std::optional<double> sl, std::optional<double> tp);
    // The levels on the symbol's price step, each refused (absent, reason added) when it is
    // at or across the entry price for the side.
    void _fit_stop_levels(const std::string& symbol, Market market, const std::string& side,
                          std::optional<double> entry_price, std::optional<double>& sl,
                          std::optional<double>& tp, std::vector<std::string>& refused);
    static bool _audit_price_close(std::optional<double> a, std::optional<double> b, double rel_tol = 1e-05);
    static bool _audit_qty_close(double a, double b, double rel_tol = 0.0001);
    struct PostEntryExpected;
    void _log_post_entry_spot_wallet(const std::string& symbol, const std::string& context,
                                     const std::string& side, double qty_ordered);
    PostEntryExpected _post_entry_expected(const std::string& symbol, const std::string& side, double qty,
                                           const Json& command, std::optional<double> stop_loss,
                                           std::optional<double> take_profit) const;
    // The open position, read once more after a short pause when it is not yet listed.
    std::optional<Json> _snapshot_position_after_entry(const std::string& symbol, Market market);
    static std::vector<std::string> _post_entry_mismatches(const PostEntryExpected& expected,
                                                           const Json& snapshot);
    static void _log_post_entry_audit(const PostEntryExpected& expected, const std::optional<Json>& snapshot,
                                      const std::vector<std::string>& mismatches, const std::string& context,
                                      const std::optional<std::string>& command_id,
                                      const std::string& symbol);

    // ---- the open command's steps (open_position), in order; a step that refuses returns the
    // command's outcome, its events written ----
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

    // ---- the close command's steps (close_position); a step that ends the command returns its
    // outcome ----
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

    // The events and log lines every account command shares (account_commands).
    class AccountCommand;

    TradeDeskContext _ctx;
};

}  // namespace zerva::runner
