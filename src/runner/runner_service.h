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

    // ---- configuration and identity (config_identity.cpp) ----

    // ---- data store and runner token (data_store.cpp) ----

    // ---- backend protocol and events (backend_protocol.cpp) ----

    // ---- command language and dispatch (dispatch.cpp) ----

    // ---- trade execution (trade/*.cpp) ----

    // ---- strategy bot (bot/*.cpp) ----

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
