#include "exchange/bybit_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "common/secrets.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "net/http_session.h"

namespace zerva::exchange {

namespace {

constexpr std::size_t ERROR_BODY_EXCERPT = 300;

// POST fields the exchange expects as strings, whatever the caller passed.
constexpr std::array<std::string_view, 5> STRING_FIELDS = {"qty", "price", "triggerPrice", "takeProfit",
                                                           "stopLoss"};

std::string value_text(const Json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? "true" : "false";
    }
    return v.dump();
}

Json prepare_body(const Json& params) {
    Json body = Json::object();
    if (!params.is_object()) {
        return body;
    }
    for (const auto& [key, value] : params.items()) {
        if (value.is_null()) {
            continue;
        }
        const bool string_field =
            std::find(STRING_FIELDS.begin(), STRING_FIELDS.end(), key) != STRING_FIELDS.end();
        if (string_field && value.is_number()) {
            body[key] = common::text_str(value);
        } else if (key == "positionIdx" && value.is_string()) {
            const auto n = common::parse_double(value.get<std::string>());
            body[key] = (n && std::isfinite(*n)) ? Json(static_cast<long long>(*n)) : value;
        } else {
            body[key] = value;
        }
    }
    return body;
}

long long now_ms() {
    // Signing time is checked by the server against real time: never a test clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) {
        return false;
    }
    int n = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 65535;
}

// The host of an http(s) URL without user info; absent when the URL is not of that form.
std::optional<std::string> url_host(const std::string& url) {
    const std::string lower = common::to_lower(url);
    std::size_t start = 0;
    if (lower.rfind("http://", 0) == 0) {
        start = 7;
    } else if (lower.rfind("https://", 0) == 0) {
        start = 8;
    } else {
        return std::nullopt;
    }
    const auto end = url.find_first_of("/?#", start);
    const std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User info could hide the real host ("http://127.0.0.1@example.com"): refuse it outright.
    if (authority.empty() || authority.find('@') != std::string::npos) {
        return std::nullopt;
    }
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !valid_port(std::string_view(rest).substr(1)))) {
            return std::nullopt;
        }
        return authority.substr(1, close - 1);
    }
    const auto colon = authority.find(':');
    if (colon != std::string::npos && !valid_port(std::string_view(authority).substr(colon + 1))) {
        return std::nullopt;
    }
    return authority.substr(0, colon);
}

constexpr std::size_t MIN_REDACTED_LENGTH = common::MIN_SECRET_LENGTH;
constexpr const char* REDACTED = common::REDACTED;

// Plainly or behind JSON escapes ("\u0048KEY..."): a body that is not decoded as JSON (an error
// status) still must not carry the key on into a message.
std::string redact_text(const std::string& text, const std::vector<std::string>& credentials) {
    return common::redact_values(text, credentials);
}

// Strings and member names alike; answers are at most MAX_JSON_DEPTH deep.
void redact_strings(Json& value, const std::vector<std::string>& credentials) {
    if (value.is_string()) {
        value = redact_text(value.get<std::string>(), credentials);
    } else if (value.is_array()) {
        for (auto& item : value) {
            redact_strings(item, credentials);
        }
    } else if (value.is_object()) {
        Json renamed = Json::object();
        for (auto& [key, item] : value.items()) {
            redact_strings(item, credentials);
            renamed[redact_text(key, credentials)] = std::move(item);
        }
        value = std::move(renamed);
    }
}

// Whether a decoded answer could hold a credential: it occurs in the raw text, or the text has
// an escape, behind which one could hide ("\u0041..."). Most answers have neither, and the
// walk over every string of them is skipped.
bool may_hold_credential(std::string_view body, const std::vector<std::string>& credentials) {
    if (body.find('\\') != std::string_view::npos) {
        return true;
    }
    return std::any_of(credentials.begin(), credentials.end(), [body](const std::string& c) {
        return c.size() >= MIN_REDACTED_LENGTH && body.find(c) != std::string_view::npos;
    });
}

// The URL as it may be logged: user info (which may hold a password) masked. Up to the last '@',
// since a password may itself hold '/' or '@'; masking too much of a refused URL costs nothing.
std::string url_for_log(const std::string& url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto at = url.rfind('@');
    if (at == std::string::npos || at < start) {
        return url;
    }
    return url.substr(0, start) + REDACTED + url.substr(at);
}

}  // namespace

FailedRequestError::FailedRequestError(std::string request, std::string message, long status_code)
    : std::runtime_error(message + ". Request: " + request),
      _request(std::move(request)),
      _message(std::move(message)),
      _status_code(status_code) {}

RequestRejectedError::RequestRejectedError(std::string request, std::string message, long long status_code)
    : std::runtime_error(message + " (ErrCode: " + std::to_string(status_code) + "). Request: " + request),
      _request(std::move(request)),
      _message(std::move(message)),
      _status_code(status_code) {}

std::string sign_hmac_sha256(const std::string& secret, const std::string& payload) {
    return common::hmac_sha256_hex(secret, payload);
}

std::string string_to_sign(long long timestamp_ms, const std::string& api_key, int recv_window_ms,
                           const std::string& query_or_body) {
    return std::to_string(timestamp_ms) + api_key + std::to_string(recv_window_ms) + query_or_body;
}

std::string build_query_string(const Json& params) {
    if (!params.is_object()) {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, value] : params.items()) {
        if (!value.is_null()) {
            pairs.emplace_back(key, value_text(value));
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += net::url_encode(key) + "=" + net::url_encode(value);
    }
    return out;
}

bool is_loopback_host(const std::string& host) {
    const std::string h = common::to_lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") {
        return true;
    }
    // Dotted quad with the first octet 127; shortened or octal forms are not accepted.
    int parts = 0;
    int first = -1;
    std::size_t i = 0;
    while (i <= h.size()) {
        const auto dot = h.find('.', i);
        const std::string part = h.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        if (part.size() > 1 && part.front() == '0') {
            return false;
        }
        const int n = std::stoi(part);
        if (n > 255) {
            return false;
        }
        if (parts == 0) {
            first = n;
        }
        ++parts;
        if (dot == std::string::npos) {
            break;
        }
        i = dot + 1;
    }
    return parts == 4 && first == 127;
}

std::string resolve_testnet_base_url() {
    const auto raw = common::settings().get("BYBIT_TESTNET_BASE_URL");
    if (!raw) {
        return BYBIT_TESTNET_URL;
    }
    std::string url = common::trim(*raw);
    if (url.empty()) {
        return BYBIT_TESTNET_URL;
    }
    const auto host = url_host(url);
    if (!host || !is_loopback_host(*host)) {
        common::exchange_logger()->error(common::format_log(
            "[BYBIT] BYBIT_TESTNET_BASE_URL rifiutato (ammessi solo indirizzi di loopback): %r; uso %s",
            {url_for_log(url), BYBIT_TESTNET_URL}));
        return BYBIT_TESTNET_URL;
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

BybitClient::BybitClient(BybitClientOptions options)
    : _options(std::move(options)),
      _base_url(resolve_testnet_base_url()),
      _session(std::make_unique<net::HttpSession>()) {
    common::remember_secret(_options.api_key);
    common::remember_secret(_options.api_secret);
}

BybitClient::~BybitClient() = default;

Json BybitClient::request(const std::string& method, const std::string& path, const Json& params, bool auth) {
    const bool is_post = method == "POST";
    net::HttpRequest req;
    req.method = method;
    req.timeout_seconds = _options.timeout_seconds;
    // The key travels in a header: never hand it to a host a redirect names.
    req.follow_redirects = false;
    std::string payload;
    std::string request_text;
    if (is_post) {
        const Json body = prepare_body(params);
        payload = body.dump();
        req.url = _base_url + path;
        req.body = payload;
        req.headers.emplace_back("Content-Type", "application/json");
        request_text = method + " " + path + ": " + payload;
    } else {
        payload = build_query_string(params);
        req.url = _base_url + path + (payload.empty() ? "" : "?" + payload);
        request_text = method + " " + path + (payload.empty() ? "" : "?" + payload);
    }
    if (auth) {
        const long long ts = now_ms();
        const std::string sign = sign_hmac_sha256(
            _options.api_secret, string_to_sign(ts, _options.api_key, _options.recv_window_ms, payload));
        req.headers.emplace_back("X-BAPI-API-KEY", _options.api_key);
        req.headers.emplace_back("X-BAPI-SIGN", sign);
        req.headers.emplace_back("X-BAPI-SIGN-TYPE", "2");
        req.headers.emplace_back("X-BAPI-TIMESTAMP", std::to_string(ts));
        req.headers.emplace_back("X-BAPI-RECV-WINDOW", std::to_string(_options.recv_window_ms));
    }

    // POSTs share the warm connection: the session never sends one twice and reuses the
    // connection for one only when it was used moments ago.
    const net::HttpResponse resp = _session->request(req);
    // The exchange echoes its string to sign, which holds the API key, in a signature error
    // (10004): no key or secret may travel on into answers, errors and the log lines that quote them.
    const std::vector<std::string> credentials = {_options.api_key, _options.api_secret};
    if (resp.status != 200) {
        std::string message = "HTTP " + std::to_string(resp.status) + " " + resp.reason;
        if (!resp.body.empty()) {
            message += ": " + redact_text(resp.body, credentials).substr(0, ERROR_BODY_EXCERPT);
        }
        throw FailedRequestError(request_text, message, resp.status);
    }
    Json answer = common::parse_json_or_discarded(resp.body);
    if (answer.is_discarded()) {
        throw FailedRequestError(request_text, "Conflict. Could not decode JSON.", 409);
    }
    if (may_hold_credential(resp.body, credentials)) {
        redact_strings(answer, credentials);
    }
    if (_options.raise_on_rejection && answer.is_object() && answer.contains("retCode") &&
        !answer["retCode"].is_null()) {
        const Json& code = answer["retCode"];
        std::optional<double> value;
        if (code.is_number()) {
            value = code.get<double>();
        } else if (code.is_string()) {
            value = common::parse_double(code.get<std::string>());
        }
        // An unreadable code is a rejection too, reported as -1.
        const bool readable = value && std::isfinite(*value) && std::fabs(*value) < 1e15;
        const long long ret = readable ? static_cast<long long>(*value) : -1;
        if (ret != 0) {
            const Json msg = answer.value("retMsg", Json());
            throw RequestRejectedError(request_text, msg.is_null() ? "" : common::text_str(msg), ret);
        }
    }
    return answer;
}

Json BybitClient::get_server_time() {
    return request("GET", "/v5/market/time", Json::object(), false);
}
Json BybitClient::get_tickers(const Json& params) {
    return request("GET", "/v5/market/tickers", params, false);
}
Json BybitClient::get_kline(const Json& params) {
    return request("GET", "/v5/market/kline", params, false);
}
Json BybitClient::get_instruments_info(const Json& params) {
    return request("GET", "/v5/market/instruments-info", params, false);
}
Json BybitClient::get_positions(const Json& params) {
    return request("GET", "/v5/position/list", params, true);
}
Json BybitClient::get_wallet_balance(const Json& params) {
    return request("GET", "/v5/account/wallet-balance", params, true);
}
Json BybitClient::place_order(const Json& params) {
    return request("POST", "/v5/order/create", params, true);
}
Json BybitClient::set_trading_stop(const Json& params) {
    return request("POST", "/v5/position/trading-stop", params, true);
}
Json BybitClient::get_open_orders(const Json& params) {
    return request("GET", "/v5/order/realtime", params, true);
}
Json BybitClient::get_order_history(const Json& params) {
    return request("GET", "/v5/order/history", params, true);
}
Json BybitClient::set_leverage(const Json& params) {
    return request("POST", "/v5/position/set-leverage", params, true);
}
Json BybitClient::switch_margin_mode(const Json& params) {
    return request("POST", "/v5/position/switch-isolated", params, true);
}
Json BybitClient::switch_position_mode(const Json& params) {
    return request("POST", "/v5/position/switch-mode", params, true);
}
Json BybitClient::cancel_all_orders(const Json& params) {
    return request("POST", "/v5/order/cancel-all", params, true);
}

}  // namespace zerva::exchange
