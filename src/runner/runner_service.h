#pragma once
// The runner's one service object. Its methods live in the files of src/runner by subsystem
// (config_identity.cpp, poll_loop.cpp); each block below belongs to one of them. The backend
// link, the command dispatcher, the trade desk, the bot engine and the spot track are components
// of their own (backend/, dispatch/, trade/, bot/, spot/), owned here.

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
#include "runner/bot/bot_engine.h"
#include "runner/command_outcome.h"
#include "runner/dispatch/command_dispatcher.h"
#include "runner/spot/spot_tracker.h"
#include "runner/trade/trade_desk.h"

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

    // ---- commands (the dispatcher's) ----
    // ParsedCommand is a JSON object; handlers of TRADE_OPEN* and TRADE_CLOSE get the raw payload.
    bool process_command(const Json& command);

    // ---- the exchange adapter (exchange/bybit_bridge.h) ----
    // The adapter the service trades through, on the service's clock; the programs call its
    // init() once at start, so that DEMO_MODE is read then and fixed.
    exchange::BybitAdapter& exchange_adapter() { return _exchange; }

    // ---- strategy evaluation (the bot engine's, bot/bot_engine.h) ----
    // Under the service's names for the benchmarks and tests.
    using BotCandle = runner::BotCandle;
    using BotSeries = runner::BotSeries;
    using BotEvaluation = runner::BotEvaluation;
    static Json _extract_effective_strategy_config(const Json& config) {
        return BotEngine::extract_effective_strategy_config(config);
    }
    static BotSeries _bot_series_from_kline_answer(const Json& answer) {
        return BotEngine::bot_series_from_kline_answer(answer);
    }
    static BotEvaluation _evaluate_bot_series(const Json& config, const BotSeries& series) {
        return BotEngine::evaluate_bot_series(config, series);
    }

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

    // The components' event calls, through the link.
    WriteEvent _event_writes();
    PostEvent _event_posts();

    // ---- commands (dispatch/command_dispatcher.h) ----
    // What the dispatcher is given: the handlers below and the backend calls.
    CommandDispatcherContext _command_dispatcher_context();

    // ---- the trade desk (trade/trade_desk.h) and the spot tracker ----
    // The adapter is always there (runner_service.cpp); the desk and the tracker ask.
    bool _bybit_bridge_available() const;
    // What the spot tracker and the trade desk are given: the clock, the adapter and the
    // service's answers.
    SpotTrackerContext _spot_tracker_context();
    TradeDeskContext _trade_desk_context();

    // ---- strategy bot (bot/bot_engine.h) ----
    // What the bot engine is given: the clock, the adapter, the spot tracker and the service's answers.
    BotEngineContext _bot_engine_context();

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
    std::optional<bool> _exchange_config_prev;
    // Poll thread only: the exchange key, secret and base address the last reload left in place.
    std::optional<std::vector<std::optional<std::string>>> _exchange_session_settings;
    bool _bybit_missing_logged = false;

    // The components; built over the fields above, so they stay last (the bot and the desk over
    // the spot tracker, the dispatcher over the desk and the bot).
    BackendLink _backend;
    SpotTracker _spot_tracker;
    BotEngine _bot_engine;
    TradeDesk _trade_desk;
    CommandDispatcher _dispatcher;
};

}  // namespace zerva::runner
