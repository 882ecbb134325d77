// The runner's conversation with the Zerva backend: registration, next command, acknowledgements,
// events and heartbeat.

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/console_line.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "common/secrets.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "net/http_session.h"
#include "runner/backend/backend_link.h"

namespace zerva::runner {

// Sessions to the backend, one per caller at a time: the poll thread and the start-up or tray
// calls never wait for each other's request. A session goes back to the idle list after its
// request, so its connection is kept alive for the next caller.
struct BackendLink::BackendChannel {
    static constexpr std::size_t MAX_IDLE = 4;
    std::mutex mutex;
    std::vector<std::unique_ptr<net::HttpSession>> idle;  // under mutex

    std::unique_ptr<net::HttpSession> take() {
        std::lock_guard lock(mutex);
        if (idle.empty()) {
            return std::make_unique<net::HttpSession>();
        }
        auto session = std::move(idle.back());
        idle.pop_back();
        return session;
    }
    void give_back(std::unique_ptr<net::HttpSession> session) {
        std::lock_guard lock(mutex);
        if (idle.size() < MAX_IDLE) {
            idle.push_back(std::move(session));
        }
    }
};

namespace {

constexpr const char* DEFAULT_BACKEND_URL = "http://127.0.0.1:8000";
constexpr double REQUEST_TIMEOUT = 10.0;
constexpr double HEARTBEAT_TIMEOUT = 5.0;
constexpr std::size_t BODY_LOG_CHARS = 300;
constexpr std::size_t HEARTBEAT_BODY_LOG_CHARS = 200;
constexpr int NEXT_COMMAND_MAX_RETRIES = 5;
constexpr double RETRY_BASE_DELAY = 1.5;
constexpr double RETRY_MAX_DELAY = 10.0;
// The longest pause a backend's Retry-After can impose on the command poll.
constexpr double MAX_RETRY_AFTER_SECONDS = 60.0;
// Commands and acknowledgements are small; a larger reply is refused rather than held in memory.
constexpr std::size_t BACKEND_MAX_BODY = 2U * 1024U * 1024U;

// Diagnostic lines that go to standard output instead of the log.
std::string strip_base(const std::string& raw) {
    std::string base = common::trim(raw);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

// Bodies are quoted in log lines and errors: a token or key echoed in one is cut out first.
std::string cut(const std::string& text, std::size_t chars = BODY_LOG_CHARS) {
    return common::redacted_prefix(text, chars);
}

std::string token_prefix(const std::string& token) {
    return common::utf8_prefix(token, 6);
}

std::string text_of(const std::optional<std::string>& value) {
    return value ? *value : common::text_none();
}

// The reply body as an object; an empty, unparsable or non-object body counts as an empty object.
Json body_object(const std::string& body) {
    Json parsed = common::parse_json_or_discarded(body);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return Json::object();
    }
    return parsed;
}

// What goes to the backend never carries a remembered secret: an error text quoting an exchange
// answer or a store reply may hold one. Payloads come from bounded-depth JSON.
void redact_strings(Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        std::string clean = common::redact_secrets(text);
        if (clean != text) {
            value = std::move(clean);
        }
    } else if (value.is_structured()) {
        for (auto& item : value) {
            redact_strings(item);
        }
    }
}

std::string dump_body(const Json& body) {
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An error status logged with its trace, as the raised HTTP error it is for the backend's client.
void log_http_error(const std::string& message, const net::HttpResponse& resp) {
    common::log_exception(
        common::service_logger(), message,
        std::make_exception_ptr(net::HttpStatusError(resp.status, resp.reason, cut(resp.body))));
}

}  // namespace

namespace {

void log_next_command_request(int attempt, const std::string& device_id, const std::string& url) {
    if (attempt == 0) {
        common::service_logger()->info("[POLL] requesting next-command device_id={} url={}", device_id, url);
    } else {
        common::service_logger()->info("[POLL] retry {}/{} requesting next-command device_id={} url={}",
                                       attempt, NEXT_COMMAND_MAX_RETRIES - 1, device_id, url);
    }
}

// A next-command reply below 400: the command object, or nothing (no command, or logged as bad).
std::optional<Json> read_next_command_reply(const net::HttpResponse& resp, const std::string& url) {
    common::service_logger()->info("[POLL] _get_pending_command status_code={} URL={}", resp.status, url);
    if (resp.status == 204) {
        common::service_logger()->info("[POLL] _get_pending_command NO COMMAND (204) URL={}", url);
        return std::nullopt;
    }
    if (resp.status != 200) {
        common::service_logger()->error("[POLL] _get_pending_command FAILED HTTP {} URL={} body={}",
                                        resp.status, url, cut(resp.body));
        return std::nullopt;
    }
    Json command;
    if (!resp.body.empty()) {
        try {
            command = common::parse_json(resp.body);
        } catch (const Json::exception& e) {
            common::service_logger()->error("[POLL] _get_pending_command invalid JSON URL={} error={}", url,
                                            e.what());
            return std::nullopt;
        }
    }
    if (!command.is_object()) {
        common::service_logger()->error("[POLL] _get_pending_command response non è un oggetto JSON URL={}",
                                        url);
        return std::nullopt;
    }
    const std::string command_id = common::text_str(command.value("id", Json()));
    common::service_logger()->info("[POLL] _get_pending_command FOUND command_id={} URL={}", command_id, url);
    common::service_logger()->info("[CMD_POLL] command found id={}", command_id);
    return command;
}

// A 401 reply whose detail names an expired token; an unreadable detail is logged and is not.
bool is_expired_token_reply(const net::HttpResponse& resp) {
    if (resp.status != 401) {
        return false;
    }
    try {
        const Json error = common::parse_json(resp.body);
        if (!error.is_object()) {
            throw std::runtime_error("error body is not a JSON object");
        }
        const Json detail = error.value("detail", Json(""));
        if (!detail.is_string()) {
            throw std::runtime_error("detail is not a string");
        }
        return detail.get<std::string>().find("Expired runner token") != std::string::npos;
    } catch (const std::exception& e) {
        common::service_logger()->warn("[POLL] Could not parse error detail: {}", e.what());
        return false;
    }
}

}  // namespace

std::shared_ptr<BackendLink::BackendChannel> BackendLink::_backend_channel() {
    std::lock_guard lock(_mutex);
    if (!_channel) {
        _channel = std::make_shared<BackendChannel>();
    }
    return _channel;
}

void BackendLink::_drop_backend_channel() {
    std::shared_ptr<BackendChannel> old;
    {
        std::lock_guard lock(_mutex);
        old = std::move(_channel);
    }
}

net::HttpResponse BackendLink::_post_json(const std::string& url, const Json& body,
                                          const std::optional<std::string>& token, double timeout,
                                          net::HttpSession* session) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", "application/json");
    if (token) {
        req.headers.emplace_back("x-runner-token", *token);
    }
    req.body = dump_body(body);
    req.timeout_seconds = timeout;
    // The token travels in a header: a redirect to another host would hand it over, so a 3xx is
    // a reply like any other status other than 200, a failed call.
    req.follow_redirects = false;
    req.max_body_bytes = BACKEND_MAX_BODY;
    if (session != nullptr) {
        return session->request(req);
    }
    const auto channel = _backend_channel();
    auto taken = channel->take();
    auto resp = taken->request(req);
    channel->give_back(std::move(taken));
    return resp;
}

void BackendLink::set_backend_url(std::optional<std::string> url) {
    std::lock_guard lock(_mutex);
    _backend_url = std::move(url);
}

std::string BackendLink::_backend_base() const {
    std::optional<std::string> fixed;
    {
        std::lock_guard lock(_mutex);
        fixed = _backend_url;
    }
    if (fixed && !fixed->empty()) {
        return strip_base(*fixed);
    }
    return strip_base(common::settings().get("RUNNER_BACKEND_URL").value_or(DEFAULT_BACKEND_URL));
}

namespace {

// How a failure line is written: with the error's trace, as the backend's client raises them, or
// as a plain error line.
enum class FailureLog { trace, plain };

}  // namespace

// Every call to the backend has one shape: the post, the reply given to the caller's handler,
// and a reply it leaves, an unreachable backend or any other error logged as the call's own
// lines say, the last error set from them.
struct BackendLink::BackendRequest {
    std::string url;
    Json body;
    std::optional<std::string> token;
    double timeout = REQUEST_TIMEOUT;
    net::HttpSession* session = nullptr;  // null: one of the channel's
};

struct BackendLink::CallFailures {
    using Log = FailureLog;
    std::function<std::string(const net::HttpResponse&)> status;  // a reply the handler left
    Log status_log = Log::trace;
    std::function<std::string(const std::string& reason)> unreachable;
    Log unreachable_log = Log::trace;
    std::function<std::string(const std::string& what)> error;
    Log error_log = Log::trace;
    // The last error's start ("Errore ACK consumed: "); empty leaves the last error alone.
    std::string last_error{};
    // After a left reply has been logged (the 429 hold).
    std::function<void(const net::HttpResponse&)> after_status{};
};

namespace {

void log_failure(FailureLog how, const std::string& message, const net::HttpResponse* resp) {
    if (how == FailureLog::plain) {
        common::service_logger()->error("{}", message);
    } else if (resp != nullptr) {
        log_http_error(message, *resp);
    } else {
        common::log_exception(common::service_logger(), message);
    }
}

}  // namespace

template <class T>
T BackendLink::_call(const BackendRequest& request, const CallFailures& failures, T failed,
                     const std::function<std::optional<T>(const net::HttpResponse&)>& on_reply) {
    const auto set_last_error = [&](const std::string& text) {
        if (!failures.last_error.empty()) {
            _ctx.set_last_error(failures.last_error + text);
        }
    };
    try {
        const auto resp =
            _post_json(request.url, request.body, request.token, request.timeout, request.session);
        if (auto claimed = on_reply(resp)) {
            return std::move(*claimed);
        }
        log_failure(failures.status_log, failures.status(resp), &resp);
        set_last_error("HTTP " + std::to_string(resp.status));
        if (failures.after_status) {
            failures.after_status(resp);
        }
        return failed;
    } catch (const net::ConnectionError& e) {
        log_failure(failures.unreachable_log, failures.unreachable(e.reason()), nullptr);
        set_last_error(e.what());
        return failed;
    } catch (const std::exception& e) {
        log_failure(failures.error_log, failures.error(e.what()), nullptr);
        set_last_error(e.what());
        return failed;
    }
}

bool BackendLink::_retry_after_token_refresh(int attempt) {
    constexpr int last_attempt = NEXT_COMMAND_MAX_RETRIES - 1;
    common::service_logger()->warn("TOKEN_EXPIRED: refreshing token");
    const bool refreshed = refresh_runner_token();
    const double delay = std::min(RETRY_BASE_DELAY * std::pow(2.0, attempt), RETRY_MAX_DELAY);
    if (refreshed) {
        common::service_logger()->info("[POLL] Token refreshed, retrying after {:.1f}s (attempt {}/{})",
                                       delay, attempt + 1, NEXT_COMMAND_MAX_RETRIES);
        if (attempt < last_attempt) {
            _ctx.clock->sleep(delay);
            return true;
        }
        common::service_logger()->error("[POLL] Max retries reached after token refresh");
        return false;
    }
    common::service_logger()->error("[POLL] Token refresh failed");
    if (attempt < last_attempt) {
        common::service_logger()->info("[POLL] Retrying after {:.1f}s (attempt {}/{})", delay, attempt + 1,
                                       NEXT_COMMAND_MAX_RETRIES);
        _ctx.clock->sleep(delay);
        return true;
    }
    return false;
}

// A backend that answers 429 is asked again no sooner than its Retry-After says (at most a
// minute); the rest of the pass (heartbeat, bot jobs) keeps its own pace.
void BackendLink::_hold_next_command(const net::HttpResponse& resp) {
    if (resp.status != 429) {
        return;
    }
    const auto wait = net::retry_after_seconds(resp, _ctx.clock->wall_now());
    if (!wait) {
        return;
    }
    const double pause = std::min(*wait, MAX_RETRY_AFTER_SECONDS);
    _next_command_not_before = _ctx.clock->monotonic_now() + pause;
    common::service_logger()->warn("[POLL] next-command 429: Retry-After {:.1f}s, next request after it",
                                   pause);
}

bool BackendLink::next_command_due(double now) const {
    return !_next_command_not_before || now >= *_next_command_not_before;
}

std::optional<Json> BackendLink::get_pending_command() {
    flush_events();
    std::string device_id = _ctx.device_id_now();
    if (common::trim(device_id).empty()) {
        common::service_logger()->warn(
            "[POLL] _get_pending_command: device_id mancante o vuoto, re-inizializzazione...");
        device_id = _ctx.derive_device_id();
        if (common::trim(device_id).empty()) {
            common::service_logger()->error(
                "[POLL] _get_pending_command: Impossibile ottenere device_id valido");
            return std::nullopt;
        }
    }
    const std::string url = _backend_base() + "/api/runner/next-command";
    const auto token = resolve_runner_token();
    if (!token) {
        common::console_line("[RUNNER ERROR] runner_token NON trovato → eventi NON inviati");
        if (++_missing_token_count >= 3) {
            common::console_line("[CRITICAL] runner_token mancante da più tentativi consecutivi");
        }
        return std::nullopt;
    }
    Json body = Json::object();
    body["device_id"] = device_id;
    const CallFailures failures{
        .status =
            [&](const net::HttpResponse& resp) {
                return fmt::format("[POLL] _get_pending_command HTTPError URL={} status={} body={}", url,
                                   resp.status, cut(resp.body));
            },
        .unreachable =
            [&](const std::string& reason) {
                return fmt::format("[POLL] _get_pending_command URLError URL={} reason={}", url, reason);
            },
        .error =
            [&](const std::string& what) {
                return fmt::format("[POLL] _get_pending_command Exception URL={} error={}", url, what);
            },
        .last_error = "Errore next-command: ",
        .after_status = [this](const net::HttpResponse& resp) { _hold_next_command(resp); },
    };
    // A retry after an expired token, else the command (or none).
    struct Attempt {
        bool retry = false;
        std::optional<Json> command;
    };
    for (int attempt = 0; attempt < NEXT_COMMAND_MAX_RETRIES; ++attempt) {
        log_next_command_request(attempt, device_id, url);
        const Attempt outcome =
            _call<Attempt>({url, body, token}, failures, Attempt{},
                           [&](const net::HttpResponse& resp) -> std::optional<Attempt> {
                               if (resp.status < 400) {
                                   return Attempt{false, read_next_command_reply(resp, url)};
                               }
                               if (is_expired_token_reply(resp)) {
                                   return Attempt{_retry_after_token_refresh(attempt), std::nullopt};
                               }
                               return std::nullopt;
                           });
        if (!outcome.retry) {
            if (outcome.command) {
                std::lock_guard lock(_mutex);
                _fetched_token = token;
            }
            return outcome.command;
        }
    }
    return std::nullopt;
}

bool BackendLink::refresh_runner_token() {
    const std::string url = _backend_base() + "/api/runner/register";
    const std::string runner_id = _ctx.runner_id();
    std::string device_id = _ctx.device_id_now();
    if (common::trim(device_id).empty()) {
        common::service_logger()->warn("[REFRESH_TOKEN] device_id mancante, re-inizializzazione...");
        device_id = _ctx.derive_device_id();
        if (common::trim(device_id).empty()) {
            common::service_logger()->error("[REFRESH_TOKEN] Impossibile ottenere device_id valido");
            return false;
        }
    }
    common::service_logger()->info("[REFRESH_TOKEN] calling /api/runner/register runner_id={} device_id={}",
                                   runner_id, device_id);
    Json body = Json::object();
    body["runner_id"] = runner_id;
    body["device_id"] = device_id;
    const CallFailures failures{
        .status =
            [](const net::HttpResponse& resp) {
                return fmt::format("[REFRESH_TOKEN] HTTPError status={} body={}", resp.status,
                                   cut(resp.body));
            },
        .unreachable = [](const std::string& reason) { return "[REFRESH_TOKEN] URLError reason=" + reason; },
        .unreachable_log = FailureLog::plain,
        .error = [](const std::string& what) { return "[REFRESH_TOKEN] Exception: " + what; },
        .error_log = FailureLog::plain,
    };
    return _call<bool>({url, body, std::nullopt}, failures, false,
                       [&](const net::HttpResponse& resp) -> std::optional<bool> {
                           if (resp.status == 200) {
                               return _read_registration_reply(resp, runner_id);
                           }
                           if (resp.status < 400) {
                               common::service_logger()->error("[REFRESH_TOKEN] Failed HTTP {} body={}",
                                                               resp.status, cut(resp.body));
                               return false;
                           }
                           return std::nullopt;
                       });
}

bool BackendLink::_read_registration_reply(const net::HttpResponse& resp, const std::string& runner_id) {
    Json reply;
    if (!resp.body.empty()) {
        try {
            reply = common::parse_json(resp.body);
        } catch (const Json::exception& e) {
            common::service_logger()->error("[REFRESH_TOKEN] Invalid JSON response: {}", e.what());
            return false;
        }
    }
    common::service_logger()->info("[REFRESH_TOKEN] Token refresh successful runner_id={}", runner_id);
    _keep_pairing_code(reply);
    return true;
}

bool BackendLink::mark_command_consumed(const std::string& command_id) {
    flush_events();
    const std::string url = _backend_base() + "/api/runner/ack";
    const auto token = _call_token();
    if (!token) {
        return false;
    }
    common::service_logger()->info(
        "[ACK] _mark_command_consumed CALLING URL={} command_id={} token_prefix={}", url, command_id,
        token_prefix(*token));
    Json body = Json::object();
    body["command_id"] = command_id;
    body["status"] = "consumed";
    const CallFailures failures{
        .status =
            [&](const net::HttpResponse& resp) {
                return fmt::format(
                    "[ACK] _mark_command_consumed HTTPError URL={} status={} command_id={} body={}", url,
                    resp.status, command_id, cut(resp.body));
            },
        .unreachable =
            [&](const std::string& reason) {
                return fmt::format("[ACK] _mark_command_consumed URLError URL={} command_id={} reason={}",
                                   url, command_id, reason);
            },
        .error =
            [&](const std::string& what) {
                return fmt::format("[ACK] _mark_command_consumed Exception URL={} command_id={} error={}",
                                   url, command_id, what);
            },
        .last_error = "Errore ACK consumed: ",
    };
    return _call<bool>(
        {url, body, token}, failures, false, [&](const net::HttpResponse& resp) -> std::optional<bool> {
            if (resp.status >= 400) {
                return std::nullopt;
            }
            common::service_logger()->info(
                "[ACK] _mark_command_consumed status_code={} URL={} command_id={} response_body={}",
                resp.status, url, command_id, cut(resp.body));
            if (resp.status != 200) {
                common::service_logger()->error(
                    "[ACK] _mark_command_consumed FAILED HTTP {} URL={} command_id={} body={}", resp.status,
                    url, command_id, cut(resp.body));
                return false;
            }
            const bool ok = common::truthy(common::field(body_object(resp.body), "ok"));
            if (!ok) {
                common::service_logger()->warn(
                    "[ACK] _mark_command_consumed response ok=False URL={} command_id={} response={}", url,
                    command_id, cut(resp.body));
            }
            return ok;
        });
}

bool BackendLink::mark_command_failed(const std::string& command_id,
                                      const std::optional<std::string>& error_message) {
    flush_events();
    const std::string url = _backend_base() + "/api/runner/ack";
    const auto token = _call_token();
    if (!token) {
        return false;
    }
    Json body = Json::object();
    body["command_id"] = command_id;
    body["status"] = "failed";
    if (error_message && !error_message->empty()) {
        body["error_message"] = common::redact_secrets(*error_message);
    }
    const CallFailures failures{
        .status =
            [](const net::HttpResponse& resp) {
                return fmt::format("[ACK] HTTPError status={} body={}", resp.status, cut(resp.body));
            },
        .status_log = FailureLog::plain,
        .unreachable = [](const std::string& reason) { return "[ACK] URLError: " + reason; },
        .unreachable_log = FailureLog::plain,
        .error = [](const std::string& what) { return "[ACK] Exception: " + what; },
        .last_error = "Errore ACK failed: ",
    };
    return _call<bool>(
        {url, body, token}, failures, false, [&](const net::HttpResponse& resp) -> std::optional<bool> {
            if (resp.status >= 400) {
                return std::nullopt;
            }
            common::service_logger()->info("[ACK] status_code={} command_id={} status=failed", resp.status,
                                           command_id);
            if (resp.status != 200) {
                common::service_logger()->error("[ACK] failed HTTP {} body={}", resp.status, cut(resp.body));
                return false;
            }
            return common::truthy(common::field(body_object(resp.body), "ok"));
        });
}

std::optional<std::string> BackendLink::_call_token() {
    {
        std::lock_guard lock(_mutex);
        if (_command_token) {
            return _command_token;
        }
    }
    return resolve_runner_token();
}

std::unique_ptr<BackendLink::QueuedEvent> BackendLink::_event_for(
    const std::string& type, const std::optional<std::string>& command_id,
    const std::optional<Json>& payload) {
    const std::string device_id = _ctx.device_id_now();
    if (device_id.empty()) {
        common::service_logger()->error("[RUNNER] _write_event fallito: device_id mancante event_type={}",
                                        type);
        return nullptr;
    }
    auto event = std::make_unique<QueuedEvent>();
    event->type = type;
    event->command_id = command_id;
    event->payload = payload;
    event->device_id = device_id;
    event->url = _backend_base() + "/api/runner/event";
    std::lock_guard lock(_mutex);
    event->token = _command_token;
    return event;
}

Json BackendLink::_send_event(const QueuedEvent& event, net::HttpSession& session) {
    const std::string& type = event.type;
    const std::optional<std::string>& command_id = event.command_id;
    const std::optional<Json>& payload = event.payload;
    const std::string& device_id = event.device_id;
    const std::string& url = event.url;
    const auto token = event.token ? event.token : resolve_runner_token();
    if (!token) {
        return nullptr;
    }
    Json body = Json::object();
    body["device_id"] = device_id;
    body["type"] = type;
    if (command_id && !command_id->empty()) {
        body["command_id"] = *command_id;
    }
    if (payload && !payload->is_null()) {
        body["payload"] = *payload;
        redact_strings(body["payload"]);
    }
    const std::string cmd = text_of(command_id);
    common::service_logger()->info(
        "[EVENT] _write_event CALLING URL={} type={} command_id={} device_id={} token_prefix={}", url, type,
        cmd, device_id, token_prefix(*token));
    const CallFailures failures{
        .status =
            [&](const net::HttpResponse& resp) {
                return fmt::format(
                    "[EVENT] _write_event HTTPError URL={} status={} type={} command_id={} body={}", url,
                    resp.status, type, cmd, cut(resp.body));
            },
        .unreachable =
            [&](const std::string& reason) {
                return fmt::format("[EVENT] _write_event URLError URL={} type={} command_id={} reason={}",
                                   url, type, cmd, reason);
            },
        .error =
            [&](const std::string& what) {
                return fmt::format("[EVENT] _write_event Exception URL={} type={} command_id={} error={}",
                                   url, type, cmd, what);
            },
        .last_error = "Errore invio evento: ",
    };
    return _call<Json>(
        {url, body, token, REQUEST_TIMEOUT, &session}, failures, nullptr,
        [&](const net::HttpResponse& resp) -> std::optional<Json> {
            if (resp.status >= 400) {
                return std::nullopt;
            }
            common::service_logger()->info(
                "[EVENT] _write_event status_code={} URL={} type={} command_id={} response_body={}",
                resp.status, url, type, cmd, cut(resp.body));
            if (resp.status != 200) {
                common::service_logger()->error(
                    "[EVENT] _write_event FAILED HTTP {} URL={} type={} command_id={} body={}", resp.status,
                    url, type, cmd, cut(resp.body));
                return Json(nullptr);
            }
            _missing_token_count = 0;
            Json event_id = common::field(body_object(resp.body), "event_id");
            if (common::truthy(event_id)) {
                common::service_logger()->info(
                    "[EVENT] _write_event SUCCESS event_id={} URL={} type={} command_id={}",
                    common::text_str(event_id), url, type, cmd);
            } else {
                common::service_logger()->warn(
                    "[EVENT] _write_event response senza event_id URL={} type={} response={}", url, type,
                    cut(resp.body));
            }
            return event_id;
        });
}

bool BackendLink::send_heartbeat(const std::string& base_url, const std::string& runner_id,
                                 const std::string& device_id) {
    flush_events();
    std::string dev = device_id;
    if (common::trim(dev).empty()) {
        common::service_logger()->error("[HEARTBEAT] device_id mancante o vuoto, re-inizializzazione...");
        dev = _ctx.derive_device_id();
        if (common::trim(dev).empty()) {
            common::service_logger()->error("[HEARTBEAT] Impossibile ottenere device_id valido");
            return false;
        }
    }
    const std::string url = strip_base(base_url) + "/api/runner/heartbeat";
    common::service_logger()->info("[HEARTBEAT] sending device_id={} url={}", dev, url);
    Json body = Json::object();
    body["runner_id"] = runner_id;
    body["device_id"] = dev;
    const CallFailures failures{
        .status =
            [](const net::HttpResponse& resp) {
                const std::string text = cut(resp.body, HEARTBEAT_BODY_LOG_CHARS);
                if (resp.status < 400) {
                    return fmt::format("[HEARTBEAT] failed: HTTP {} - {}", resp.status, text);
                }
                return fmt::format("[HEARTBEAT] failed: HTTP {} {} - {}", resp.status, resp.reason, text);
            },
        .status_log = FailureLog::plain,
        .unreachable = [](const std::string& reason) { return "[HEARTBEAT] failed: " + reason; },
        .unreachable_log = FailureLog::plain,
        .error = [](const std::string& what) { return "[HEARTBEAT] failed: " + what; },
        .error_log = FailureLog::plain,
    };
    return _call<bool>({url, body, std::nullopt, HEARTBEAT_TIMEOUT}, failures, false,
                       [](const net::HttpResponse& resp) -> std::optional<bool> {
                           if (resp.status != 200) {
                               return std::nullopt;
                           }
                           common::service_logger()->info("[HEARTBEAT] ok");
                           return true;
                       });
}

}  // namespace zerva::runner
