#include "exchange/bybit_bridge.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge_detail.h"

namespace zerva::exchange {

namespace detail {

namespace {

void emit(spdlog::level::level_enum level, const std::string& message) {
    common::exchange_logger()->log(spdlog::source_loc{}, level, spdlog::string_view_t(message));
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

// result.list of an answer; missing or of the wrong type counts as empty.
Json result_list(const Json& answer) {
    const Json& list = common::field(common::field(answer, "result"), "list");
    return list.is_array() ? list : Json::array();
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

BybitAdapter::BybitAdapter(std::shared_ptr<common::Clock> clock) : _clock(std::move(clock)) {}

void BybitAdapter::init() const {
    (void)DEMO_MODE();
}

bool BybitAdapter::DEMO_MODE() const {
    std::lock_guard lock(_mutex);
    if (!_demo) {
        _demo_setting = common::settings().get("DEMO_MODE");
        _demo = common::to_lower(_demo_setting.value_or("false")) == "true";
    }
    return *_demo;
}

std::optional<std::string> BybitAdapter::demo_mode_setting() const {
    (void)DEMO_MODE();
    std::lock_guard lock(_mutex);
    return _demo_setting;
}

void BybitAdapter::_set_demo_mode(std::optional<bool> demo) {
    std::lock_guard lock(_mutex);
    _demo = demo;
}

void BybitAdapter::set_clock(std::shared_ptr<common::Clock> clock) {
    std::lock_guard lock(_mutex);
    _clock = std::move(clock);
}

std::shared_ptr<common::Clock> BybitAdapter::clock() const {
    std::lock_guard lock(_mutex);
    return _clock ? _clock : common::system_clock();
}

void BybitAdapter::_set_request_timeout(std::optional<double> seconds) {
    std::lock_guard lock(_mutex);
    _timeout = seconds;
}

void BybitAdapter::reset_http_session() {
    std::lock_guard lock(_mutex);
    _client.reset();
}

std::shared_ptr<BybitClient> BybitAdapter::_get_session() const {
    std::lock_guard lock(_mutex);
    if (_client) {
        return _client;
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
    options.timeout_seconds = _timeout.value_or(BYBIT_REQUEST_TIMEOUT_SEC);
    _client = std::make_shared<BybitClient>(std::move(options));
    return _client;
}

namespace detail {

bool _is_spot(const MarketType& market_type) {
    return market_type.is_spot();
}

}  // namespace detail

std::string _get_category(const MarketType& market_type) {
    return market_type.category();
}

// ---- number readers ----

double _safe_float(const Json& value, double default_value) {
    if (const auto v = common::read_number(value)) {
        return *v;
    }
    // The common reader turns a non-finite value away; this one has always let it through
    // ("nan", "inf", 1e999 as text), and its callers' comparisons are written for that.
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        return common::parse_double(common::trim(value.get_ref<const std::string&>()))
            .value_or(default_value);
    }
    return default_value;
}

namespace detail {

std::optional<double> _optional_positive_float(const Json& value) {
    if (value.is_null() || common::trim(common::text_of(value)).empty()) {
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
    const Json& code = common::field(answer, "retCode");
    // Whole numbers only: "0" and " 10001 " read, "0.0" does not; a text longer than 18
    // characters (its sign counted) never reads.
    if (code.is_string() && common::trim(code.get_ref<const std::string&>()).size() > 18) {
        return -1;
    }
    return common::read_integer(code).value_or(-1);
}

}  // namespace zerva::exchange
