#include "runner/runner_service.h"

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
      _spot_tracker(_spot_tracker_context()) {
    // The adapter's waits (spot sell-out retries) run on the poll thread: same clock as the loop.
    _exchange.set_clock(_clock);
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

SpotTrackerContext RunnerService::_spot_tracker_context() {
    return SpotTrackerContext{
        .clock = _clock,
        .exchange = _exchange,
        .bridge_available = [this] { return _bybit_bridge_available(); },
        .exchange_configured = [this] { return _exchange_configured(); },
        .config_dir = [this] { return _get_config_dir(); },
        .write_event = [this](const std::string& type,
                              const Json& payload) { _post_event(type, std::nullopt, payload); },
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

}  // namespace zerva::runner
