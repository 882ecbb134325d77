#include "support/sandbox_stack.h"

#include <stdexcept>
#include <thread>

#include "common/settings.h"

namespace zerva::testing {

DevClient::DevClient(std::string backend_url) : _base(std::move(backend_url)) {}

DevClient::Reply DevClient::call(const std::string& method, const std::string& path,
                                 const std::optional<Json>& body, const net::Headers& headers) {
    net::HttpRequest req;
    req.method = method;
    req.url = _base + path;
    req.headers = headers;
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body->dump();
    }
    req.timeout_seconds = 10.0;
    const net::HttpResponse r = _session.request(req);
    Reply reply;
    reply.status = r.status;
    reply.text = r.body;
    reply.body = r.body.empty() ? Json(nullptr) : Json::parse(r.body, nullptr, false);
    if (reply.body.is_discarded()) {
        reply.body = nullptr;
    }
    return reply;
}

Json DevClient::checked(const std::string& method, const std::string& path, const std::optional<Json>& body) {
    Reply r = call(method, path, body);
    if (r.status >= 400) {
        throw net::HttpStatusError(r.status, method + " " + path, r.text);
    }
    return r.body;
}

std::string DevClient::register_runner(const std::string& runner_id, const std::string& device_id) {
    const Json r =
        checked("POST", "/api/runner/register", Json{{"runner_id", runner_id}, {"device_id", device_id}});
    return r.at("code").get<std::string>();
}

PairResult DevClient::pair(const std::string& code, const std::optional<std::string>& user_id) {
    Json body{{"code", code}};
    if (user_id) {
        body["user_id"] = *user_id;
    }
    const Json r = checked("POST", "/dev/pair", body);
    return {r.at("device_id").get<std::string>(), r.at("token").get<std::string>(),
            r.at("user_id").get<std::string>()};
}

PairResult DevClient::register_and_pair(const std::string& device_id, const std::string& runner_id) {
    return pair(register_runner(runner_id, device_id));
}

std::string DevClient::queue(const Json& body) {
    return checked("POST", "/dev/commands", body).at("id").get<std::string>();
}

std::string DevClient::queue_text(const std::string& device_id, const std::string& text) {
    return queue(Json{{"device_id", device_id}, {"text", text}});
}

std::string DevClient::queue_payload(const std::string& device_id, const Json& payload,
                                     const std::optional<Json>& payload_complete) {
    Json body{{"device_id", device_id}, {"payload", payload}};
    if (payload_complete) {
        body["payload_complete"] = *payload_complete;
    }
    return queue(body);
}

Json DevClient::events(const std::string& device_id, long long after) {
    return checked("GET",
                   "/dev/events?device_id=" + net::url_encode(device_id) + "&after=" + std::to_string(after))
        .at("events");
}

Json DevClient::acks(const std::string& device_id) {
    return checked("GET", "/dev/acks?device_id=" + net::url_encode(device_id)).at("acks");
}

Json DevClient::heartbeats(const std::string& device_id) {
    return checked("GET", "/dev/heartbeats?device_id=" + net::url_encode(device_id)).at("heartbeats");
}

Json DevClient::commands(const std::string& device_id) {
    return checked("GET", "/dev/commands?device_id=" + net::url_encode(device_id)).at("commands");
}

void DevClient::expire_token(const std::string& device_id) {
    checked("POST", "/dev/expire-token", Json{{"device_id", device_id}});
}

void DevClient::put_chat(const Json& chat) {
    checked("POST", "/dev/chats", chat);
}

void DevClient::reset() {
    checked("POST", "/dev/reset", Json::object());
}

Json DevClient::wait_for_events(const std::string& device_id, const std::function<bool(const Json&)>& done,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        Json list = events(device_id);
        if (done(list) || std::chrono::steady_clock::now() >= deadline) {
            return list;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Json DevClient::wait_for_event(const std::string& device_id, const std::string& type,
                               std::chrono::milliseconds limit) {
    auto find = [&](const Json& list) -> Json {
        for (const auto& e : list) {
            if (e.at("type") == type) {
                return e;
            }
        }
        return nullptr;
    };
    return find(wait_for_events(
        device_id, [&](const Json& list) { return !find(list).is_null(); }, limit));
}

SandboxStack::SandboxStack(SandboxStackOptions options) : _options(std::move(options)) {
    if (_options.store || _options.backend) {
        // The backend writes token rows into the store's tables even when no store port is served.
        sandbox::StoreOptions so;
        so.anon_key = _options.anon_key;
        so.db_path = _options.store_path;
        _store = std::make_unique<sandbox::StoreServer>(so);
        if (_options.store) {
            _store->start("127.0.0.1", 0);
        }
    }
    if (_options.backend) {
        sandbox::BackendOptions bo;
        bo.store = _store->db();
        bo.clock = _options.clock;
        _backend = std::make_unique<sandbox::BackendServer>(bo);
        _backend->start("127.0.0.1", 0);
        _dev = std::make_unique<DevClient>(_backend->base_url());
    }
    if (_options.exchange) {
        sandbox::ExchangeOptions eo;
        eo.api_key = _options.api_key;
        eo.api_secret = _options.api_secret;
        eo.seed = _options.seed;
        eo.fast = _options.fast;
        _exchange = std::make_unique<sandbox::ExchangeSimulator>(eo);
        _exchange->start("127.0.0.1", 0);
    }
}

SandboxStack::~SandboxStack() {
    stop();
}

void SandboxStack::stop() {
    if (_exchange) {
        _exchange->stop();
    }
    if (_backend) {
        _backend->stop();
    }
    if (_store) {
        _store->stop();
    }
}

std::string SandboxStack::store_url() const {
    return _store && _options.store ? _store->base_url() : std::string();
}
std::string SandboxStack::backend_url() const {
    return _backend ? _backend->base_url() : std::string();
}
std::string SandboxStack::exchange_url() const {
    return _exchange ? _exchange->base_url() : std::string();
}

DevClient& SandboxStack::dev() {
    if (!_dev) {
        throw std::logic_error("SandboxStack started without a backend");
    }
    return *_dev;
}

void SandboxStack::apply_settings() const {
    auto& s = common::settings();
    if (_options.store) {
        s.set("SUPABASE_URL", store_url());
        s.set("SUPABASE_ANON_KEY", _options.anon_key);
    }
    if (_backend) {
        s.set("RUNNER_BACKEND_URL", backend_url());
    }
    if (_exchange) {
        s.set("BYBIT_TESTNET_BASE_URL", exchange_url());
        s.set("BYBIT_API_KEY", _options.api_key);
        s.set("BYBIT_API_SECRET", _options.api_secret);
    }
}

}  // namespace zerva::testing
