#pragma once
// Small helpers of the exchange simulator: decimal text, deterministic randomness, signing, times.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zerva::sandbox::sim {

// A business rejection: answered as an envelope with this retCode and retMsg, under HTTP 200
// unless the exchange answers that case with another status.
class ApiError : public std::runtime_error {
  public:
    ApiError(int code, const std::string& message, int http_status = 200)
        : std::runtime_error(message), _code(code), _http_status(http_status) {}
    int code() const { return _code; }
    int http_status() const { return _http_status; }

  private:
    int _code;
    int _http_status;
};

struct Decimal {
    double value = 0.0;
    int decimals = 0;  // digits after the point as written
};

// A plain decimal ("12", "0.0100", "-3.5"); no exponent, no blanks, nothing else.
std::optional<Decimal> parse_decimal(std::string_view text);
// Fixed notation with exactly `decimals` digits.
std::string fixed(double value, int decimals);
// Fixed notation with at most `max_decimals` digits, trailing zeros (and point) stripped.
std::string trimmed(double value, int max_decimals = 8);
double round_to(double value, double step);
double floor_to(double value, double step);

// Deterministic randomness: everything the price engine draws is a pure function of its key.
std::uint64_t mix(std::uint64_t a, std::uint64_t b);
std::uint64_t hash_text(std::string_view text);
double unit(std::uint64_t key);    // [0, 1)
double normal(std::uint64_t key);  // standard normal

std::string hmac_sha256_hex(std::string_view secret, std::string_view payload);

std::int64_t unix_ms_now();  // real wall clock
std::string iso_ms(std::int64_t unix_ms);

// Request parameters: POST bodies and GET queries alike, as one JSON object.
std::optional<std::string> param_text(const zerva::Json& params, const std::string& key);
std::string required_text(const zerva::Json& params, const std::string& key);
std::optional<Decimal> param_decimal(const zerva::Json& params, const std::string& key);
std::optional<bool> param_bool(const zerva::Json& params, const std::string& key);
std::optional<long long> param_int(const zerva::Json& params, const std::string& key);

}  // namespace zerva::sandbox::sim
