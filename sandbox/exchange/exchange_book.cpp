#include "sandbox/exchange/exchange_book.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "sandbox/exchange/exchange_book_rules.h"

namespace zerva::sandbox::sim {

using zerva::Json;
using namespace detail;

ExchangeBook::ExchangeBook(std::uint64_t seed, bool fast, std::int64_t now_ms)
    : _engine(seed, fast, now_ms), _seed(seed), _now(now_ms) {
    _wallet = {{"USDT", 10000.0}, {"BTC", 0.0}, {"ETH", 0.0}};
    for (std::size_t i = 0; i < instrument_terms().size(); ++i) {
        if (instrument_terms()[i].category == "linear") {
            _positions[i] = Position{};
        }
    }
}

void ExchangeBook::advance(std::int64_t now_ms) {
    _now = std::max(_now, now_ms);
    _engine.advance(now_ms, [this](std::size_t i) { on_tick(i); });
}

void ExchangeBook::pin(std::size_t instrument, const QuoteOverride& quote) {
    _engine.pin(instrument, quote);
    on_tick(instrument);
}

// ---- argument helpers ------------------------------------------------------------------------

std::string ExchangeBook::category_arg(const Json& p, bool linear_only) const {
    std::string category = required_text(p, "category");
    if (category == "linear" || (!linear_only && category == "spot")) {
        return category;
    }
    if (linear_only && category == "spot") {
        throw ApiError(10001, "params error: category only support linear");
    }
    throw ApiError(10001, "params error: category invalid");
}

std::size_t ExchangeBook::instrument_arg(const Json& p, const std::string& category) const {
    const std::string symbol = required_text(p, "symbol");
    if (auto i = find_instrument(category, symbol)) {
        return *i;
    }
    if (category == "spot") {
        throw ApiError(170121, "Invalid symbol.");
    }
    throw ApiError(10001, "params error: symbol invalid");
}

std::string ExchangeBook::price_text(double value, const InstrumentTerms& terms) const {
    std::string text = fixed(value, terms.price_decimals);
    // Admin-set prices off the tick keep their digits, so tests read back what they set.
    if (std::fabs(std::stod(text) - value) > 1e-9 * std::max(1.0, std::fabs(value))) {
        text = trimmed(value, 10);
    }
    return text;
}

// ---- price-driven events ---------------------------------------------------------------------

void ExchangeBook::on_tick(std::size_t i) {
    check_resting(i);
    if (instrument_terms()[i].category == "linear") {
        check_stops(i);
    }
}

void ExchangeBook::check_resting(std::size_t i) {
    const Quote& q = _engine.quote(i);
    for (Order& o : _orders) {
        if (o.instrument != i || o.status != "New") {
            continue;
        }
        const bool cross = o.side == "Buy" ? q.ask <= o.price : q.bid >= o.price;
        if (!cross) {
            continue;
        }
        try {
            execute(o, o.price);
        } catch (const ApiError&) {
            o.status = "Cancelled";
            o.cancel_type = "CancelByAdmin";
            o.reject_reason = "EC_InsufficientBalance";
            o.updated = _now;
        }
    }
}

void ExchangeBook::check_stops(std::size_t i) {
    Position& pos = _positions.at(i);
    if (pos.size <= kEps || (pos.take_profit <= 0 && pos.stop_loss <= 0)) {
        return;
    }
    const Quote& q = _engine.quote(i);
    const bool long_side = pos.side == "Buy";
    const double sl_ref = trigger_price(q, pos.sl_trigger);
    const double tp_ref = trigger_price(q, pos.tp_trigger);
    std::string kind;
    if (pos.stop_loss > 0 && (long_side ? sl_ref <= pos.stop_loss : sl_ref >= pos.stop_loss)) {
        kind = "StopLoss";
    } else if (pos.take_profit > 0 && (long_side ? tp_ref >= pos.take_profit : tp_ref <= pos.take_profit)) {
        kind = "TakeProfit";
    }
    if (kind.empty()) {
        return;
    }
    const auto& terms = instrument_terms()[i];
    Order o;
    o.order_id = next_order_id();
    o.instrument = i;
    o.side = long_side ? "Sell" : "Buy";
    o.order_type = "Market";
    o.qty_text = fixed(pos.size, terms.qty_decimals);
    o.base_qty = pos.size;
    o.reduce_only = true;
    o.time_in_force = "IOC";
    o.stop_order_type = kind;
    o.create_type = kind == "StopLoss" ? "CreateByStopLoss" : "CreateByTakeProfit";
    o.last_price_on_created = q.last;
    o.created = o.updated = _now;
    execute(o, long_side ? q.bid : q.ask);  // reduce-only closes need no margin
    record(o);
}

// ---- admin -----------------------------------------------------------------------------------

namespace {

double json_number(const Json& body, const std::string& key, bool required) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        if (required) {
            throw std::invalid_argument(key + " is required");
        }
        return 0.0;
    }
    if (it->is_number()) {
        return it->get<double>();
    }
    if (it->is_string()) {
        if (auto d = parse_decimal(it->get<std::string>())) {
            return d->value;
        }
    }
    throw std::invalid_argument(key + " must be a number");
}

std::string json_string(const Json& body, const std::string& key, const std::string& fallback) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_string()) {
        throw std::invalid_argument(key + " must be text");
    }
    return it->get<std::string>();
}

std::size_t admin_instrument(const Json& body) {
    const std::string symbol = json_string(body, "symbol", "");
    const std::string category = json_string(body, "category", "linear");
    const auto i = find_instrument(category, symbol);
    if (!i) {
        throw std::invalid_argument("unknown instrument " + category + " " + symbol);
    }
    return *i;
}

std::optional<double> optional_positive(const Json& body, const std::string& key) {
    if (!body.contains(key) || body[key].is_null()) {
        return std::nullopt;
    }
    const double v = json_number(body, key, true);
    if (v <= 0) {
        throw std::invalid_argument(key + " must be greater than 0");
    }
    return v;
}

}  // namespace

Json ExchangeBook::admin_price(const Json& body) {
    const std::size_t i = admin_instrument(body);
    QuoteOverride o;
    o.price = json_number(body, "price", true);
    if (o.price <= 0) {
        throw std::invalid_argument("price must be greater than 0");
    }
    o.mark = optional_positive(body, "mark");
    o.index = optional_positive(body, "index");
    o.bid = optional_positive(body, "bid");
    o.ask = optional_positive(body, "ask");
    pin(i, o);
    Json row = ticker_row(i);
    row["category"] = instrument_terms()[i].category;
    return row;
}

Json ExchangeBook::admin_path(const Json& body) {
    const std::size_t i = admin_instrument(body);
    const std::string interval_name = json_string(body, "interval", "1");
    const auto interval = interval_index(interval_name);
    if (!interval) {
        throw std::invalid_argument("unknown interval " + interval_name);
    }
    if (!body.contains("prices") || !body["prices"].is_array()) {
        throw std::invalid_argument("prices must be a list");
    }
    std::vector<double> prices;
    for (const auto& v : body["prices"]) {
        Json holder{{"p", v}};
        const double price = json_number(holder, "p", true);
        if (price <= 0) {
            throw std::invalid_argument("every price must be greater than 0");
        }
        prices.push_back(price);
    }
    _engine.set_path(i, *interval, prices);
    on_tick(i);
    return Json{{"symbol", instrument_terms()[i].symbol},
                {"category", instrument_terms()[i].category},
                {"interval", interval_name},
                {"count", prices.size()},
                {"lastPrice", price_text(_engine.quote(i).last, instrument_terms()[i])}};
}

Json ExchangeBook::admin_wallet(const Json& body) {
    std::string coin = json_string(body, "coin", "");
    std::transform(coin.begin(), coin.end(), coin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (coin.empty() || coin.size() > 10) {
        throw std::invalid_argument("coin is required");
    }
    const double amount = json_number(body, "amount", true);
    if (amount < 0) {
        throw std::invalid_argument("amount must not be negative");
    }
    _wallet[coin] = amount;
    return Json{{"coin", coin}, {"walletBalance", trimmed(amount)}};
}

Json ExchangeBook::admin_orders() const {
    Json list = Json::array();
    for (const Order& o : _orders) {
        Json row = order_row(o);
        row["category"] = instrument_terms()[o.instrument].category;
        list.push_back(row);
    }
    return Json{{"orders", list}};
}

Json ExchangeBook::admin_positions() const {
    Json list = Json::array();
    for (const auto& [i, pos] : _positions) {
        if (pos.size > kEps) {
            Json row = position_row(i);
            row["category"] = "linear";
            list.push_back(row);
        }
    }
    return Json{{"positions", list}};
}

}  // namespace zerva::sandbox::sim
