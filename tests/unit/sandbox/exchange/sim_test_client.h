#pragma once
// A signed V5 client for the simulator tests, on cpp-httplib so the runner's own client is not
// under test here. Signatures are computed as the exchange documents them.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/json.h"
#include "sandbox/exchange/exchange_server.h"
#include "sandbox/exchange/sim_util.h"

namespace zerva::sandbox::testing {

struct SignOptions {
    std::string key = "sandbox-key";
    std::string secret = "sandbox-secret";
    std::string recv_window = "5000";
    long long timestamp_shift_ms = 0;
    bool sign_type = true;
    std::string override_sign;  // sends this instead of the computed signature
};

class SimClient {
  public:
    explicit SimClient(const ExchangeSimulator& sim)
        : _http(std::make_unique<httplib::Client>(sim.base_url())) {
        _http->set_keep_alive(true);
        _http->set_tcp_nodelay(true);
        _http->set_read_timeout(5, 0);
    }

    httplib::Client& http() { return *_http; }

    httplib::Result raw_get(const std::string& path, const std::string& query, const SignOptions* sign) {
        return _http->Get(query.empty() ? path : path + "?" + query, headers(query, sign));
    }
    httplib::Result raw_post(const std::string& path, const std::string& body, const SignOptions* sign) {
        return _http->Post(path, headers(body, sign), body, "application/json");
    }

    zerva::Json get(const std::string& path, const std::string& query, const SignOptions& sign = {}) {
        return parse(raw_get(path, query, &sign));
    }
    zerva::Json get_public(const std::string& path, const std::string& query) {
        return parse(raw_get(path, query, nullptr));
    }
    zerva::Json post(const std::string& path, const zerva::Json& body, const SignOptions& sign = {}) {
        return parse(raw_post(path, body.dump(), &sign));
    }
    zerva::Json admin(const std::string& path, const zerva::Json& body) {
        return parse(_http->Post(path, body.dump(), "application/json"));
    }
    zerva::Json admin_get(const std::string& path) { return parse(_http->Get(path)); }

    static zerva::Json parse(const httplib::Result& res) {
        if (!res) {
            return zerva::Json{{"transport_error", httplib::to_string(res.error())}};
        }
        auto json = zerva::Json::parse(res->body, nullptr, false);
        if (json.is_discarded()) {
            return zerva::Json{{"unparsed", res->body}, {"status", res->status}};
        }
        return json;
    }

  private:
    static httplib::Headers headers(const std::string& payload, const SignOptions* sign) {
        if (sign == nullptr) {
            return {};
        }
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() +
                              sign->timestamp_shift_ms;
        const std::string ts = std::to_string(now);
        httplib::Headers h{
            {"X-BAPI-API-KEY", sign->key},
            {"X-BAPI-TIMESTAMP", ts},
            {"X-BAPI-RECV-WINDOW", sign->recv_window},
            {"X-BAPI-SIGN",
             sign->override_sign.empty()
                 ? sim::hmac_sha256_hex(sign->secret, ts + sign->key + sign->recv_window + payload)
                 : sign->override_sign}};
        if (sign->sign_type) {
            h.emplace("X-BAPI-SIGN-TYPE", "2");
        }
        return h;
    }

    std::unique_ptr<httplib::Client> _http;
};

inline zerva::Json order_body(const std::string& category, const std::string& symbol, const std::string& side,
                              const std::string& qty) {
    return zerva::Json{
        {"category", category}, {"symbol", symbol}, {"side", side}, {"orderType", "Market"}, {"qty", qty}};
}

}  // namespace zerva::sandbox::testing
