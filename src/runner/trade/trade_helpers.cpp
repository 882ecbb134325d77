#include "runner/trade/trade_helpers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/runner_service.h"

namespace zerva::runner {

namespace {

// Doubles at or beyond 2^63 do not fit a long long; truncation of them is undefined.
constexpr double INT64_LIMIT = 9223372036854775808.0;

}  // namespace

std::pair<std::string, std::optional<std::string>> _symbol_spot_base_quote(const Json& symbol) {
    if (!symbol.is_string()) {
        return {"", std::nullopt};
    }
    const std::string sym = common::to_upper(common::trim(symbol.get_ref<const std::string&>()));
    if (sym.empty()) {
        return {"", std::nullopt};
    }
    // The first matching suffix wins. No entry is the ending of another, so their order has no
    // effect now; a new quote that ends in a listed one would have to stand before it.
    static constexpr std::array<const char*, 6> QUOTES = {"USDT", "USDC", "USD", "EUR", "BTC", "ETH"};
    for (const char* quote : QUOTES) {
        const std::string q(quote);
        // The symbol must be longer than the quote, which keeps the base from being empty: "USDT"
        // alone comes back as base USDT without a quote, while " ethbtc " gives ETH and BTC.
        if (sym.size() > q.size() && sym.compare(sym.size() - q.size(), q.size(), q) == 0) {
            return {sym.substr(0, sym.size() - q.size()), q};
        }
    }
    return {sym, std::nullopt};
}

std::optional<std::string> _infer_quote_currency_from_symbol(const Json& symbol) {
    return _symbol_spot_base_quote(symbol).second;
}

// The sign follows the side: entry 100, exit 110 and quantity 2 give 20 for LONG and -20 for
// SHORT. Fees are not part of the sum.
std::optional<double> _realized_pnl_for_close(const std::string& side, std::optional<double> entry_price,
                                              std::optional<double> exit_price, std::optional<double> qty) {
    if (!entry_price || !exit_price || !qty) {
        return std::nullopt;
    }
    const std::string s = common::to_upper(common::trim(side));
    if (s == "LONG") {
        return (*exit_price - *entry_price) * *qty;
    }
    if (s == "SHORT") {
        return (*entry_price - *exit_price) * *qty;
    }
    return std::nullopt;
}

bool _bybit_is_leverage_not_modified(const Json& value) {
    const auto code = trade::read_integer(value);
    return code && *code == BYBIT_RET_LEVERAGE_NOT_MODIFIED;
}

namespace trade {

std::optional<std::string> margin_mode_of(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    std::string mode = common::to_lower(common::trim(value.get_ref<const std::string&>()));
    if (mode == "cross" || mode == "isolated") {
        return mode;
    }
    return std::nullopt;
}

// A key without a value in the answer is left out of the summary, so readers must expect any of
// the four to be missing.
Json order_summary(const Json& result) {
    Json summary = Json::object();
    const std::pair<const char*, const char*> keys[] = {{"price", "price"},
                                                        {"avg_price", "avgPrice"},
                                                        {"order_id", "orderId"},
                                                        {"order_link_id", "orderLinkId"}};
    for (const auto& [name, source] : keys) {
        if (has_value(result, source)) {
            summary[name] = result.at(source);
        }
    }
    return summary;
}

std::optional<std::string> order_id_of(const Json& result) {
    for (const char* key : {"orderId", "orderID", "order_id"}) {
        if (is_filled(field(result, key))) {
            return text_of(result.at(key));
        }
    }
    return std::nullopt;
}

// Rethrows the current exception to learn its type. With no exception being handled, the bare
// throw would end the program through std::terminate.
std::string describe_current_error() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

double spot_min_base_qty_eps() {
    return common::settings().get_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
}

}  // namespace trade

// ---- RunnerService: the pure entry rules ----

std::optional<long long> RunnerService::_coerce_leverage_int(const Json& value) {
    // Accepts numbers and text such as "10x" or " 10X ". Fractions are cut toward zero, so 10.9
    // gives 10 and 0.5 gives 0, which is a present value and not an absent one.
    if (value.is_null()) {
        return std::nullopt;
    }
    std::string text = common::to_lower(common::trim(trade::text_of(value)));
    // Any number of trailing x's is removed; text made of nothing else ends up empty and counts as
    // not given.
    while (!text.empty() && text.back() == 'x') {
        text.pop_back();
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const auto number = common::parse_double(text);
    // The range test must come before the cast, since converting a NaN, an infinity or a too large
    // double to long long is undefined.
    if (!number || !std::isfinite(*number) || std::fabs(*number) >= INT64_LIMIT) {
        return std::nullopt;
    }
    return static_cast<long long>(*number);
}

long long RunnerService::_resolve_entry_leverage_int(const Json& command) const {
    auto leverage = _coerce_leverage_int(trade::field(command, "leverage"));
    const auto bot_config = _bot_engine.entry_defaults().config;
    if (!leverage && bot_config) {
        leverage = _coerce_leverage_int(trade::field(*bot_config, "leverage"));
    }
    if (!leverage || *leverage < 1) {
        return 1;
    }
    return *leverage;
}

std::optional<std::string> RunnerService::_normalize_margin_mode_for_entry(const Json& command) const {
    for (const char* key : {"margin_mode", "margin"}) {
        if (auto mode = trade::margin_mode_of(trade::field(command, key))) {
            return mode;
        }
    }
    if (const auto bot_config = _bot_engine.entry_defaults().config) {
        const Json& config = *bot_config;
        // A non-empty margin_mode of any other value hides the configuration's margin.
        const Json& mode = trade::is_blank_value(trade::field(config, "margin_mode"))
                               ? trade::field(config, "margin")
                               : trade::field(config, "margin_mode");
        return trade::margin_mode_of(mode);
    }
    return std::nullopt;
}

std::optional<Json> RunnerService::_entry_market_source_value(const Json& command) const {
    if (trade::has_value(command, "market_type")) {
        return command.at("market_type");
    }
    const auto bot_config = _bot_engine.entry_defaults().config;
    if (bot_config && trade::has_value(*bot_config, "market_type")) {
        return bot_config->at("market_type");
    }
    return std::nullopt;
}

// No market type, or a blank one, counts as a perpetual, so leverage applies. Otherwise
// _market_type_is_futures decides, and "spot" gives false.
bool RunnerService::_entry_applies_bybit_perp_leverage(const Json& command) const {
    const auto source = _entry_market_source_value(command);
    if (!source) {
        return true;
    }
    if (source->is_string() && common::trim(source->get_ref<const std::string&>()).empty()) {
        return true;
    }
    return _market_type_is_futures(*source);
}

// Only "spot", in any case and with spaces around it, selects the spot market; everything else,
// "inverse" included, goes out as linear.
std::string RunnerService::_bybit_bridge_market_type(const Json& command) const {
    const auto source = _entry_market_source_value(command);
    if (source && common::to_lower(common::trim(trade::text_of(*source))) == "spot") {
        return "spot";
    }
    return "linear";
}

bool RunnerService::_market_type_is_futures(const Json& market_type) {
    if (market_type.is_null()) {
        return false;
    }
    const std::string text = common::to_lower(common::trim(trade::text_of(market_type)));
    if (text.empty()) {
        return false;
    }
    // "future" may appear anywhere in the text, so "futures" and "usdt_future" both match, while
    // the other names must match in full.
    return text.find("future") != std::string::npos || text == "linear" || text == "inverse" ||
           text == "perp" || text == "perpetual";
}

std::optional<double> RunnerService::_config_pct_value(const std::vector<std::string>& keys) const {
    const auto bot_config = _bot_engine.entry_defaults().config;
    if (!bot_config) {
        return std::nullopt;
    }
    for (const auto& key : keys) {
        const Json& value = trade::field(*bot_config, key.c_str());
        if (value.is_null()) {
            continue;
        }
        std::optional<double> pct;
        if (value.is_string()) {
            std::string text = common::trim(value.get_ref<const std::string&>());
            if (text.empty()) {
                continue;
            }
            if (text.back() == '%') {
                text.pop_back();
                text = common::trim(text);
            }
            pct = trade::read_number(Json(text));
        } else {
            pct = trade::read_number(value);
        }
        if (!pct || *pct <= 0.0) {
            continue;
        }
        // Values of 1 or less are fractions: 0.02 means 2 %.
        return *pct <= 1.0 ? *pct * 100.0 : *pct;
    }
    return std::nullopt;
}

namespace {

// The order sets the priority. In the configuration even "take_profit" is read as a percentage,
// whereas the same key in a command is a price.
const std::vector<std::string>& tp_pct_keys() {
    static const std::vector<std::string> keys = {"take_profit_pct", "tp_pct", "take_profit", "tp",
                                                  "takeprofit"};
    return keys;
}

const std::vector<std::string>& sl_pct_keys() {
    static const std::vector<std::string> keys = {"stop_loss_pct", "sl_pct", "stop_loss", "sl", "stoploss"};
    return keys;
}

}  // namespace

// Each level is settled on its own: the argument first, then the command's price, then the
// configured percentage of the average price. With an average of 200, take-profit 5 % and
// stop-loss 2 %, LONG gives 210 and 196, SHORT gives 190 and 204. The pair is returned with the
// stop-loss first.
std::pair<std::optional<double>, std::optional<double>> RunnerService::_resolve_sl_tp_for_bybit_set(
    const Json& command, const std::string& side, std::optional<double> stop_loss,
    std::optional<double> take_profit, std::optional<double> avg_price) const {
    std::optional<double> sl = stop_loss ? stop_loss : trade::read_number(trade::field(command, "stop_loss"));
    std::optional<double> tp =
        take_profit ? take_profit : trade::read_number(trade::field(command, "take_profit"));
    // Percentages need a positive average price and a LONG or SHORT side. Without them a level not
    // given as a price stays absent.
    if (avg_price && *avg_price > 0.0) {
        const double avg = *avg_price;
        const std::string s = common::to_upper(common::trim(side));
        const auto tp_pct = _config_pct_value(tp_pct_keys());
        const auto sl_pct = _config_pct_value(sl_pct_keys());
        if (!tp && tp_pct && *tp_pct > 0.0) {
            if (s == "LONG") {
                tp = avg * (1.0 + *tp_pct / 100.0);
            } else if (s == "SHORT") {
                tp = avg * (1.0 - *tp_pct / 100.0);
            }
        }
        if (!sl && sl_pct && *sl_pct > 0.0) {
            if (s == "LONG") {
                sl = avg * (1.0 - *sl_pct / 100.0);
            } else if (s == "SHORT") {
                sl = avg * (1.0 + *sl_pct / 100.0);
            }
        }
    }
    return {sl, tp};
}

bool RunnerService::_config_has_stop_pcts() const {
    return _config_pct_value(tp_pct_keys()).has_value() || _config_pct_value(sl_pct_keys()).has_value();
}

// Two absent prices match; one absent price does not match a present one.
bool RunnerService::_audit_price_close(std::optional<double> a, std::optional<double> b, double rel_tol) {
    if (!a && !b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    // Also lets two equal infinities match, whose difference would be NaN and fail the comparison
    // below.
    if (*a == *b) {
        return true;
    }
    // The floor of 1.0 makes the tolerance absolute for small prices. With rel_tol 0.001, 50000
    // and 50040 match (40 against 50.04), and below 1 the allowed gap stays 0.001.
    const double scale = std::max({std::fabs(*a), std::fabs(*b), 1.0});
    return std::fabs(*a - *b) <= rel_tol * scale;
}

bool RunnerService::_audit_qty_close(double a, double b, double rel_tol) {
    // The floor is tiny here because quantities are often far below 1. With rel_tol 0.01, 0.0010
    // and 0.0011 differ; a floor of 1.0 would let them match.
    const double scale = std::max({std::fabs(a), std::fabs(b), 1e-12});
    return std::fabs(a - b) <= rel_tol * scale;
}

std::pair<std::optional<double>, std::optional<double>> RunnerService::_parse_bybit_spot_fill_avg_qty(
    const Json& answer) {
    if (!answer.is_object()) {
        return {std::nullopt, std::nullopt};
    }
    const Json& result = trade::field(answer, "result");
    // Zero, blank or unreadable values are passed over, so avgPrice "0" with avgEntryPrice "101.5"
    // gives 101.5. Price and quantity are searched separately, and either may be absent.
    auto first_positive = [&](std::initializer_list<const char*> keys) -> std::optional<double> {
        for (const char* key : keys) {
            const Json& v = trade::field(result, key);
            if (v.is_null()) {
                continue;
            }
            const auto number = common::parse_double(common::trim(trade::text_of(v)));
            if (number && std::isfinite(*number) && *number > 0.0) {
                return number;
            }
        }
        return std::nullopt;
    };
    return {first_positive({"avgPrice", "avgEntryPrice", "avg_entry_price"}),
            first_positive({"cumExecQty", "execQty", "filledQty", "qty"})};
}

}  // namespace zerva::runner
