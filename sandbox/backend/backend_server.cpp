#include "sandbox/backend/backend_server.h"

#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/text_forms.h"
#include "common/uuid.h"
#include "sandbox/backend/console_routes.h"
#include "sandbox/store/server_host.h"

namespace zerva::sandbox {

namespace {

constexpr const char* TOKENS = "runner_tokens";

// Two lowercase digits per byte, high half first: 0xAF becomes "af", and the 32 bytes used for a
// token give 64 characters. Throws if the generator fails rather than return predictable bytes.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : b) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
    return out;
}

// 100000..999999, so the code never loses a leading zero on the way through a form.
std::string random_code() {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
    // 128 or more would overflow when shifted by 24.
    const std::uint32_t v =
        (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    // The remainder lies in 0..899999, so the sum always has six digits: v = 1234567 leaves 334567
    // and gives 434567.
    return std::to_string(100000 + v % 900000);
}

// A refusal with its status and JSON body, thrown inside a handler.
struct Refusal {
    int status;
    Json body;
};

// The error shape of the runner routes: a single "detail" text.
[[noreturn]] void refuse_detail(int status, const std::string& detail) {
    Json b = Json::object();
    b["detail"] = detail;
    // The type does not derive from std::exception, so wrap has to catch it by name. Unwinding
    // also releases a lock_guard the handler holds.
    throw Refusal{status, b};
}

// The error shape of the /dev routes: a short "error" word, plus "field" when one is to blame.
[[noreturn]] void refuse_error(int status, const std::string& error, const std::string& field = "") {
    Json b = Json::object();
    b["error"] = error;
    if (!field.empty()) {
        b["field"] = field;
    }
    throw Refusal{status, b};
}

// Selects which of the two error shapes the shared body checks below use, so one helper can serve
// both route groups.
enum class Dialect { runner, dev };

// The same mistake is 422 with a sentence for the runner and 400 with the field name for /dev. The
// expected type is told to the runner alone.
[[noreturn]] void bad_field(Dialect d, const std::string& field, const std::string& expected) {
    if (d == Dialect::runner) {
        refuse_detail(422, "field '" + field + "' must be " + expected);
    }
    refuse_error(400, "invalid_field", field);
}

// Valid JSON that is not an object, such as an array or a number, is refused like broken text, so
// handlers can look up keys without a further check.
Json object_body(const httplib::Request& req, Dialect d) {
    Json body = parse_json_body(req.body);
    if (body.is_discarded() || !body.is_object()) {
        if (d == Dialect::runner) {
            refuse_detail(400, "Invalid JSON body");
        }
        refuse_error(400, "invalid_json");
    }
    return body;
}

// allow_empty relaxes the length check alone; a missing, null or non-string field is still
// refused.
std::string required_string(const Json& body, const std::string& field, Dialect d, bool allow_empty = false) {
    if (!body.contains(field) || !body[field].is_string() ||
        (!allow_empty && body[field].get<std::string>().empty())) {
        bad_field(d, field, allow_empty ? "a string" : "a non-empty string");
    }
    return body[field].get<std::string>();
}

// Absent and null both give nothing; any other type than a string is refused.
std::optional<std::string> optional_string(const Json& body, const std::string& field, Dialect d) {
    if (!body.contains(field) || body[field].is_null()) {
        return std::nullopt;
    }
    if (!body[field].is_string()) {
        bad_field(d, field, "a string");
    }
    return body[field].get<std::string>();
}

// Follows optional_string: absent and null give nothing, while arrays and plain values are
// refused.
std::optional<Json> optional_object(const Json& body, const std::string& field, Dialect d) {
    if (!body.contains(field) || body[field].is_null()) {
        return std::nullopt;
    }
    if (!body[field].is_object()) {
        bad_field(d, field, "an object");
    }
    return body[field];
}

// A missing parameter gives 0, which lists everything because sequence numbers start at 1.
long long after_param(const httplib::Request& req) {
    if (!req.has_param("after")) {
        return 0;
    }
    const std::string v = req.get_param_value("after");
    // At most 15 digits keeps the value well inside long long, so stoll cannot throw. The digit
    // check also refuses signs and spaces, so "-1" gets a 400.
    if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos) {
        refuse_error(400, "invalid_after");
    }
    return std::stoll(v);
}

// What a pairing code stands for; on_pair looks it up to learn which device the token is for.
struct Registration {
    std::string device_id;
    std::string runner_id;
};

struct Command {
    std::string id;
    std::string device_id;
    std::optional<std::string> text;
    std::optional<Json> payload;
    std::optional<Json> payload_complete;
    // The start of the token the sender paired with, when it named one: the command belongs to
    // that pairing and is never handed to a later one.
    std::optional<std::string> token_prefix;
    std::string state = "pending";  // pending, delivered, consumed, failed, stale
    std::string created_at;
};

// seq counts up from 1 and serves as the cursor for the "after" parameter; event_id is the
// identifier returned to the runner.
struct EventRecord {
    long long seq;
    std::string event_id;
    std::string device_id;
    std::string type;
    std::optional<std::string> command_id;
    std::optional<Json> payload;
    std::string at;
};

// Keeps what the runner reported, even when no queued command matches command_id.
struct AckRecord {
    long long seq;
    std::string device_id;
    std::string command_id;
    std::string status;
    std::optional<std::string> error_message;
    std::string at;
};

struct HeartbeatRecord {
    long long seq;
    std::string runner_id;
    std::string device_id;
    std::string at;
};

// Keeps the key in a listing with a null value, so readers see the same set of keys in each entry.
Json or_null(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}
Json or_null(const std::optional<Json>& v) {
    return v ? *v : Json(nullptr);
}

}  // namespace

class BackendServer::Impl {
  public:
    explicit Impl(BackendOptions options)
        : _options(std::move(options)), _host([](int status, const std::string& reason) {
              Json b = Json::object();
              b["error"] = reason;
              b["status"] = status;
              return b;
          }) {
        if (!_options.store) {
            _options.store = std::make_shared<StoreDb>();
        }
        if (!_options.clock) {
            _options.clock = common::system_clock();
        }
        auto& s = _host.server();
        route_post(s, "/api/runner/register", &Impl::on_register);
        route_post(s, "/api/runner/next-command", &Impl::on_next_command);
        route_post(s, "/api/runner/ack", &Impl::on_ack);
        route_post(s, "/api/runner/event", &Impl::on_event);
        route_post(s, "/api/runner/heartbeat", &Impl::on_heartbeat);
        route_post(s, "/dev/pair", &Impl::on_pair);
        route_post(s, "/dev/commands", &Impl::on_queue_command);
        route_get(s, "/dev/commands", &Impl::on_list_commands);
        route_get(s, "/dev/pairing", &Impl::on_pairing);
        route_get(s, "/dev/events", &Impl::on_list_events);
        route_get(s, "/dev/acks", &Impl::on_list_acks);
        route_get(s, "/dev/heartbeats", &Impl::on_list_heartbeats);
        route_post(s, "/dev/expire-token", &Impl::on_expire_token);
        route_post(s, "/dev/chats", &Impl::on_chat);
        route_post(s, "/dev/reset", &Impl::on_reset);
        install_console_routes(
            _host, {_options.console_dir, _options.exchange_url, _options.market_speed, _options.clock});
    }

    ServerHost& host() { return _host; }

  private:
    using Method = void (Impl::*)(const httplib::Request&, httplib::Response&);

    // Refusals keep the status and body chosen at the point of throwing, and store errors keep
    // their own. Other exceptions pass on to the host's guard.
    httplib::Server::Handler wrap(Method m) {
        return _host.guarded([this, m](const httplib::Request& req, httplib::Response& res) {
            try {
                (this->*m)(req, res);
            } catch (const Refusal& r) {
                ServerHost::send_json(res, r.status, r.body);
            } catch (const StoreError& e) {
                ServerHost::send_json(res, e.http_status(), e.body());
            }
        });
    }
    void route_post(httplib::Server& s, const std::string& path, Method m) { s.Post(path, wrap(m)); }
    void route_get(httplib::Server& s, const std::string& path, Method m) { s.Get(path, wrap(m)); }

    // Timestamps come from the configured clock, so a caller that supplies its own clock controls
    // the recorded times.
    std::string now() { return common::iso_utc_z(_options.clock->wall_now()); }

    StoreDb& store() { return *_options.store; }

    // Filter values are given as text, hence "true" rather than a boolean. The rows come back by
    // value, so callers may update the table while looping over them.
    Json active_rows_of_device(const std::string& device_id) {
        Query q;
        q.filters = {{"device_id", device_id}, {"is_active", "true"}};
        return store().select(TOKENS, q);
    }

    // The device the token belongs to; refuses with 401 otherwise. Caller holds _mutex.
    std::string authenticate(const httplib::Request& req, const Json& body) {
        const std::string token = req.get_header_value("x-runner-token");
        if (token.empty()) {
            refuse_detail(401, "Invalid runner token");
        }
        // Checked before the store, because on_expire_token leaves the row active there; the
        // lookup alone would still accept the token.
        if (_expired.count(token) != 0) {
            refuse_detail(401, "Expired runner token");
        }
        Query q;
        q.columns = {"token", "device_id"};
        // Requiring is_active makes a token replaced by a later pairing fail as invalid.
        q.filters = {{"token", token}, {"is_active", "true"}};
        q.limit = 1;
        const Json rows = store().select(TOKENS, q);
        if (rows.empty()) {
            refuse_detail(401, "Invalid runner token");
        }
        const Json& device = rows[0]["device_id"];
        // A device stored with the token wins over whatever the body claims.
        if (device.is_string() && !device.get<std::string>().empty()) {
            return device.get<std::string>();
        }
        // A row the web app wrote without a device yet: the runner's own claim decides.
        const auto claimed = optional_string(body, "device_id", Dialect::runner);
        // With no claim either, the id is empty. Queued commands have a non-empty device_id, so
        // such a runner gets none.
        return claimed.value_or("");
    }

    void on_register(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::runner);
        // The runner_id may be empty but must be present as a string; device_id must have content,
        // since the token rows are found by it.
        const std::string runner_id = required_string(body, "runner_id", Dialect::runner, true);
        const std::string device_id = required_string(body, "device_id", Dialect::runner);
        std::lock_guard lock(_mutex);
        std::string code;
        // Draws again on a clash, since the code is the map key and a repeat would hand an earlier
        // registration to another device.
        do {
            code = random_code();
        } while (_codes.count(code) != 0);
        _codes[code] = {device_id, runner_id};
        // Runs under the same lock as the new code, so a concurrent pairing or poll cannot see a
        // half-finished rotation.
        rotate_expired_tokens(device_id);
        Json out = Json::object();
        out["code"] = code;
        out["runner_id"] = runner_id;
        out["device_id"] = device_id;
        ServerHost::send_json(res, 200, out);
    }

    // Registration is how a runner with an expired token gets a fresh one: the expired row is
    // retired and a new active row for the same device and owner takes its place.
    void rotate_expired_tokens(const std::string& device_id) {
        for (const auto& row : active_rows_of_device(device_id)) {
            const std::string old_token = row["token"].get<std::string>();
            // A token that has not expired stays as it is, so registering again does not cut off a
            // working runner.
            if (_expired.count(old_token) == 0) {
                continue;
            }
            Json off = Json::object();
            off["is_active"] = false;
            // The old row is switched off before the new one goes in, so the device does not have
            // both active. The old token stays in _expired and keeps its own error message.
            store().update(TOKENS, {{"token", old_token}}, off);
            // Starting from a copy carries over the owner, device and other columns; the token,
            // flag and time are then replaced.
            Json fresh = row;
            fresh["token"] = random_hex(32);
            fresh["is_active"] = true;
            fresh["last_seen_at"] = common::iso_utc_offset(_options.clock->wall_now());
            store().insert(TOKENS, fresh);
        }
    }

    void on_next_command(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::runner);
        std::lock_guard lock(_mutex);
        const std::string device_id = authenticate(req, body);
        const std::string token = req.get_header_value("x-runner-token");
        for (auto& c : _commands) {
            if (c.device_id == device_id && c.state == "pending") {
                if (c.token_prefix && token.rfind(*c.token_prefix, 0) != 0) {
                    c.state = "stale";  // queued for a pairing this token replaced
                    continue;
                }
                c.state = "delivered";
                Json out = Json::object();
                out["id"] = c.id;
                if (c.text) {
                    out["text"] = *c.text;
                }
                if (c.payload) {
                    out["payload"] = *c.payload;
                }
                if (c.payload_complete) {
                    out["payload_complete"] = *c.payload_complete;
                }
                ServerHost::send_json(res, 200, out);
                return;
            }
        }
        res.status = 204;
    }

    void on_ack(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::runner);
        std::lock_guard lock(_mutex);
        // The token is checked before the remaining fields, so a bad token gives 401 even when the
        // fields are wrong too.
        const std::string device_id = authenticate(req, body);
        const std::string command_id = required_string(body, "command_id", Dialect::runner);
        const std::string status = required_string(body, "status", Dialect::runner);
        if (status != "consumed" && status != "failed") {
            refuse_detail(422, "field 'status' must be 'consumed' or 'failed'");
        }
        const auto error_message = optional_string(body, "error_message", Dialect::runner);
        // Recorded before the command is looked up, so an ack for an unknown command, or for
        // another device's, still shows in /dev/acks while the reply says ok false.
        _acks.push_back({++_ack_seq, device_id, command_id, status, error_message, now()});
        // The runner acknowledges "consumed" at pick-up and again with the outcome; "failed" is final.
        bool ok = false;
        for (auto& c : _commands) {
            if (c.id == command_id && c.device_id == device_id) {
                // Consumed then failed gives ok true twice and ends as failed; a further consumed
                // then gives ok false and leaves the state alone.
                ok = c.state != "failed";
                if (ok) {
                    c.state = status;
                }
                break;
            }
        }
        Json out = Json::object();
        out["ok"] = ok;
        ServerHost::send_json(res, 200, out);
    }

    void on_event(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::runner);
        std::lock_guard lock(_mutex);
        const std::string device_id = authenticate(req, body);
        const std::string type = required_string(body, "type", Dialect::runner);
        const auto command_id = optional_string(body, "command_id", Dialect::runner);
        const auto payload = optional_object(body, "payload", Dialect::runner);
        (void)optional_string(body, "device_id", Dialect::runner);
        // All fields are checked by now, so a refused event uses up no sequence number. The device
        // recorded is the one authenticate returned; the body's device_id is otherwise checked for
        // type alone.
        EventRecord e{++_event_seq, common::uuid4(), device_id, type, command_id, payload, now()};
        _events.push_back(e);
        Json out = Json::object();
        out["ok"] = true;
        out["event_id"] = e.event_id;
        ServerHost::send_json(res, 200, out);
    }

    void on_heartbeat(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::runner);
        // The device comes from the body, as no token is looked up here. A missing runner_id is
        // recorded as an empty string.
        const std::string device_id = required_string(body, "device_id", Dialect::runner);
        const std::string runner_id = optional_string(body, "runner_id", Dialect::runner).value_or("");
        std::lock_guard lock(_mutex);
        _heartbeats.push_back({++_heartbeat_seq, runner_id, device_id, now()});
        Json out = Json::object();
        out["ok"] = true;
        ServerHost::send_json(res, 200, out);
    }

    void on_pair(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::dev);
        std::string code;
        // A form may send the code as a number or as text: 123456 and " 123456 " find the same
        // entry. Codes have no leading zero, so the number form loses nothing.
        if (body.contains("code") && body["code"].is_number_integer()) {
            code = std::to_string(body["code"].get<long long>());
        } else {
            code = common::trim(required_string(body, "code", Dialect::dev));
        }
        const auto user = optional_string(body, "user_id", Dialect::dev);
        // An empty user_id counts as absent and falls back to the configured default.
        const std::string user_id = user && !user->empty() ? *user : _options.default_user_id;
        std::lock_guard lock(_mutex);
        const auto it = _codes.find(code);
        if (it == _codes.end()) {
            refuse_error(404, "unknown_code");
        }
        const std::string device_id = it->second.device_id;
        // One live token per device, so the runner's "limit 1" lookup finds the new one.
        for (const auto& row : active_rows_of_device(device_id)) {
            Json off = Json::object();
            off["is_active"] = false;
            store().update(TOKENS, {{"token", row["token"].get<std::string>()}}, off);
        }
        Json row = Json::object();
        row["token"] = random_hex(32);
        row["device_id"] = device_id;
        row["code"] = code;
        row["is_active"] = true;
        row["user_id"] = user_id;
        row["last_seen_at"] = common::iso_utc_offset(_options.clock->wall_now());
        // Inserted after the old rows are switched off; in the other order the loop above would
        // retire the new token too.
        store().insert(TOKENS, row);
        Json out = Json::object();
        out["device_id"] = device_id;
        out["token"] = row["token"];
        out["user_id"] = user_id;
        ServerHost::send_json(res, 200, out);
    }

    void on_queue_command(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::dev);
        Command c;
        c.device_id = required_string(body, "device_id", Dialect::dev);
        c.text = optional_string(body, "text", Dialect::dev);
        c.payload = optional_object(body, "payload", Dialect::dev);
        c.payload_complete = optional_object(body, "payload_complete", Dialect::dev);
        c.token_prefix = optional_string(body, "token_prefix", Dialect::dev);
        if (c.token_prefix && !is_token_prefix(*c.token_prefix)) {
            refuse_error(400, "invalid_field", "token_prefix");
        }
        c.id = common::uuid4();
        std::lock_guard lock(_mutex);
        if (c.token_prefix && !paired_with(c.device_id, *c.token_prefix)) {
            refuse_error(409, "stale_pairing");
        }
        c.created_at = now();
        _commands.push_back(c);
        Json out = Json::object();
        out["id"] = c.id;
        ServerHost::send_json(res, 200, out);
    }

    // 6 to 64 lower-case hex digits: the start of a token /dev/pair handed out.
    static bool is_token_prefix(const std::string& p) {
        return p.size() >= 6 && p.size() <= 64 &&
               p.find_first_not_of("0123456789abcdef") == std::string::npos;
    }

    // Whether the device's live token begins with the prefix. Caller holds _mutex.
    bool paired_with(const std::string& device_id, const std::string& prefix) {
        for (const auto& row : active_rows_of_device(device_id)) {
            const std::string token = row["token"].get<std::string>();
            if (_expired.count(token) == 0 && token.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Whether a pairing a page remembers still holds in this sandbox: the device has a live
    // token at all, and it is the one that page paired with.
    void on_pairing(const httplib::Request& req, httplib::Response& res) {
        const std::string device_id = req.get_param_value("device_id");
        const std::string prefix = req.get_param_value("token_prefix");
        if (device_id.empty() || device_id.size() > 128) {
            refuse_error(400, "invalid_param", "device_id");
        }
        if (!prefix.empty() && !is_token_prefix(prefix)) {
            refuse_error(400, "invalid_param", "token_prefix");
        }
        std::lock_guard lock(_mutex);
        const bool any = !active_rows_of_device(device_id).empty();
        Json out = Json::object();
        out["device_id"] = device_id;
        out["paired"] = any;
        out["current"] = any && !prefix.empty() && paired_with(device_id, prefix);
        ServerHost::send_json(res, 200, out);
    }

    // Without the parameter each record matches; with it the comparison is exact, and an empty
    // value matches records that have an empty device id.
    static bool device_matches(const httplib::Request& req, const std::string& device_id) {
        return !req.has_param("device_id") || req.get_param_value("device_id") == device_id;
    }

    void on_list_commands(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(_mutex);
        Json list = Json::array();
        // Commands carry no sequence number, so this listing has no "after" cursor and returns
        // them in queue order in whatever state they are.
        for (const auto& c : _commands) {
            if (!device_matches(req, c.device_id)) {
                continue;
            }
            Json j = Json::object();
            j["id"] = c.id;
            j["device_id"] = c.device_id;
            j["text"] = or_null(c.text);
            j["payload"] = or_null(c.payload);
            j["payload_complete"] = or_null(c.payload_complete);
            j["state"] = c.state;
            j["created_at"] = c.created_at;
            list.push_back(std::move(j));
        }
        Json out = Json::object();
        out["commands"] = std::move(list);
        ServerHost::send_json(res, 200, out);
    }

    void on_list_events(const httplib::Request& req, httplib::Response& res) {
        // Parsed before the lock is taken, so a malformed cursor is refused without holding up
        // other requests.
        const long long after = after_param(req);
        std::lock_guard lock(_mutex);
        Json list = Json::array();
        for (const auto& e : _events) {
            // The cursor is exclusive: a reader that last saw 5 passes after=5 and gets 6 onwards,
            // so polling neither repeats nor skips an event.
            if (e.seq <= after || !device_matches(req, e.device_id)) {
                continue;
            }
            Json j = Json::object();
            j["seq"] = e.seq;
            j["event_id"] = e.event_id;
            j["type"] = e.type;
            j["command_id"] = or_null(e.command_id);
            j["payload"] = or_null(e.payload);
            j["at"] = e.at;
            list.push_back(std::move(j));
        }
        Json out = Json::object();
        out["events"] = std::move(list);
        ServerHost::send_json(res, 200, out);
    }

    void on_list_acks(const httplib::Request& req, httplib::Response& res) {
        const long long after = after_param(req);
        std::lock_guard lock(_mutex);
        Json list = Json::array();
        for (const auto& a : _acks) {
            // Acks have a counter of their own, so a cursor taken from events or heartbeats means
            // nothing here.
            if (a.seq <= after || !device_matches(req, a.device_id)) {
                continue;
            }
            Json j = Json::object();
            j["seq"] = a.seq;
            j["command_id"] = a.command_id;
            j["status"] = a.status;
            j["error_message"] = or_null(a.error_message);
            j["at"] = a.at;
            list.push_back(std::move(j));
        }
        Json out = Json::object();
        out["acks"] = std::move(list);
        ServerHost::send_json(res, 200, out);
    }

    void on_list_heartbeats(const httplib::Request& req, httplib::Response& res) {
        const long long after = after_param(req);
        std::lock_guard lock(_mutex);
        Json list = Json::array();
        for (const auto& h : _heartbeats) {
            // Same exclusive cursor, counted by the heartbeat sequence.
            if (h.seq <= after || !device_matches(req, h.device_id)) {
                continue;
            }
            Json j = Json::object();
            j["seq"] = h.seq;
            j["runner_id"] = h.runner_id;
            j["device_id"] = h.device_id;
            j["at"] = h.at;
            list.push_back(std::move(j));
        }
        Json out = Json::object();
        out["heartbeats"] = std::move(list);
        ServerHost::send_json(res, 200, out);
    }

    void on_expire_token(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::dev);
        const std::string device_id = required_string(body, "device_id", Dialect::dev);
        std::lock_guard lock(_mutex);
        int expired = 0;
        for (const auto& row : active_rows_of_device(device_id)) {
            // insert reports whether the token was new to the set, so one that is already expired
            // adds 0, and a repeated call ends in the 404 below. The store row stays active until
            // registration or pairing retires it.
            expired += _expired.insert(row["token"].get<std::string>()).second ? 1 : 0;
        }
        if (expired == 0) {
            refuse_error(404, "no_active_token");
        }
        Json out = Json::object();
        out["ok"] = true;
        out["expired"] = expired;
        ServerHost::send_json(res, 200, out);
    }

    void on_chat(const httplib::Request& req, httplib::Response& res) {
        const Json body = object_body(req, Dialect::dev);
        for (const auto& [key, value] : body.items()) {
            // Unknown keys are refused by name, so a misspelt field shows up as an error instead
            // of being dropped silently.
            if (key != "id" && key != "user_id" && key != "config_state" && key != "config" &&
                key != "bot_config") {
                refuse_error(400, "unknown_field", key);
            }
        }
        Json row = Json::object();
        // A numeric id is turned into text, so 42 and "42" address the same chat.
        if (body.contains("id") && body["id"].is_number_integer()) {
            row["id"] = std::to_string(body["id"].get<long long>());
        } else {
            row["id"] = required_string(body, "id", Dialect::dev);
        }
        row["user_id"] = required_string(body, "user_id", Dialect::dev);
        for (const char* key : {"config_state", "config", "bot_config"}) {
            // Just the fields the caller sent enter the row; an explicit null is passed on as
            // null.
            if (body.contains(key)) {
                row[key] = body[key];
            }
        }
        const Json written = store().upsert("chats", "id", row);
        Json out = Json::object();
        out["ok"] = true;
        // Replies with the row as the store returned it, or null if it returned none.
        out["chat"] = written.empty() ? Json(nullptr) : written[0];
        ServerHost::send_json(res, 200, out);
    }

    // Also empties the StoreDb, which takes the tokens and chats with it, so runners must register
    // and pair again. The sequence counters carry on: if the last event was 7, the next is 8, and
    // a reader's old cursor still works.
    void on_reset(const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(_mutex);
        _codes.clear();
        _commands.clear();
        _events.clear();
        _acks.clear();
        _heartbeats.clear();
        _expired.clear();
        store().clear();
        Json out = Json::object();
        out["ok"] = true;
        ServerHost::send_json(res, 200, out);
    }

    BackendOptions _options;
    ServerHost _host;
    // Guards the records and counters below, and keeps token changes that take several store calls
    // in one piece. authenticate and rotate_expired_tokens expect it to be held already.
    std::mutex _mutex;
    // Keyed by pairing code. Pairing leaves the entry in place; on_reset is what removes it.
    std::map<std::string, Registration> _codes;
    std::vector<Command> _commands;
    std::vector<EventRecord> _events;
    std::vector<AckRecord> _acks;
    std::vector<HeartbeatRecord> _heartbeats;
    // Tokens refused as expired although their store row may still be active;
    // rotate_expired_tokens looks here to decide which rows to replace.
    std::set<std::string> _expired;
    // Raised before use, so the first record of each kind gets 1 and the default cursor of 0
    // includes it.
    long long _event_seq = 0;
    long long _ack_seq = 0;
    long long _heartbeat_seq = 0;
};

BackendServer::BackendServer(BackendOptions options) : _impl(std::make_unique<Impl>(std::move(options))) {}
// Stops the host while Impl is still whole. The mutex and records are declared after the host and
// so are destroyed before it, and a handler still running would touch them.
BackendServer::~BackendServer() {
    stop();
}

int BackendServer::start(const std::string& host, int port) {
    return _impl->host().start(host, port);
}
void BackendServer::stop() {
    _impl->host().stop();
}
// Needed after starting on port 0, where the system picks the number.
int BackendServer::port() const {
    return _impl->host().port();
}
std::string BackendServer::base_url() const {
    return _impl->host().base_url();
}
// A total for the host; the idle benchmark subtracts two readings to get the connections of one
// run.
std::size_t BackendServer::connection_count() const {
    return _impl->host().connection_count();
}

}  // namespace zerva::sandbox
