#include "runner/runner_service.h"

#include <optional>
#include <string>
#include <utility>

#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "platform/paths.h"

namespace zerva::runner {

// Construction does no input or output; the destructor lives with the lifecycle in poll_loop.cpp.
RunnerService::RunnerService() : RunnerService(RunnerServiceOptions{}) {}

RunnerService::RunnerService(RunnerServiceOptions options)
    : _options(std::move(options)),
      _clock(_options.clock ? _options.clock : common::system_clock()),
      _backend(_backend_link_context()),
      _spot_tracker(_spot_tracker_context()),
      _bot_engine(_bot_engine_context()),
      _trade_desk(_trade_desk_context()),
      _dispatcher(_command_dispatcher_context()) {
    // The adapter's waits (spot sell-out retries) run on the poll thread: same clock as the loop.
    _exchange.set_clock(_clock);
}

// The adapter is linked into the program and has no failed-initialisation state, so it is
// always there; the callers keep the unavailable branches for the day it becomes optional.
bool RunnerService::_bybit_bridge_available() const {
    return true;
}

std::optional<std::string> RunnerService::resolve_runner_token() {
    return _backend.resolve_runner_token();
}

std::optional<std::string> RunnerService::get_pairing_code() {
    return _backend.get_pairing_code();
}

std::optional<std::string> RunnerService::force_refresh_pairing_code() {
    return _backend.force_refresh_pairing_code();
}

BackendLinkContext RunnerService::_backend_link_context() {
    return BackendLinkContext{
        .clock = _clock,
        .device_id_now = [this] { return _device_id_now(); },
        .derive_device_id = [this] { return _derive_device_id(); },
        .runner_id = [this] { return _get_or_create_runner_id(); },
        .config_dir = [this] { return _get_config_dir(); },
        .program_dir =
            [this] { return _options.program_dir ? *_options.program_dir : platform::executable_dir(); },
        .set_last_error = [this](std::optional<std::string> error) { _set_last_error(std::move(error)); },
    };
}

WriteEvent RunnerService::_event_writes() {
    return [this](const std::string& type, const std::optional<std::string>& command_id,
                  const std::optional<Json>& payload) {
        return _backend.write_event(type, command_id, payload);
    };
}

PostEvent RunnerService::_event_posts() {
    return [this](const std::string& type, const std::optional<std::string>& command_id,
                  const std::optional<Json>& payload) { _backend.post_event(type, command_id, payload); };
}

SpotTrackerContext RunnerService::_spot_tracker_context() {
    return SpotTrackerContext{
        .clock = _clock,
        .exchange = _exchange,
        .bridge_available = [this] { return _bybit_bridge_available(); },
        .exchange_configured = [this] { return _exchange_configured(); },
        .config_dir = [this] { return _get_config_dir(); },
        .write_event = [this](const std::string& type,
                              const Json& payload) { _backend.post_event(type, std::nullopt, payload); },
        // Poll thread only, as the bot state it reads.
        .bot_symbol = [this] { return _bot_engine.bot_symbol(); },
        .track_cleared = [this](const std::string& symbol) { _bot_engine.track_cleared(symbol); },
    };
}

TradeDeskContext RunnerService::_trade_desk_context() {
    return TradeDeskContext{
        .clock = _clock,
        .exchange = _exchange,
        .spot_tracker = _spot_tracker,
        .write_event = _event_writes(),
        .post_event = _event_posts(),
        .bridge_available = [this] { return _bybit_bridge_available(); },
        .exchange_configured = [this] { return _exchange_configured(); },
        .device_id = [this] { return _device_id_now(); },
        // Poll thread only, as the bot state and position record they read and write.
        .bot_entry_defaults = [this] { return _bot_engine.entry_defaults(); },
        .first_signal_eval = [this](const std::string& key) { return _bot_engine.first_signal_eval(key); },
        .bot_holds_long = [this](const std::string& symbol) { return _bot_engine.holds_long(symbol); },
        .forget_bot_position = [this] { _bot_engine.record_position(PositionRecord{}); },
        .bot_position_opened =
            [this](const SpotLongEntry& e) {
                _bot_engine.record_position(
                    {true, "LONG", e.entry_price, e.take_profit, e.stop_loss, e.qty, e.opened_at, e.symbol});
            },
    };
}

BotEngineContext RunnerService::_bot_engine_context() {
    return BotEngineContext{
        .clock = _clock,
        .exchange = _exchange,
        .spot_tracker = _spot_tracker,
        .write_event = _event_writes(),
        .post_event = _event_posts(),
        .bridge_available = [this] { return _bybit_bridge_available(); },
        .exchange_configured = [this] { return _exchange_configured(); },
        .reload_env_from_disk = [this] { _reload_env_from_disk(); },
        .current_client = [this] { return _backend.current_client(); },
        .runner_token = [this] { return _backend.resolve_runner_token(); },
        .bybit_bridge_market_type = [this] { return _trade_desk.bybit_bridge_market_type(); },
        .bybit_preflight_linear_market_order =
            [this](const std::string& symbol, const std::string& side, double qty,
                   std::optional<double> reference, std::optional<double> anchor) {
                return _trade_desk.bybit_preflight_linear_market_order(symbol, side, qty, reference, anchor);
            },
        .bybit_apply_entry_leverage_margin_before_order =
            [this](const std::string& symbol) {
                return _trade_desk.bybit_apply_entry_leverage_margin_before_order(symbol);
            },
        .bybit_set_tpsl_after_entry =
            [this](const std::string& symbol, const Json& sl, const Json& tp, const std::string& side,
                   std::optional<double> entry) {
                return _trade_desk.bybit_set_tpsl_after_entry(symbol, sl, tp, Json(), side, entry);
            },
        .log_post_entry_zerva_vs_bybit =
            [this](const std::string& symbol, const std::string& context, const std::string& side, double qty,
                   std::optional<double> sl, std::optional<double> tp) {
                _trade_desk.log_post_entry_zerva_vs_bybit(symbol, std::nullopt, context, side, qty, Json(),
                                                          sl, tp);
            },
        .parse_bybit_spot_fill_avg_qty =
            [](const Json& answer) { return TradeDesk::parse_bybit_spot_fill_avg_qty(answer); },
        .coerce_leverage_int = [](const Json& value) { return TradeDesk::coerce_leverage_int(value); },
        .market_type_is_futures =
            [](const Json& market_type) { return TradeDesk::market_type_is_futures(market_type); },
    };
}

bool RunnerService::process_command(const Json& command) {
    return _dispatcher.process_command(command);
}

CommandDispatcherContext RunnerService::_command_dispatcher_context() {
    using Record = const Json&;
    using Id = const std::string&;
    return CommandDispatcherContext{
        .write_event = _event_writes(),
        .post_event = _event_posts(),
        .mark_consumed = [this](Id command_id) { return _backend.mark_command_consumed(command_id); },
        .mark_failed =
            [this](Id command_id, const std::optional<std::string>& message) {
                return _backend.mark_command_failed(command_id, message);
            },
        .config_dir = [this] { return _get_config_dir(); },
        .device_id = [this] { return _device_id_now(); },
        .handlers =
            CommandHandlers{
                .trade_command =
                    [this](Id id, Record record) { return _trade_desk.process_trade_command(id, record); },
                .close_command =
                    [this](Id id, Record record) { return _trade_desk.process_close_command(id, record); },
                .trade_status =
                    [this](Id id, Record record) { return _trade_desk.process_trade_status(id, record); },
                .set_leverage =
                    [this](Id id, Record record) { return _trade_desk.process_set_leverage(id, record); },
                .set_margin = [this](Id id,
                                     Record record) { return _trade_desk.process_set_margin(id, record); },
                .cancel_all = [this](Id id,
                                     Record record) { return _trade_desk.process_cancel_all(id, record); },
                .bot_command =
                    [this](Id id, Record record, const Json& command) {
                        return _bot_engine.process_bot_command(id, record,
                                                               BotEngine::bot_command_payload(command));
                    },
            },
    };
}

}  // namespace zerva::runner
