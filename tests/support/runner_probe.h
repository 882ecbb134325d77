#pragma once
// The tests' one way into RunnerService's private members. `probe(service)` (service: a
// reference, pointer, unique_ptr or shared_ptr) gives the fields as references under their own
// names and calls the methods by name: `probe(service)._bot.running = true;`,
// `probe(service)._write_event("SIGNAL")`. Private static methods, types and command handlers
// are reached through the class: `RunnerServiceProbe::_calculate_rsi(closes, 14)`.
// A member the tests newly need gets one line here.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runner/runner_service.h"

// A forwarder per method: the service's own declaration fills in the default arguments.
#define ZERVA_PROBE_METHOD(name)                          \
    template <class... Args>                              \
    decltype(auto) name(Args&&... args) {                 \
        return service.name(std::forward<Args>(args)...); \
    }
#define ZERVA_PROBE_STATIC(name)                                         \
    template <class... Args>                                             \
    static decltype(auto) name(Args&&... args) {                         \
        return runner::RunnerService::name(std::forward<Args>(args)...); \
    }
// The backend link's calls under the names the service gave them before it owned a link.
#define ZERVA_PROBE_LINK(name, link_name)                               \
    template <class... Args>                                            \
    decltype(auto) name(Args&&... args) {                               \
        return service._backend.link_name(std::forward<Args>(args)...); \
    }
// The spot track's steps under the names the service gave them before it owned a tracker.
#define ZERVA_PROBE_TRACKER(name, tracker_name)                                 \
    template <class... Args>                                                    \
    decltype(auto) name(Args&&... args) {                                       \
        return service._spot_tracker.tracker_name(std::forward<Args>(args)...); \
    }
// The trade desk's steps under the names the service gave them before it owned a desk.
#define ZERVA_PROBE_DESK(name, desk_name)                                  \
    template <class... Args>                                               \
    decltype(auto) name(Args&&... args) {                                  \
        return service._trade_desk.desk_name(std::forward<Args>(args)...); \
    }
#define ZERVA_PROBE_DESK_STATIC(name, desk_name)                          \
    template <class... Args>                                              \
    static decltype(auto) name(Args&&... args) {                          \
        return runner::TradeDesk::desk_name(std::forward<Args>(args)...); \
    }
// A bot job: its events go out beside it, so they are sent before the test looks.
#define ZERVA_PROBE_JOB(name, engine_name)                            \
    template <class... Args>                                          \
    void name(Args&&... args) {                                       \
        service._bot_engine.engine_name(std::forward<Args>(args)...); \
        service._backend.flush_events();                              \
    }
// The bot's steps under the names the service gave them before it owned an engine.
#define ZERVA_PROBE_ENGINE(name, engine_name)                                \
    template <class... Args>                                                 \
    decltype(auto) name(Args&&... args) {                                    \
        return service._bot_engine.engine_name(std::forward<Args>(args)...); \
    }
#define ZERVA_PROBE_ENGINE_STATIC(name)                              \
    template <class... Args>                                         \
    static decltype(auto) name(Args&&... args) {                     \
        return runner::BotEngine::name(std::forward<Args>(args)...); \
    }

namespace zerva::testing {

struct RunnerServiceProbe {
    using RunnerService = runner::RunnerService;

    explicit RunnerServiceProbe(RunnerService& probed) : service(probed) {}

    RunnerService& service;

    // ---- types ----
    using CommandHandler = runner::CommandRoute::Handler;
    using CommandRoute = runner::CommandRoute;

    // The handlers as the dispatch table holds them: the slots the service fills with its own.
    struct Handlers {
        static constexpr CommandHandler _process_trade_command = &runner::CommandHandlers::trade_command;
        static constexpr CommandHandler _process_close_command = &runner::CommandHandlers::close_command;
        static constexpr CommandHandler _process_trade_status = &runner::CommandHandlers::trade_status;
        static constexpr CommandHandler _process_set_leverage = &runner::CommandHandlers::set_leverage;
        static constexpr CommandHandler _process_set_margin = &runner::CommandHandlers::set_margin;
        static constexpr CommandHandler _process_cancel_all = &runner::CommandHandlers::cancel_all;
    };

    // ---- fields ----
    decltype(RunnerService::_thread)& _thread = service._thread;
    decltype(RunnerService::_thread_mutex)& _thread_mutex = service._thread_mutex;
    decltype(RunnerService::_fields_mutex)& _fields_mutex = service._fields_mutex;
    decltype(RunnerService::_last_error)& _last_error = service._last_error;
    decltype(RunnerService::_host_name_override)& _host_name_override = service._host_name_override;
    decltype(RunnerService::_device_id)& _device_id = service._device_id;
    // The backend link's state. The address and the sessions are set under the link's own lock.
    struct BackendUrl {
        runner::BackendLink& link;
        void operator=(std::optional<std::string> url) { link.set_backend_url(std::move(url)); }
    };
    struct BackendChannel {
        runner::BackendLink& link;
        void reset() { link._drop_backend_channel(); }
    };
    BackendUrl _backend_url{service._backend};
    BackendChannel _backend_channel{service._backend};
    std::optional<std::string>& _cached_pairing_code = service._backend._cached_pairing_code;
    bool& _runner_token_missing_logged = service._backend._runner_token_missing_logged;
    std::atomic<int>& _missing_token_count = service._backend._missing_token_count;
    decltype(RunnerService::_exchange_config_prev)& _exchange_config_prev = service._exchange_config_prev;
    decltype(runner::TradeDesk::_command_client_override)& _command_client_override =
        service._trade_desk._command_client_override;
    // The bot engine's state.
    runner::BotState& _bot = service._bot_engine._bot;
    runner::PositionRecord& _position = service._bot_engine._position;
    // The spot tracker's state and steps.
    runner::SpotTpslTrack& _spot_track = service._spot_tracker._track;

    // ---- the poll loop ----
    ZERVA_PROBE_METHOD(_poll_thread_ended)
    ZERVA_PROBE_METHOD(_set_last_error)

    // ---- configuration and identity ----
    ZERVA_PROBE_METHOD(_get_env_path)
    ZERVA_PROBE_METHOD(_get_or_create_device_id)
    ZERVA_PROBE_METHOD(_get_or_create_runner_id)
    ZERVA_PROBE_METHOD(_load_env)
    ZERVA_PROBE_METHOD(_reload_env_from_disk)
    ZERVA_PROBE_METHOD(_exchange_configured)
    ZERVA_PROBE_METHOD(_log_supabase_env_diagnostics)
    ZERVA_PROBE_METHOD(_log_bybit_keys_missing_once)
    ZERVA_PROBE_METHOD(_device_id_source)

    // ---- data store and runner token ----
    ZERVA_PROBE_LINK(_create_supabase_client, create_supabase_client)
    ZERVA_PROBE_LINK(_update_runner_token_device_id, update_runner_token_device_id)
    ZERVA_PROBE_LINK(_current_client, current_client)
    ZERVA_PROBE_LINK(_replace_client, replace_client)
    ZERVA_PROBE_METHOD(_device_id_now)

    // ---- backend protocol and events ----
    ZERVA_PROBE_LINK(_get_pending_command, get_pending_command)
    ZERVA_PROBE_LINK(_refresh_runner_token, refresh_runner_token)
    ZERVA_PROBE_LINK(_mark_command_consumed, mark_command_consumed)
    ZERVA_PROBE_LINK(_mark_command_failed, mark_command_failed)
    ZERVA_PROBE_LINK(_write_event, write_event)
    ZERVA_PROBE_LINK(_send_heartbeat, send_heartbeat)

    // ---- command language and dispatch ----
    static CommandRoute _route_for_action(const std::string& action) {
        return runner::CommandDispatcher::route_for_action(action);
    }

    // ---- trade execution ----
    ZERVA_PROBE_DESK_STATIC(_coerce_leverage_int, coerce_leverage_int)
    ZERVA_PROBE_DESK(_resolve_entry_leverage_int, _resolve_entry_leverage_int)
    ZERVA_PROBE_DESK(_normalize_margin_mode_for_entry, _normalize_margin_mode_for_entry)
    ZERVA_PROBE_DESK(_entry_applies_bybit_perp_leverage, _entry_applies_bybit_perp_leverage)
    ZERVA_PROBE_DESK(_bybit_bridge_market_type, bybit_bridge_market_type)
    ZERVA_PROBE_DESK_STATIC(_market_type_is_futures, market_type_is_futures)
    ZERVA_PROBE_DESK(_bybit_max_mark_rel_dev, _bybit_max_mark_rel_dev)
    ZERVA_PROBE_DESK(_bybit_submit_mark_drift_max, _bybit_submit_mark_drift_max)
    ZERVA_PROBE_DESK(_bybit_preflight_linear_market_order, bybit_preflight_linear_market_order)
    ZERVA_PROBE_DESK(_bybit_apply_entry_leverage_margin_before_order,
                     bybit_apply_entry_leverage_margin_before_order)
    ZERVA_PROBE_DESK(_config_pct_value, _config_pct_value)
    ZERVA_PROBE_DESK(_resolve_sl_tp_for_bybit_set, _resolve_sl_tp_for_bybit_set)
    ZERVA_PROBE_DESK(_bybit_set_tpsl_after_entry, bybit_set_tpsl_after_entry)
    ZERVA_PROBE_DESK_STATIC(_audit_price_close, _audit_price_close)
    ZERVA_PROBE_DESK_STATIC(_audit_qty_close, _audit_qty_close)
    ZERVA_PROBE_DESK(_log_post_entry_zerva_vs_bybit, log_post_entry_zerva_vs_bybit)
    ZERVA_PROBE_DESK_STATIC(_parse_bybit_spot_fill_avg_qty, parse_bybit_spot_fill_avg_qty)
    ZERVA_PROBE_TRACKER(_start_spot_long_tpsl_tracking, start_spot_long_tpsl_tracking)
    template <class... Args>
    void _handle_spot_long_tpsl_software_poll(Args&&... args) {
        service._spot_tracker.handle_spot_long_tpsl_software_poll(std::forward<Args>(args)...);
        service._backend.flush_events();
    }
    ZERVA_PROBE_TRACKER(_clear_spot_tpsl_tracking, clear_spot_tpsl_tracking)
    ZERVA_PROBE_TRACKER(_get_spot_track_path, get_spot_track_path)
    ZERVA_PROBE_DESK(_process_trade_status, process_trade_status)

    // ---- strategy bot ----
    ZERVA_PROBE_ENGINE(_process_bot_command, process_bot_command)
    static Json _bot_command_payload(const Json& command) {
        return runner::BotEngine::bot_command_payload(command);
    }
    ZERVA_PROBE_ENGINE(_get_runner_user_id, _get_runner_user_id)
    ZERVA_PROBE_ENGINE(_load_chat_from_supabase, _load_chat_from_supabase)
    ZERVA_PROBE_ENGINE_STATIC(_validate_config_state)
    ZERVA_PROBE_ENGINE_STATIC(_safe_int)
    ZERVA_PROBE_ENGINE_STATIC(_calculate_rsi)
    // Spelled out: the tests pass the candles as a braced list, which a forwarder cannot take.
    static std::optional<double> _calculate_atr(const std::vector<runner::BotCandle>& candles,
                                                int period = 14) {
        return runner::BotEngine::_calculate_atr(candles, period);
    }
    ZERVA_PROBE_ENGINE_STATIC(_calculate_ema)
    ZERVA_PROBE_ENGINE_STATIC(_fmt_value)
    ZERVA_PROBE_ENGINE(_compute_position_qty_from_risk, _compute_position_qty_from_risk)
    ZERVA_PROBE_ENGINE_STATIC(_decide_bot_signal)
    ZERVA_PROBE_JOB(_do_bot_tick, _do_bot_tick)
    ZERVA_PROBE_JOB(_do_price_ping, _do_price_ping)
    ZERVA_PROBE_JOB(_do_bot_loop_log, _do_bot_loop_log)
    ZERVA_PROBE_JOB(_run_periodic_bot_jobs, run_periodic_bot_jobs)
};

}  // namespace zerva::testing

#undef ZERVA_PROBE_METHOD
#undef ZERVA_PROBE_STATIC
#undef ZERVA_PROBE_DESK
#undef ZERVA_PROBE_DESK_STATIC
#undef ZERVA_PROBE_ENGINE
#undef ZERVA_PROBE_JOB
#undef ZERVA_PROBE_ENGINE_STATIC
#undef ZERVA_PROBE_LINK

// Beside RunnerService, so that a plain `probe(service)` and `RunnerServiceProbe` are found from
// the runner's test namespaces (and `probe` by argument-dependent lookup from any other).
namespace zerva::runner {

using testing::RunnerServiceProbe;

inline RunnerServiceProbe probe(RunnerService& service) {
    return RunnerServiceProbe(service);
}
inline RunnerServiceProbe probe(RunnerService* service) {
    return RunnerServiceProbe(*service);
}
inline RunnerServiceProbe probe(const std::unique_ptr<RunnerService>& service) {
    return RunnerServiceProbe(*service);
}
inline RunnerServiceProbe probe(const std::shared_ptr<RunnerService>& service) {
    return RunnerServiceProbe(*service);
}

}  // namespace zerva::runner
