#pragma once
// The runner's one service object. Its methods live in the files of src/runner by subsystem
// (config_identity.cpp, data_store.cpp, backend_protocol.cpp, dispatch.cpp, poll_loop.cpp,
// trade/*.cpp, bot/*.cpp); each block below belongs to one of them.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/json.h"

namespace zerva::runner {

class SimpleSupabaseClient;

// What the tests (and nothing else) may change; the default is production.
struct RunnerServiceOptions {
    std::shared_ptr<common::Clock> clock;             // null: the system clock
    std::optional<std::filesystem::path> config_base;  // null: the platform's application-data base
    std::optional<std::filesystem::path> home_dir;     // null: the platform's home directory
};

// Outcome of every command handler.
struct CommandOutcome {
    bool ok = false;
    std::optional<std::string> error;
    static CommandOutcome success() { return {true, std::nullopt}; }
    static CommandOutcome failure(std::string message) { return {false, std::move(message)}; }
};

struct BotState {
    bool _bot_running = false;
    Json _bot_symbol;     // null when absent
    Json _bot_timeframe;  // null when absent
    Json _bot_strategy;   // null when absent
    std::optional<Json> _bot_config;
    std::optional<double> _last_price_log_ts;
    std::optional<double> _last_bot_loop_log_ts;
    std::optional<double> _last_bot_tick_ts;
    std::optional<std::string> _last_signal_eval_candle;
    std::optional<std::string> _last_processed_candle_ts;
};

struct PositionRecord {
    bool _position_open = false;
    std::optional<std::string> _position_side;  // "LONG" or "SHORT"
    std::optional<double> _entry_price;
    std::optional<double> _tp_price;
    std::optional<double> _sl_price;
    std::optional<double> _position_qty;
    std::optional<std::string> _position_opened_at;
    std::optional<std::string> _position_symbol;
};

struct SpotTpslTrack {
    std::optional<Json> _spot_tracked_position;
};

class RunnerService {
public:
    RunnerService();
    explicit RunnerService(RunnerServiceOptions options);
    ~RunnerService();
    RunnerService(const RunnerService&) = delete;
    RunnerService& operator=(const RunnerService&) = delete;

    // ---- lifecycle and status (poll_loop.cpp) ----
    bool start();
    bool stop();
    bool is_running() const;
    std::optional<double> get_last_heartbeat() const;
    std::optional<std::string> get_last_error() const;
    std::optional<double> get_last_command_time() const;
    Json get_status();
    void _poll_loop();

    // ---- configuration and identity (config_identity.cpp) ----
    std::optional<std::string> get_device_id();

    // ---- data store and runner token (data_store.cpp) ----

    // ---- backend protocol and events (backend_protocol.cpp) ----
    // PendingCommand: the next-command reply object, passed on whole.
    std::optional<Json> _get_pending_command();
    bool _refresh_runner_token();
    bool _mark_command_consumed(const std::string& command_id);
    bool _mark_command_failed(const std::string& command_id, const std::optional<std::string>& error_message);
    // The new event's id (the reply's event_id value); null when not written.
    Json _write_event(const std::string& type, const std::optional<std::string>& command_id = std::nullopt,
                      const std::optional<Json>& payload = std::nullopt);
    bool _send_heartbeat(const std::string& base_url, const std::string& runner_id,
                         const std::string& device_id);
    std::optional<std::string> force_refresh_pairing_code();
    std::optional<std::string> get_pairing_code();

    // ---- command language and dispatch (dispatch.cpp) ----
    // ParsedCommand is a JSON object; handlers of TRADE_OPEN* and TRADE_CLOSE get the raw payload.
    bool process_command(const Json& command);
    CommandOutcome _process_runner_ping(const std::string& command_id, const Json& parsed);

    // ---- trade execution (trade/*.cpp) ----
    CommandOutcome _process_trade_command(const std::string& command_id, const Json& parsed);
    CommandOutcome _process_close_command(const std::string& command_id, const Json& parsed);
    CommandOutcome _process_trade_status(const std::string& command_id, const Json& parsed);
    CommandOutcome _process_set_leverage(const std::string& command_id, const Json& parsed);
    CommandOutcome _process_set_margin(const std::string& command_id, const Json& parsed);
    CommandOutcome _process_cancel_all(const std::string& command_id, const Json& parsed);

    // ---- strategy bot (bot/*.cpp) ----
    CommandOutcome _process_bot_command(const std::string& command_id, const Json& parsed, const Json& payload);
    void _do_price_ping();
    void _do_bot_loop_log();
    void _do_bot_tick();

    // Fields are public to the service's own files and its tests; other threads use only the
    // lifecycle, status and pairing-code methods, which are safe to call concurrently.

    // Injected seams.
    RunnerServiceOptions _options;
    std::shared_ptr<common::Clock> _clock;

    // lifecycle
    std::atomic<bool> _running{false};
    std::unique_ptr<std::thread> _thread;
    std::shared_ptr<std::atomic<bool>> _thread_alive;  // set while the poll thread runs
    common::StopEvent _stop_event;
    double _poll_interval = 2.0;

    // Guards the status, identity and connection fields below, which the tray and main
    // threads read while the poll thread writes them.
    mutable std::mutex _fields_mutex;

    // status
    std::optional<double> _last_heartbeat;
    std::optional<std::string> _last_error;
    std::optional<double> _last_command_time;

    // identity and connection
    std::shared_ptr<SimpleSupabaseClient> _client;
    std::optional<std::string> _device_id;
    std::optional<std::string> _backend_url;
    bool _runner_token_missing_logged = false;
    std::optional<std::string> _runner_user_id;
    std::optional<std::string> _cached_pairing_code;
    std::optional<bool> _exchange_config_prev;
    bool _bybit_missing_logged = false;
    std::atomic<int> _missing_token_count{0};

    // Owned by the poll thread alone.
    BotState _bot;
    PositionRecord _position;
    SpotTpslTrack _spot_track;
};

}  // namespace zerva::runner
