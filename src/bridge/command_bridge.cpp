#include "bridge/command_bridge.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bridge/bridge_http.h"
#include "bridge/bridge_socket.h"
#include "bridge/command_queue.h"
#include "bridge/env_file.h"
#include "common/console_line.h"
#include "common/deploy_config.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zerva::bridge {

namespace {

constexpr const char* FIXED_OK = "{\"ok\": true}";
constexpr const char* FIXED_INTERNAL = "{\"ok\": false, \"error\": \"internal\"}";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr const char* MSG_EMPTY_KEYS = "Inserisci API Key e API Secret.";

Json failure(const char* error) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = error;
    return body;
}

// The body goes out through a fixed-length content provider: the library then neither
// compresses it (the page must get these exact bytes) nor adds a second Content-Type.
void set_body(httplib::Response& res, const std::string& bytes, const char* content_type) {
    auto shared = std::make_shared<const std::string>(bytes);
    res.set_content_provider(shared->size(), content_type,
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, length);
                             });
}

// A parse error's own text quotes the bytes read so far, which may be an API secret.
std::string describe_parse_error(const Json::parse_error& e) {
    return "corpo della richiesta non e' JSON valido (byte " + std::to_string(e.byte) + ")";
}

std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "errore sconosciuto";
    }
}

enum class LengthState { missing, ok, unreadable, too_large };

struct ContentLength {
    LengthState state = LengthState::missing;
    std::size_t value = 0;
};

ContentLength check_content_length(const httplib::Request& req) {
    // Chunked framing is not read: the body is what Content-Length announces, and without
    // one it counts as empty.
    if (!req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
        return {};
    }
    if (req.get_header_value_count("Content-Length") > 1) {
        return {LengthState::unreadable};
    }
    const std::string text = common::trim(req.get_header_value("Content-Length"));
    if (text.empty() || text.size() > 19) {
        return {text.empty() ? LengthState::unreadable : LengthState::too_large};
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return {LengthState::unreadable};
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > BRIDGE_MAX_BODY) {
        return {LengthState::too_large};
    }
    return {LengthState::ok, static_cast<std::size_t>(value)};
}

const char* status_error(int status) {
    switch (status) {
        case 400:
            return "bad_request";
        case 404:
            return "not_found";
        case 413:
            return "payload_too_large";
        case 414:
            return "uri_too_long";
        case 501:
            return "not_implemented";
        default:
            return "http_error";
    }
}

}  // namespace

int bridge_port_setting() {
    const std::string text = common::settings().get_trimmed("BRIDGE_PORT");
    if (text.empty()) {
        return BRIDGE_DEFAULT_PORT;
    }
    const auto value = common::parse_double(text);
    // Range first: casting a value outside int's range (1e10, nan) is undefined behaviour.
    if (!value || !(*value >= 0 && *value <= 65535) || *value != std::floor(*value)) {
        common::app_logger()->error("[BRIDGE] BRIDGE_PORT non valido: {}, uso {}", common::text_repr(text),
                                    BRIDGE_DEFAULT_PORT);
        return BRIDGE_DEFAULT_PORT;
    }
    return static_cast<int>(*value);
}

Handler::Handler(BridgeOptions options) : _options(std::move(options)) {
    if (!_options.clock) {
        _options.clock = common::system_clock();
    }
    if (!_options.queue_ids) {
        // Not owned: the process's sequence outlives every handler.
        _options.queue_ids = std::shared_ptr<QueueIdSequence>(std::shared_ptr<void>(), &process_queue_ids());
    }
}

std::string Handler::_cors_origin() const {
    std::string origin = common::settings().get_trimmed("BRIDGE_ALLOWED_ORIGIN");
    return origin.empty() ? std::string(deploy::WEB_ORIGIN) : origin;
}

void Handler::console(const std::string& line) const {
    if (_options.console) {
        _options.console(line);
        return;
    }
    common::console_line(line);
}

std::int64_t Handler::now_ms() const {
    const auto since_epoch = _options.clock->wall_now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// The library writes headers sorted by name and adds Content-Length and "Connection: close"
// itself (one request per connection), so neither is set here.
void Handler::set_cors_headers(httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", _cors_origin());
    res.set_header("Vary", "Origin");
    res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.set_header("Access-Control-Allow-Private-Network", "true");
}

void Handler::_send(httplib::Response& res, int status, const Json& body) {
    const std::string bytes = body.dump();
    res.status = status;
    res.headers.clear();
    set_cors_headers(res);
    set_body(res, bytes, "application/json; charset=utf-8");
}

void Handler::_send_fixed(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.headers.clear();
    set_cors_headers(res);
    set_body(res, body, "application/json");
}

void Handler::do_OPTIONS(const httplib::Request& req, httplib::Response& res) {
    try {
        common::app_logger()->info("[BRIDGE] OPTIONS {}", req.target);
        res.status = 204;
        res.headers.clear();
        res.set_header("Access-Control-Allow-Origin", _cors_origin());
        res.set_header("Vary", "Origin");
        res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
        const std::string asked = req.get_header_value("Access-Control-Request-Headers");
        res.set_header("Access-Control-Allow-Headers", req.has_header("Access-Control-Request-Headers")
                                                           ? asked
                                                           : std::string("Content-Type"));
        res.set_header("Access-Control-Allow-Private-Network", "true");
        res.set_header("Access-Control-Max-Age", "600");
    } catch (const std::exception& e) {
        try {
            console(e.what());
            res.headers.clear();
            res.status = 204;
        } catch (...) {
            // Nothing more can be answered; the library still closes the connection.
        }
    }
}

void Handler::send_status(httplib::Response& res, int status) {
    _send(res, status, failure(status_error(status)));
}

void Handler::send_internal(httplib::Response& res) {
    _send_fixed(res, 500, FIXED_INTERNAL);
}

bool Handler::origin_allowed(const httplib::Request& req) const {
    return !req.has_header("Origin") || req.get_header_value("Origin") == _cors_origin();
}

std::size_t Handler::body_length_to_read(const httplib::Request& req) const {
    if (!origin_allowed(req) || req.target != "/command") {
        return 0;
    }
    const ContentLength length = check_content_length(req);
    return length.state == LengthState::ok ? length.value : 0;
}

void Handler::do_POST(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    try {
        common::app_logger()->info("[BRIDGE] POST {}", req.target);
        // First of all, whatever the body: a foreign page learns nothing else.
        if (!origin_allowed(req)) {
            common::app_logger()->warn("[BRIDGE] origine non consentita: {}",
                                       common::text_repr(req.get_header_value("Origin")));
            _send(res, 403, failure("origin_not_allowed"));
            return;
        }
        handle_post(req, body, res);
    } catch (...) {
        try {
            console(current_error_text());
            common::log_exception(common::app_logger(), "[BRIDGE] errore in do_POST");
            send_internal(res);
        } catch (...) {
            // The answer itself failed; nothing else to do for this request.
        }
    }
}

void Handler::handle_post(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    if (req.target != "/command") {
        _send(res, 404, failure("not_found"));
        return;
    }
    const ContentLength length = check_content_length(req);
    switch (length.state) {
        case LengthState::unreadable:
            _send(res, 400, failure("invalid_content_length"));
            return;
        case LengthState::too_large:
            _send(res, 413, failure("payload_too_large"));
            return;
        case LengthState::ok:
            if (body.size() < length.value) {
                throw std::runtime_error("corpo della richiesta incompleto: " + std::to_string(body.size()) +
                                         " di " + std::to_string(length.value) + " byte");
            }
            handle_body(body, res);
            return;
        case LengthState::missing:
            handle_body({}, res);
            return;
    }
}

void Handler::handle_body(const std::string& body, httplib::Response& res) {
    // The JSON readers of the web stack refuse a byte-order mark; this one would skip it.
    if (body.starts_with(UTF8_BOM)) {
        throw std::runtime_error("il corpo della richiesta inizia con un BOM UTF-8");
    }
    Json data;
    try {
        data = common::parse_json(body);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(describe_parse_error(e));
    }
    if (!data.is_object()) {
        throw std::runtime_error("il corpo della richiesta non e' un oggetto JSON");
    }
    const Json action = data.contains("action") ? data["action"] : Json(nullptr);
    common::app_logger()->info("[BRIDGE] action={}", common::text_str(action));
    if (action == "SET_API_KEYS") {
        set_api_keys(data, res);
        return;
    }
    const Json cmd = build_queued_command(data, _options.queue_ids->next(now_ms()));
    append_command(cmd, _options.app_data_base);
    _send_fixed(res, 200, FIXED_OK);
}

void Handler::set_api_keys(const Json& data, httplib::Response& res) {
    console("### VERIFY FLOW NUOVO ATTIVO ###");
    common::app_logger()->info("[BRIDGE] SET_API_KEYS (verify then save) ricevuto");
    const auto given = [&](const char* key) { return data.contains(key) && !data[key].is_null(); };
    if (!given("api_key") || !given("api_secret")) {
        Json body = Json::object();
        body["ok"] = false;
        body["error_code"] = "invalid_credentials";
        body["error"] = MSG_EMPTY_KEYS;
        _send(res, 400, body);
        return;
    }
    console("### STO PER VALIDARE SU BYBIT TESTNET ###");
    const std::string key = common::text_str(data["api_key"]);
    const std::string secret = common::text_str(data["api_secret"]);
    const VerifyResult result = verify_bybit_testnet_credentials(key, secret, _options.verify);
    console("### ESITO VALIDAZIONE ok=" + common::text_bool(result.ok) + " err_code=" +
            result.error_code.value_or(common::text_none()) + " msg=" + result.message + " ###");
    if (!result.ok) {
        console("### VALIDAZIONE FALLITA -> NON SALVO NEL .ENV ###");
        Json body = Json::object();
        body["ok"] = false;
        body["error_code"] = result.error_code.value_or("validation_failed");
        body["error"] = result.message;
        _send(res, 200, body);
        return;
    }
    const auto env_path = get_env_path(_options.app_data_base);
    const std::string text = env_text_with_keys(env_path, common::trim(key), common::trim(secret));
    console("### VALIDAZIONE OK -> SCRITTURA .ENV ###");
    common::app_logger()->info("[BRIDGE] scrittura API in corso (post-verifica testnet)");
    platform::write_file_atomic(env_path, text);
    common::app_logger()->info("[BRIDGE] scrittura API completata");
    console("[bridge] writing api keys to: " + env_path.string());
    Json body = Json::object();
    body["ok"] = true;
    body["message"] = "API verificate e salvate correttamente \u2714";
    _send(res, 200, body);
}

BridgeServer::BridgeServer(const BridgeOptions& options)
    : _handler(std::make_unique<Handler>(options)),
      _server(std::make_unique<BridgeHttpServer>(*_handler, options.limits)),
      _app_data_base(options.app_data_base) {
    // No logger is set, so the library writes no per-request access lines.
    _server->set_socket_options(detail::own_port_options);
}

BridgeServer::~BridgeServer() {
    stop();
}

int BridgeServer::bind(int port) {
    errno = 0;
    int bound = -1;
    if (port == 0) {
        bound = _server->bind_to_any_port(BRIDGE_HOST);
    } else if (_server->bind_to_port(BRIDGE_HOST, port)) {
        bound = port;
    }
    if (bound <= 0) {
        const int err = errno;
        throw std::runtime_error("bind " + std::string(BRIDGE_HOST) + ":" + std::to_string(port) +
                                 " non riuscito" + (err != 0 ? ": " + std::string(std::strerror(err)) : ""));
    }
    _server->widen_backlog();
    _port = bound;
    return bound;
}

void BridgeServer::serve() {
    _serving = true;
    if (!_stop_requested) {
        _server->listen_after_bind();
    }
    _serving = false;
}

int BridgeServer::start(int port) {
    const int bound = bind(port);
    _serving = true;
    _thread = std::thread([this] { serve(); });
    return bound;
}

void BridgeServer::stop() {
    std::lock_guard lock(_stop_mutex);
    _stop_requested = true;
    bool stopped = false;
    // serve() may not have entered the accept loop yet; stopping before that would be lost.
    while (_serving) {
        if (!stopped && _server->is_running()) {
            _server->stop();
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (_thread.joinable()) {
        _thread.join();
    }
}

std::size_t BridgeServer::open_connections() const {
    return _server->open_connections();
}

std::uintptr_t BridgeServer::listening_socket() const {
    return static_cast<std::uintptr_t>(_server->listening_socket());
}

std::string BridgeServer::base_url() const {
    return "http://" + std::string(BRIDGE_HOST) + ":" + std::to_string(_port);
}

bool start_bridge(const BridgeOptions& options, const std::function<void(BridgeServer&)>& on_bound) {
    auto log = common::app_logger();
    log->info("[BRIDGE] start_bridge chiamata");
    try {
        // Copies of .env that an earlier process killed mid-save left behind go first.
        for (const auto& folder : {config_dir(options.app_data_base), queue_dir(options.app_data_base)}) {
            if (const std::size_t n =
                    platform::remove_stale_temp_files(folder, platform::process_start_file_time())) {
                log->info("[BRIDGE] rimossi {} file temporanei rimasti in: {}", n,
                          platform::path_text(folder));
            }
        }
        BridgeServer server(options);
        const int port = server.bind(bridge_port_setting());
        log->info("[BRIDGE] bind OK su {}:{}", BRIDGE_HOST, port);
        if (on_bound) {
            on_bound(server);
        }
        server.serve();
        return true;
    } catch (...) {
        common::log_exception(log, "[BRIDGE] errore start_bridge");
        return false;
    }
}

}  // namespace zerva::bridge
