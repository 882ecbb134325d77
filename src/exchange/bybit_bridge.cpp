#include "exchange/bybit_bridge.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge_detail.h"

namespace zerva::exchange {

namespace {

struct AdapterState {
    std::mutex mutex;
    std::shared_ptr<BybitClient> client;
    std::shared_ptr<common::Clock> clock;
    std::optional<bool> demo;
    std::optional<double> timeout;
};

AdapterState& state() {
    static AdapterState s;
    return s;
}

}  // namespace

namespace detail {

std::shared_ptr<common::Clock> adapter_clock() {
    std::lock_guard lock(state().mutex);
    return state().clock ? state().clock : common::system_clock();
}

namespace {

void emit(spdlog::level::level_enum level, const std::string& message) {
    common::get_logger(common::LOGGER_EXCHANGE)
        ->log(spdlog::source_loc{}, level, spdlog::string_view_t(message));
}

}  // namespace

void log_info(std::string_view fmt, const std::vector<Json>& args) {
    emit(spdlog::level::info, common::format_log(fmt, args));
}
void log_debug(std::string_view fmt, const std::vector<Json>& args) {
    emit(spdlog::level::debug, common::format_log(fmt, args));
}
void log_warning(std::string_view fmt, const std::vector<Json>& args) {
    emit(spdlog::level::warn, common::format_log(fmt, args));
}
void log_error(std::string_view fmt, const std::vector<Json>& args) {
    emit(spdlog::level::err, common::format_log(fmt, args));
}

const Json& null_json() {
    static const Json n;
    return n;
}

// obj[key] for an object holding it, null otherwise.
const Json& field(const Json& obj, const char* key) {
    if (obj.is_object()) {
        const auto it = obj.find(key);
        if (it != obj.end()) {
            return *it;
        }
    }
    return null_json();
}

// result.list of an answer; missing or of the wrong type counts as empty.
Json result_list(const Json& answer) {
    const Json& list = field(field(answer, "result"), "list");
    return list.is_array() ? list : Json::array();
}

// The value's text: strings as they are, anything else in its text form.
std::string json_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : common::text_str(value);
}

Json answer(long long ret_code, const std::string& ret_msg, Json result) {
    return Json{{"retCode", ret_code}, {"retMsg", ret_msg}, {"result", std::move(result)}};
}

std::string strip_fixed_10(double value) {
    std::string s = common::text_fixed(value, 10);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') {
            s.pop_back();
        }
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
    }
    return s.empty() ? "0" : s;
}

// An accepted spot buy's answer gains result.qty, the quantity text sent: after a raise to the

}  // namespace detail

using namespace detail;

// ---- demo flag, clock, client ----

void init_adapter() {
    (void)DEMO_MODE();
}

bool DEMO_MODE() {
    std::lock_guard lock(state().mutex);
    if (!state().demo) {
        state().demo = common::to_lower(common::settings().get("DEMO_MODE").value_or("false")) == "true";
    }
    return *state().demo;
}

void _set_demo_mode_for_tests(std::optional<bool> demo) {
    std::lock_guard lock(state().mutex);
    state().demo = demo;
}

void set_adapter_clock(std::shared_ptr<common::Clock> clock) {
    std::lock_guard lock(state().mutex);
    state().clock = std::move(clock);
}

void _set_request_timeout_for_tests(std::optional<double> seconds) {
    std::lock_guard lock(state().mutex);
    state().timeout = seconds;
}

void reset_http_session() {
    std::lock_guard lock(state().mutex);
    state().client.reset();
}

std::shared_ptr<BybitClient> _get_session() {
    std::lock_guard lock(state().mutex);
    if (state().client) {
        return state().client;
    }
    const auto key = common::settings().get("BYBIT_API_KEY");
    const auto secret = common::settings().get("BYBIT_API_SECRET");
    if (!key || key->empty() || !secret || secret->empty()) {
        throw std::runtime_error(
            "ENV non caricato o variabili mancanti: BYBIT_API_KEY e/o BYBIT_API_SECRET non trovate");
    }
    BybitClientOptions options;
    options.api_key = *key;
    options.api_secret = *secret;
    options.recv_window_ms = BYBIT_RECV_WINDOW_MS;
    options.timeout_seconds = state().timeout.value_or(BYBIT_REQUEST_TIMEOUT_SEC);
    state().client = std::make_shared<BybitClient>(std::move(options));
    return state().client;
}

namespace detail {

bool _is_spot(const MarketType& market_type) {
    return common::to_lower(common::trim(market_type.value_or(""))) == "spot";
}

}  // namespace detail

std::string _get_category(const MarketType& market_type) {
    return _is_spot(market_type) ? "spot" : "linear";
}

// ---- number readers ----

double _safe_float(const Json& value, double default_value) {
    if (value.is_null()) {
        return default_value;
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    const std::string text = common::trim(json_text(value));
    if (text.empty()) {
        return default_value;
    }
    return common::parse_double(text).value_or(default_value);
}

namespace detail {

double _env_float(const std::string& name, double default_value) {
    const auto raw = common::settings().get(name);
    if (!raw) {
        return default_value;
    }
    const std::string text = common::trim(*raw);
    if (text.empty()) {
        return default_value;
    }
    // A non-finite setting would turn a threshold off or make a wait endless.
    const auto v = common::parse_double(text);
    return v && std::isfinite(*v) ? *v : default_value;
}

std::optional<double> _optional_positive_float(const Json& value) {
    if (value.is_null() || common::trim(json_text(value)).empty()) {
        return std::nullopt;
    }
    const double v = _safe_float(value, 0.0);
    if (v > 0) {
        return v;
    }
    return std::nullopt;
}

}  // namespace detail

long long _answer_ret_code(const Json& answer) {
    const Json& code = field(answer, "retCode");
    if (code.is_boolean()) {
        return code.get<bool>() ? 1 : 0;
    }
    if (code.is_number_integer() || code.is_number_unsigned()) {
        return code.get<long long>();
    }
    if (code.is_number_float()) {
        const double d = code.get<double>();
        return std::isfinite(d) ? static_cast<long long>(d) : -1;
    }
    if (code.is_string()) {
        // Whole numbers only: "0" and " 10001 " read, "0.0" does not.
        std::string t = common::trim(code.get<std::string>());
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (i >= t.size() || t.size() > 18 ||
            !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return -1;
        }
        return std::stoll(t);
    }
    return -1;
}

}  // namespace zerva::exchange
