// The service's lifecycle, its status view and the poll loop that drives everything.

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "platform/thread_name.h"
#include "runner/backend/data_store.h"
#include "runner/runner_service.h"

namespace zerva::runner {

// Runs a background thread that polls for commands, and starts, stops and reports on it. start()
// creates the thread with a fresh PollThreadState owned jointly by service and thread; _poll_loop
// then opens a session and repeats _poll_once until _stop_event is set or the state is flagged
// abandoned. stop() waits for a bounded time, and a thread still busy is left to the next start()
// or the destructor. _lifecycle_mutex keeps start, stop and destruction apart, _thread_mutex
// guards the thread handle and its state, and _fields_mutex guards the last error and the
// heartbeat and command times.
struct RunnerService::PollThreadState {
    common::StopEvent ended;  // set as the thread's very last act
    // Set by a destructor that could not wait for the thread: from then on the thread leaves
    // the service object alone.
    std::atomic<bool> abandoned{false};
};

namespace {

// Together with the next wait, destroying a running service can take about 10 seconds when a pass
// is stuck.
constexpr double STOP_WAIT_SECONDS = 5.0;
constexpr int DESTROY_WAIT_SECONDS = 5;  // real time, on top of stop()'s wait
constexpr double RELOAD_INTERVAL = 30.0;
// Compared once per pass, so the real gap is rounded up to the next pass: with passes 5 seconds
// apart, a beat goes out after 15 seconds, not 12.
constexpr double HEARTBEAT_INTERVAL = 12.0;
constexpr double FAILURE_PAUSE_SECONDS = 5.0;
constexpr const char* DEFAULT_BACKEND_URL = "http://127.0.0.1:8000";

}  // namespace

// Returns a shared copy, so the state stays valid for the caller even if start() installs a new
// one meanwhile.
std::shared_ptr<RunnerService::PollThreadState> RunnerService::_current_poll_state() const {
    std::lock_guard lock(_thread_mutex);
    return _poll_state;
}

bool RunnerService::_poll_thread_ended() const {
    const auto state = _current_poll_state();
    // No state means no thread was ever started, which counts as ended.
    return !state || state->ended.is_set();
}

void RunnerService::_set_last_error(std::optional<std::string> error) {
    std::lock_guard lock(_fields_mutex);
    _last_error = std::move(error);
}

RunnerService::~RunnerService() {
    if (_running) {
        // stop() takes _lifecycle_mutex itself, so it has to run before the lock below.
        stop();
    }
    _stop_event.set();
    std::lock_guard life(_lifecycle_mutex);
    std::shared_ptr<PollThreadState> state;
    bool on_poll_thread = false;
    {
        std::lock_guard lock(_thread_mutex);
        // Nothing is left to collect when the thread never started or stop() has already joined
        // it.
        if (!_thread || !_thread->joinable()) {
            return;
        }
        state = _poll_state;
        // Recorded because a thread can neither wait for its own end nor join itself; in that case
        // it is detached below.
        on_poll_thread = _thread->get_id() == std::this_thread::get_id();
    }
    // Never destroy a joinable thread. A pass still blocked in a call after this bounded wait
    // happens only when the process is ending: the thread is let go and, flagged abandoned,
    // leaves the object alone from its next step on.
    const bool ended = !on_poll_thread && state &&
                       state->ended.wait_until(std::chrono::steady_clock::now() +
                                               std::chrono::seconds(DESTROY_WAIT_SECONDS));
    // _thread_mutex was released during the wait because the poll thread takes it in
    // _current_poll_state, and holding it could keep that thread from ending.
    std::lock_guard lock(_thread_mutex);
    if (ended) {
        _thread->join();
    } else {
        if (state) {
            state->abandoned = true;
        }
        _thread->detach();
    }
}

bool RunnerService::start() {
    std::lock_guard life(_lifecycle_mutex);
    if (_running) {
        common::service_logger()->warn("Runner service già in esecuzione");
        return false;
    }
    // A poll thread that stop() left finishing its pass is waited for here, so two loops never
    // run at once; it sees the stop event, which is cleared only after it has ended.
    std::unique_ptr<std::thread> previous;
    {
        std::lock_guard lock(_thread_mutex);
        // The handle is moved out so that the join below runs without _thread_mutex, which the old
        // thread may still need.
        previous = std::move(_thread);
    }
    if (previous && previous->joinable()) {
        if (previous->get_id() == std::this_thread::get_id()) {
            previous->detach();
        } else {
            previous->join();
        }
    }

    // Set only after the old thread has ended, since a failed start-up in that thread clears
    // _running and would undo this.
    _running = true;
    _stop_event.clear();
    auto state = std::make_shared<PollThreadState>();
    {
        std::lock_guard lock(_thread_mutex);
        // Installed under the same lock that covers the thread's creation, so the new thread's
        // first _current_poll_state() waits for the lock and finds its own state.
        _poll_state = state;
        _thread = std::make_unique<std::thread>([this, state] {
            platform::set_current_thread_name("RunnerService");
            try {
                _poll_loop();
            } catch (...) {
                // _poll_loop keeps its failures; nothing may escape a thread.
            }
            // Uses the captured state and not the service, which may already be gone if the thread
            // was abandoned.
            state->ended.set();
        });
    }
    common::service_logger()->info("Runner service avviato");
    return true;
}

bool RunnerService::stop() {
    std::lock_guard life(_lifecycle_mutex);
    // The exchange lets one caller do the stopping; a second call, or one after a failed start-up,
    // returns false.
    if (!_running.exchange(false)) {
        return false;
    }
    _stop_event.set();
    std::shared_ptr<PollThreadState> state;
    bool on_poll_thread = false;
    {
        std::lock_guard lock(_thread_mutex);
        state = _poll_state;
        on_poll_thread = _thread && _thread->get_id() == std::this_thread::get_id();
    }
    // A call from the poll thread itself skips the wait, which could only run out its full time.
    if (state && !on_poll_thread && !state->ended.is_set()) {
        _clock->wait(state->ended, STOP_WAIT_SECONDS);
    }
    // If the thread has not ended by now, it stays joinable and stop() still returns true; the
    // next start() or the destructor collects it.
    if (state && state->ended.is_set() && !on_poll_thread) {
        std::lock_guard lock(_thread_mutex);
        if (_thread && _thread->joinable()) {
            _thread->join();  // it has finished; the join only collects it
        }
    }
    common::service_logger()->info("Runner service fermato");
    return true;
}

bool RunnerService::is_running() const {
    if (!_running) {
        return false;
    }
    std::lock_guard lock(_thread_mutex);
    // The flag alone is not enough: an exception that is not a std::exception ends the thread
    // without clearing _running, but the ended event is still set.
    return _thread && _poll_state && !_poll_state->ended.is_set();
}

std::optional<double> RunnerService::get_last_heartbeat() const {
    std::lock_guard lock(_fields_mutex);
    return _last_heartbeat;
}

std::optional<std::string> RunnerService::get_last_error() const {
    std::lock_guard lock(_fields_mutex);
    return _last_error;
}

std::optional<double> RunnerService::get_last_command_time() const {
    std::lock_guard lock(_fields_mutex);
    return _last_command_time;
}

// Each getter takes its lock separately, so the values may come from slightly different moments.
// The config part tells only whether a setting is filled, not its value.
Json RunnerService::get_status() {
    auto& settings = common::settings();
    auto optional_json = [](const auto& value) { return value ? Json(*value) : Json(); };
    Json status = Json::object();
    status["running"] = is_running();
    status["device_id"] = optional_json(get_device_id());
    status["last_heartbeat"] = optional_json(get_last_heartbeat());
    status["last_error"] = optional_json(get_last_error());
    status["last_command_time"] = optional_json(get_last_command_time());
    const bool key = !settings.get_trimmed("BYBIT_API_KEY").empty();
    const bool secret = !settings.get_trimmed("BYBIT_API_SECRET").empty();
    Json config = Json::object();
    config["supabase_url"] = !settings.get_trimmed("SUPABASE_URL").empty();
    config["supabase_anon_key"] = !settings.get_trimmed("SUPABASE_ANON_KEY").empty();
    config["runner_token"] = resolve_runner_token().has_value();
    config["bybit_api_key"] = key;
    config["bybit_api_secret"] = secret;
    status["config"] = config;
    // Needs both: a key with a blank secret reports false.
    status["exchange_configured"] = key && secret;
    return status;
}

std::optional<RunnerService::PollSession> RunnerService::_begin_poll_session() {
    PollSession session;
    try {
        common::service_logger()->info("Runner service avviato");
        _set_last_error(std::nullopt);

        _remove_stale_temp_files();
        const bool loaded = _load_env();
        if (!loaded) {
            common::service_logger()->warn(
                "Caricamento .env incompleto; si usano solo variabili di processo se presenti");
        }
        _reload_env_from_disk();
        _log_bybit_keys_missing_once();
        _log_supabase_env_diagnostics(loaded);
        _warn_env_demo_mode_not_applied();

        const std::string device_id = _derive_device_id();
        common::service_logger()->info("[INIT] device_id={}", device_id);
        common::service_logger()->info("Using device_id={} (source={})", device_id,
                                       _device_id_source(device_id));

        session.runner_id = _get_or_create_runner_id();
        session.backend_url =
            common::trim(common::settings().get("RUNNER_BACKEND_URL").value_or(DEFAULT_BACKEND_URL));
        _backend.set_backend_url(session.backend_url);
        _log_poll_config_start(session, device_id);
        _connect_data_store();

        // A spot track of the last run is protected again before anything else can happen.
        _spot_tracker.restore_spot_tpsl_track();

        session.last_heartbeat_attempt = session.last_reload = _clock->monotonic_now();
        common::service_logger()->info("[CMD_POLL] started");
        return session;
    } catch (const std::exception& e) {
        // Mended: the flag is cleared so that a later start() can try again.
        common::log_exception(common::service_logger(),
                              fmt::format("[POLL_LOOP] Avvio del servizio fallito: {}", e.what()));
        _running = false;
        return std::nullopt;
    }
}

// Logs only a prefix of the token and of the address, enough to tell configurations apart without
// writing the whole token.
void RunnerService::_log_poll_config_start(const PollSession& session, const std::string& device_id) {
    const auto token = resolve_runner_token();
    const std::string supabase_url = common::settings().get_trimmed("SUPABASE_URL");
    common::service_logger()->info(
        "[POLL_LOOP] CONFIG START - RUNNER_BACKEND_URL={} DEVICE_ID={} RUNNER_TOKEN prefix={} "
        "SUPABASE_URL={}... runner_id={}",
        session.backend_url, device_id, token ? common::utf8_prefix(*token, 6) : std::string("MISSING"),
        supabase_url.empty() ? std::string("MISSING") : common::utf8_prefix(supabase_url, 50),
        session.runner_id);
}

void RunnerService::_connect_data_store() {
    auto client = _backend.create_supabase_client();
    const bool have_client = client != nullptr;
    _backend.replace_client(std::move(client));
    common::service_logger()->info("[RUNNER][SUPABASE_DIAG] supabase_client_initialized={}",
                                   common::text_bool(have_client));
    if (have_client) {
        _backend.update_runner_token_device_id();
    }
}

void RunnerService::_poll_once(PollSession& session) {
    const double now = _clock->monotonic_now();
    if (now - session.last_reload >= RELOAD_INTERVAL) {
        _reload_env_from_disk();
        session.last_reload = now;
    }
    _bot_engine.run_periodic_bot_jobs(now);
    if (now - session.last_heartbeat_attempt >= HEARTBEAT_INTERVAL) {
        _send_poll_heartbeat(session);
        session.last_heartbeat_attempt = now;
        _backend.update_runner_token_device_id();
    }
    if (!_backend.next_command_due(now)) {
        return;
    }
    if (const auto command = _backend.get_pending_command()) {
        _take_pending_command(*command);
    }
}

void RunnerService::_send_poll_heartbeat(const PollSession& session) {
    std::string device_id = _device_id_now();
    if (common::trim(device_id).empty()) {
        common::service_logger()->warn(
            "[POLL_LOOP] device_id mancante prima di heartbeat, re-inizializzazione...");
        device_id = _derive_device_id();
    }
    if (common::trim(device_id).empty()) {
        common::service_logger()->error(
            "[POLL_LOOP] device_id ancora mancante dopo re-inizializzazione, skip heartbeat");
    } else if (_backend.send_heartbeat(session.backend_url, session.runner_id, device_id)) {
        std::lock_guard lock(_fields_mutex);
        _last_heartbeat = _clock->wall_seconds();
        _last_error.reset();
    }
}

void RunnerService::_take_pending_command(const Json& command) {
    // The token the command was fetched with serves its events and acknowledgements.
    const BackendLink::CommandScope scope(_backend);
    const std::optional<std::string> command_id = command_id_of(command);
    if (command_id && _dispatcher.answer_redelivered_command(*command_id)) {
        return;
    }
    common::service_logger()->info("[POLL] Processing command: command_id={}", command_id.value_or("None"));
    if (command_id) {
        if (_backend.mark_command_consumed(*command_id)) {
            common::service_logger()->info("[CMD_ACK] command consumed id={}", *command_id);
        } else {
            common::service_logger()->error(
                "[POLL] Failed to mark command as consumed, marking as failed: command_id={}", *command_id);
            _backend.mark_command_failed(*command_id, std::string("Failed to update status to consumed"));
        }
        _backend.post_event(
            "COMMAND_CONSUMED", command_id,
            Json{{"device_id", _device_id_now()}, {"debug", "Command picked up from pending queue"}});
    }
    const bool ok = process_command(command);
    std::lock_guard lock(_fields_mutex);
    _last_command_time = _clock->wall_seconds();
    if (ok) {
        _last_error.reset();
    }
}

void RunnerService::_poll_loop() {
    // Null when called outside a thread started by start().
    const std::shared_ptr<PollThreadState> state = _current_poll_state();
    const auto abandoned = [&state] { return state && state->abandoned.load(); };

    if (abandoned()) {
        return;
    }
    std::optional<PollSession> session = _begin_poll_session();
    if (!session) {
        return;
    }
    while (!abandoned() && !_stop_event.is_set()) {
        try {
            _poll_once(*session);
        } catch (const std::exception& e) {
            common::log_exception(common::service_logger(),
                                  fmt::format("Errore nel loop di polling: {}", e.what()));
            _set_last_error(std::string("Errore polling: ") + e.what());
            _clock->sleep(FAILURE_PAUSE_SECONDS);
        }
        if (abandoned()) {
            return;
        }
        _clock->wait(_stop_event, _poll_interval);
    }
    if (abandoned()) {
        return;
    }
    common::service_logger()->info("Runner service fermato");
    _backend.flush_events();
    _backend.replace_client(nullptr);
}

}  // namespace zerva::runner
