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
      _dispatcher(_command_dispatcher_context()) {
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
        .bot_symbol = [this] { return _bot.symbol; },
        .track_cleared =
            [this](const std::string& symbol) {
                if (_position.symbol && common::to_upper(*_position.symbol) == common::to_upper(symbol)) {
                    _position = PositionRecord{};
                }
            },
    };
}

bool RunnerService::process_command(const Json& command) {
    return _dispatcher.process_command(command);
}

CommandDispatcherContext RunnerService::_command_dispatcher_context() {
    using Record = const Json&;
    using Id = const std::string&;
    return CommandDispatcherContext{
        .write_event =
            [this](const std::string& type, const std::optional<std::string>& command_id,
                   const std::optional<Json>& payload) { return _write_event(type, command_id, payload); },
        .mark_consumed = [this](Id command_id) { return _mark_command_consumed(command_id); },
        .mark_failed =
            [this](Id command_id, const std::optional<std::string>& message) {
                return _mark_command_failed(command_id, message);
            },
        .config_dir = [this] { return _get_config_dir(); },
        .device_id = [this] { return _device_id_now(); },
        .handlers =
            CommandHandlers{
                .trade_command = [this](Id id, Record record) { return _process_trade_command(id, record); },
                .close_command = [this](Id id, Record record) { return _process_close_command(id, record); },
                .trade_status = [this](Id id, Record record) { return _process_trade_status(id, record); },
                .set_leverage = [this](Id id, Record record) { return _process_set_leverage(id, record); },
                .set_margin = [this](Id id, Record record) { return _process_set_margin(id, record); },
                .cancel_all = [this](Id id, Record record) { return _process_cancel_all(id, record); },
                .bot_command =
                    [this](Id id, Record record, const Json& command) {
                        return _process_bot_command(id, record, _bot_command_payload(command));
                    },
            },
    };
}

}  // namespace zerva::runner
