#include "runner/runner_service.h"

#include <optional>
#include <string>
#include <utility>

#include "exchange/bybit_bridge.h"

namespace zerva::runner {

// Construction does no input or output; the destructor lives with the lifecycle in poll_loop.cpp.
RunnerService::RunnerService() : RunnerService(RunnerServiceOptions{}) {}

RunnerService::RunnerService(RunnerServiceOptions options)
    : _options(std::move(options)),
      _clock(_options.clock ? _options.clock : common::system_clock()),
      _spot_tracker(_spot_tracker_context()),
      _bot_engine(_bot_engine_context()) {
    // The adapter's waits (spot sell-out retries) run on the poll thread: same clock as the loop.
    _exchange.set_clock(_clock);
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
        .bot_symbol = [this] { return _bot_engine.bot_symbol(); },
        .track_cleared = [this](const std::string& symbol) { _bot_engine.track_cleared(symbol); },
    };
}

BotEngineContext RunnerService::_bot_engine_context() {
    return BotEngineContext{
        .clock = _clock,
        .exchange = _exchange,
        .spot_tracker = _spot_tracker,
        .write_event =
            [this](const std::string& type, const std::optional<std::string>& command_id,
                   const std::optional<Json>& payload) { return _write_event(type, command_id, payload); },
        .bridge_available = [this] { return _bybit_bridge_available(); },
        .exchange_configured = [this] { return _exchange_configured(); },
        .reload_env_from_disk = [this] { _reload_env_from_disk(); },
        .current_client = [this] { return _current_client(); },
        .runner_token = [this] { return resolve_runner_token(); },
        .bybit_bridge_market_type = [this] { return _bybit_bridge_market_type(); },
        .bybit_preflight_linear_market_order =
            [this](const std::string& symbol, const std::string& side, double qty,
                   std::optional<double> reference, std::optional<double> anchor) {
                return _bybit_preflight_linear_market_order(symbol, side, qty, reference, anchor);
            },
        .bybit_apply_entry_leverage_margin_before_order =
            [this](const std::string& symbol) {
                return _bybit_apply_entry_leverage_margin_before_order(symbol);
            },
        .bybit_set_tpsl_after_entry =
            [this](const std::string& symbol, const Json& sl, const Json& tp, const std::string& side,
                   std::optional<double> entry) {
                return _bybit_set_tpsl_after_entry(symbol, sl, tp, Json(), side, entry);
            },
        .log_post_entry_zerva_vs_bybit =
            [this](const std::string& symbol, const std::string& context, const std::string& side, double qty,
                   std::optional<double> sl, std::optional<double> tp) {
                _log_post_entry_zerva_vs_bybit(symbol, std::nullopt, context, side, qty, Json(), sl, tp);
            },
        .parse_bybit_spot_fill_avg_qty =
            [](const Json& answer) { return _parse_bybit_spot_fill_avg_qty(answer); },
        .coerce_leverage_int = [](const Json& value) { return _coerce_leverage_int(value); },
        .market_type_is_futures =
            [](const Json& market_type) { return _market_type_is_futures(market_type); },
    };
}

Json RunnerService::_strategy_config_refusals(const Json& effective) {
    return BotEngine::strategy_config_refusals(effective, &RunnerService::_coerce_leverage_int);
}

}  // namespace zerva::runner
