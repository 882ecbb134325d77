#include "runner/runner_service.h"

#include <optional>
#include <string>
#include <utility>

#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"

namespace zerva::runner {

// Construction does no input or output; the destructor lives with the lifecycle in poll_loop.cpp.
RunnerService::RunnerService() : RunnerService(RunnerServiceOptions{}) {}

RunnerService::RunnerService(RunnerServiceOptions options)
    : _options(std::move(options)),
      _clock(_options.clock ? _options.clock : common::system_clock()),
      _spot_tracker(_spot_tracker_context()),
      _trade_desk(_trade_desk_context()) {
    // The adapter's waits (spot sell-out retries) run on the poll thread: same clock as the loop.
    _exchange.set_clock(_clock);
}

// The adapter is linked into the program and has no failed-initialisation state, so it is
// always there; the callers keep the unavailable branches for the day it becomes optional.
bool RunnerService::_bybit_bridge_available() const {
    return true;
}

SpotTrackerContext RunnerService::_spot_tracker_context() {
    return SpotTrackerContext{
        .clock = _clock,
        .exchange = _exchange,
        .bridge_available = [this] { return _bybit_bridge_available(); },
        .exchange_configured = [this] { return _exchange_configured(); },
        .config_dir = [this] { return _get_config_dir(); },
        .write_event = [this](const std::string& type,
                              const Json& payload) { _write_event(type, std::nullopt, payload); },
        // Poll thread only, as the bot state it reads.
        .bot_symbol = [this] { return _bot.symbol; },
        .track_cleared =
            [this](const std::string& symbol) {
                if (_position.symbol && common::to_upper(*_position.symbol) == common::to_upper(symbol)) {
                    _position = PositionRecord{};
                }
            },
    };
}

TradeDeskContext RunnerService::_trade_desk_context() {
    return TradeDeskContext{
        .clock = _clock,
        .exchange = _exchange,
        .spot_tracker = _spot_tracker,
        .write_event =
            [this](const std::string& type, const std::optional<std::string>& command_id,
                   const std::optional<Json>& payload) { return _write_event(type, command_id, payload); },
        .bridge_available = [this] { return _bybit_bridge_available(); },
        .exchange_configured = [this] { return _exchange_configured(); },
        .device_id = [this] { return _device_id_now(); },
        // Poll thread only, as the bot state and position record they read and write.
        .bot_entry_defaults =
            [this] {
                return BotEntryDefaults{_bot.config, _bot.timeframe, _bot.strategy};
            },
        .first_signal_eval =
            [this](const std::string& key) {
                return std::exchange(_bot.last_signal_eval_candle, key) != key;
            },
        .bot_holds_long =
            [this](const std::string& symbol) {
                return _position.symbol && !_position.symbol->empty() &&
                       common::to_upper(*_position.symbol) == common::to_upper(symbol) &&
                       _position.side == "LONG";
            },
        .forget_bot_position = [this] { _position = PositionRecord{}; },
        .bot_position_opened =
            [this](const SpotLongEntry& e) {
                _position = {true,        "LONG", e.entry_price, e.take_profit,
                             e.stop_loss, e.qty,  e.opened_at,   e.symbol};
            },
    };
}

// forwarder until the split is merged
CommandOutcome RunnerService::_process_trade_command(const std::string& command_id, const Json& parsed) {
    return _trade_desk.process_trade_command(command_id, parsed);
}
// forwarder until the split is merged
CommandOutcome RunnerService::_process_close_command(const std::string& command_id, const Json& parsed) {
    return _trade_desk.process_close_command(command_id, parsed);
}
// forwarder until the split is merged
CommandOutcome RunnerService::_process_trade_status(const std::string& command_id, const Json& parsed) {
    return _trade_desk.process_trade_status(command_id, parsed);
}
// forwarder until the split is merged
CommandOutcome RunnerService::_process_set_leverage(const std::string& command_id, const Json& parsed) {
    return _trade_desk.process_set_leverage(command_id, parsed);
}
// forwarder until the split is merged
CommandOutcome RunnerService::_process_set_margin(const std::string& command_id, const Json& parsed) {
    return _trade_desk.process_set_margin(command_id, parsed);
}
// forwarder until the split is merged
CommandOutcome RunnerService::_process_cancel_all(const std::string& command_id, const Json& parsed) {
    return _trade_desk.process_cancel_all(command_id, parsed);
}
// forwarder until the split is merged
std::string RunnerService::_bybit_bridge_market_type(const Json& command) const {
    return _trade_desk.bybit_bridge_market_type(command);
}
// forwarder until the split is merged
PreflightResult RunnerService::_bybit_preflight_linear_market_order(const std::string& symbol,
                                                                    const std::string& side, double qty,
                                                                    std::optional<double> reference_price,
                                                                    std::optional<double> mark_anchor) {
    return _trade_desk.bybit_preflight_linear_market_order(symbol, side, qty, reference_price, mark_anchor);
}
// forwarder until the split is merged
LeverageMarginResult RunnerService::_bybit_apply_entry_leverage_margin_before_order(const std::string& symbol,
                                                                                    const Json& command) {
    return _trade_desk.bybit_apply_entry_leverage_margin_before_order(symbol, command);
}
// forwarder until the split is merged
StopsOutcome RunnerService::_bybit_set_tpsl_after_entry(const std::string& symbol, const Json& stop_loss,
                                                        const Json& take_profit, const Json& command,
                                                        const std::string& side,
                                                        std::optional<double> entry_price) {
    return _trade_desk.bybit_set_tpsl_after_entry(symbol, stop_loss, take_profit, command, side, entry_price);
}
// forwarder until the split is merged
void RunnerService::_log_post_entry_zerva_vs_bybit(const std::string& symbol,
                                                   const std::optional<std::string>& command_id,
                                                   const std::string& context, const std::string& side,
                                                   double qty_ordered, const Json& command,
                                                   std::optional<double> stop_loss,
                                                   std::optional<double> take_profit) {
    _trade_desk.log_post_entry_zerva_vs_bybit(symbol, command_id, context, side, qty_ordered, command,
                                              stop_loss, take_profit);
}
// forwarder until the split is merged
std::pair<std::optional<double>, std::optional<double>> RunnerService::_parse_bybit_spot_fill_avg_qty(
    const Json& answer) {
    return TradeDesk::parse_bybit_spot_fill_avg_qty(answer);
}
// forwarder until the split is merged
std::optional<long long> RunnerService::_coerce_leverage_int(const Json& value) {
    return TradeDesk::coerce_leverage_int(value);
}
// forwarder until the split is merged
bool RunnerService::_market_type_is_futures(const Json& market_type) {
    return TradeDesk::market_type_is_futures(market_type);
}

}  // namespace zerva::runner
