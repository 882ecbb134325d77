#pragma once
// A small signed client for the exchange's V5 REST API, test network only. One HttpSession per
// client, reused. Requests are never retried: an order must never be sent twice.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace zerva::net {
class HttpSession;
}

namespace zerva::exchange {

inline constexpr const char* BYBIT_TESTNET_URL = "https://api-testnet.bybit.com";
inline constexpr int BYBIT_RECV_WINDOW_MS = 60000;
inline constexpr double BYBIT_REQUEST_TIMEOUT_SEC = 10.0;

// The failed-request error: an HTTP status other than 200, or a body that is not JSON (409).
class FailedRequestError : public std::runtime_error {
  public:
    FailedRequestError(std::string request, std::string message, long status_code);
    const std::string& request() const { return _request; }
    const std::string& message() const { return _message; }
    long status_code() const { return _status_code; }

  private:
    std::string _request;
    std::string _message;
    long _status_code;
};

// The request-rejected error of the raising mode: status_code is the answer's retCode.
class RequestRejectedError : public std::runtime_error {
  public:
    RequestRejectedError(std::string request, std::string message, long long status_code);
    const std::string& request() const { return _request; }
    const std::string& message() const { return _message; }
    long long status_code() const { return _status_code; }

  private:
    std::string _request;
    std::string _message;
    long long _status_code;
};

// Lower-case hex HMAC-SHA256 of `payload` keyed with `secret`.
std::string sign_hmac_sha256(const std::string& secret, const std::string& payload);
// timestamp + api key + recv window + (query string as sent | raw body as sent).
std::string string_to_sign(long long timestamp_ms, const std::string& api_key, int recv_window_ms,
                           const std::string& query_or_body);
// Sorted keys, null values dropped, each key and value percent-encoded once. Strings are sent as
// they are, booleans as true/false, numbers in their JSON form.
std::string build_query_string(const Json& params);

// True for 127.0.0.0/8, localhost and ::1 (written [::1] in a URL).
bool is_loopback_host(const std::string& host);
// The base address: BYBIT_TESTNET_BASE_URL when it is an http(s) URL on a loopback host,
// otherwise (refused with an error line) the test network.
std::string resolve_testnet_base_url();

struct BybitClientOptions {
    std::string api_key;
    std::string api_secret;
    int recv_window_ms = BYBIT_RECV_WINDOW_MS;
    // Raising mode: a non-zero retCode throws RequestRejectedError instead of coming back.
    bool raise_on_rejection = false;
    double timeout_seconds = BYBIT_REQUEST_TIMEOUT_SEC;
};

// Every operation returns the decoded answer (normally an object with retCode, retMsg,
// result). Throws FailedRequestError, RequestRejectedError (raising mode only) and lets
// net::ConnectionError through. Parameters are a JSON object; GET parameters go in the query.
// The key and the secret (8 characters or more) never come back in an answer or an error text:
// every occurrence reads "***".
class BybitClient {
  public:
    // The base address is resolved once, here.
    explicit BybitClient(BybitClientOptions options);
    ~BybitClient();
    BybitClient(const BybitClient&) = delete;
    BybitClient& operator=(const BybitClient&) = delete;

    const std::string& base_url() const { return _base_url; }
    bool raises_on_rejection() const { return _options.raise_on_rejection; }

    // Market data (unsigned).
    Json get_server_time();
    Json get_tickers(const Json& params);
    Json get_kline(const Json& params);
    Json get_instruments_info(const Json& params);
    // Account and trading (signed).
    Json get_positions(const Json& params);
    Json get_wallet_balance(const Json& params);
    Json place_order(const Json& params);
    Json set_trading_stop(const Json& params);
    Json get_open_orders(const Json& params);
    Json get_order_history(const Json& params);
    Json set_leverage(const Json& params);
    Json switch_margin_mode(const Json& params);    // /v5/position/switch-isolated
    Json switch_position_mode(const Json& params);  // /v5/position/switch-mode
    Json cancel_all_orders(const Json& params);

    // Any V5 call: method "GET" or "POST", path such as "/v5/order/create".
    Json request(const std::string& method, const std::string& path, const Json& params, bool auth);

  private:
    BybitClientOptions _options;
    std::string _base_url;
    std::unique_ptr<net::HttpSession> _session;
};

}  // namespace zerva::exchange
