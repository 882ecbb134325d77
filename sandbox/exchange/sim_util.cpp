#include "sandbox/exchange/sim_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>

namespace zerva::sandbox::sim {

std::optional<Decimal> parse_decimal(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    std::size_t i = 0;
    if (text[0] == '-' || text[0] == '+') {
        i = 1;
    }
    int digits = 0;
    int decimals = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            ++digits;
            if (point) {
                ++decimals;
            }
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    std::string copy(text[0] == '+' ? text.substr(1) : text);
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (ec != std::errc() || ptr != copy.data() + copy.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return Decimal{value, decimals};
}

std::string fixed(double value, int decimals) {
    if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) {
        value = 0.0;  // never "-0.00"
    }
    std::array<char, 64> buf{};
    const auto [ptr, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) {
        return "0";
    }
    return std::string(buf.data(), ptr);
}

std::string trimmed(double value, int max_decimals) {
    std::string s = fixed(value, max_decimals);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') {
            s.pop_back();
        }
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
    }
    return s.empty() || s == "-0" ? "0" : s;
}

double round_to(double value, double step) {
    return step > 0 ? std::round(value / step) * step : value;
}

double floor_to(double value, double step) {
    // The small nudge keeps 0.3/0.1 from flooring to 2.
    return step > 0 ? std::floor(value / step + 1e-9) * step : value;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    std::uint64_t z = a + 0x9E3779B97F4A7C15ULL + (b << 6) + (b >> 2) + b * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t hash_text(std::string_view text) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ULL;
    }
    return h;
}

double unit(std::uint64_t key) {
    return static_cast<double>(mix(key, 0x5DEECE66DULL) >> 11) * 0x1.0p-53;
}

double normal(std::uint64_t key) {
    const double u1 = 1.0 - unit(mix(key, 1));  // (0, 1]
    const double u2 = unit(mix(key, 2));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::string hmac_sha256_hex(std::string_view secret, std::string_view payload) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest.data(), &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string iso_ms(std::int64_t unix_ms) {
    const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::array<char, 40> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf.data(), n);
    const auto ms = static_cast<int>(unix_ms % 1000);
    std::array<char, 8> frac{};
    std::snprintf(frac.data(), frac.size(), ".%03dZ", ms);
    return out + frac.data();
}

std::optional<std::string> param_text(const zerva::Json& params, const std::string& key) {
    if (!params.is_object()) {
        return std::nullopt;
    }
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_number() || it->is_boolean()) {
        return it->dump();
    }
    throw ApiError(10001, "params error: " + key + " invalid");
}

std::string required_text(const zerva::Json& params, const std::string& key) {
    auto value = param_text(params, key);
    if (!value || value->empty()) {
        throw ApiError(10001, "params error: " + key + " is required");
    }
    return *value;
}

std::optional<Decimal> param_decimal(const zerva::Json& params, const std::string& key) {
    const auto text = param_text(params, key);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    auto value = parse_decimal(*text);
    if (!value) {
        throw ApiError(10001, "params error: " + key + " invalid");
    }
    return value;
}

std::optional<bool> param_bool(const zerva::Json& params, const std::string& key) {
    const auto text = param_text(params, key);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    if (*text == "true" || *text == "1") {
        return true;
    }
    if (*text == "false" || *text == "0") {
        return false;
    }
    throw ApiError(10001, "params error: " + key + " invalid");
}

std::optional<long long> param_int(const zerva::Json& params, const std::string& key) {
    const auto text = param_text(params, key);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || ptr != text->data() + text->size()) {
        throw ApiError(10001, "params error: " + key + " invalid");
    }
    return value;
}

}  // namespace zerva::sandbox::sim
