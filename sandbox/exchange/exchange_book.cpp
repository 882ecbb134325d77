#include "sandbox/exchange/exchange_book.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace zerva::sandbox::sim {
namespace {

using zerva::Json;

constexpr double kEps = 1e-12;
constexpr double kMaintenanceRate = 0.005;

bool is_open_status(const std::string& status) {
    return status == "New" || status == "PartiallyFilled" || status == "Untriggered";
}

bool multiple_of(double value, double step) {
    const double ratio = value / step;
    return std::fabs(ratio - std::round(ratio)) < 1e-6;
}

double sign_of(const std::string& side) {
    return side == "Buy" ? 1.0 : (side == "Sell" ? -1.0 : 0.0);
}

std::vector<std::string> split_upper(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        std::string up;
        for (const char c : item) {
            if (c != ' ') {
                up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            }
        }
        if (!up.empty()) {
            out.push_back(up);
        }
    }
    return out;
}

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

// The spot minimum quantity is deprecated on the exchange and comes blank for some symbols, whose
// orders only the minimum order value binds: ETHUSDT here, so clients meet that form too.
bool publishes_min_qty(const InstrumentTerms& terms) {
    return !(terms.category == "spot" && terms.symbol == "ETHUSDT");
}

double min_qty_of(const InstrumentTerms& terms) {
    return publishes_min_qty(terms) ? terms.min_qty : 0.0;
}

}  // namespace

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

// ---- market data -----------------------------------------------------------------------------

Json ExchangeBook::ticker_row(std::size_t i) const {
    const auto& terms = instrument_terms()[i];
    const Quote& q = _engine.quote(i);
    const auto& hourly = _engine.candles(i, *interval_index("60"));
    const std::size_t n = std::min<std::size_t>(25, hourly.size());
    double high = q.last;
    double low = q.last;
    double volume = 0;
    double turnover = 0;
    for (std::size_t k = hourly.size() - n; k < hourly.size(); ++k) {
        high = std::max(high, hourly[k].high);
        low = std::min(low, hourly[k].low);
        volume += hourly[k].volume;
        turnover += hourly[k].turnover;
    }
    const double prev24 = hourly[hourly.size() - n].open;
    const double prev1h = hourly.size() >= 2 ? hourly[hourly.size() - 2].close : q.last;
    const std::string pcnt = fixed(prev24 > 0 ? (q.last - prev24) / prev24 : 0.0, 4);
    const std::string bid_size = trimmed(round_to(terms.min_qty * 37.0, terms.qty_step), terms.qty_decimals);
    const std::string ask_size = trimmed(round_to(terms.min_qty * 41.0, terms.qty_step), terms.qty_decimals);
    Json row = Json::object();
    row["symbol"] = terms.symbol;
    if (terms.category == "spot") {
        row["bid1Price"] = price_text(q.bid, terms);
        row["bid1Size"] = bid_size;
        row["ask1Price"] = price_text(q.ask, terms);
        row["ask1Size"] = ask_size;
        row["lastPrice"] = price_text(q.last, terms);
        row["prevPrice24h"] = price_text(prev24, terms);
        row["price24hPcnt"] = pcnt;
        row["highPrice24h"] = price_text(high, terms);
        row["lowPrice24h"] = price_text(low, terms);
        row["turnover24h"] = trimmed(turnover, 4);
        row["volume24h"] = trimmed(volume, terms.qty_decimals);
        row["usdIndexPrice"] = price_text(q.index, terms);
        return row;
    }
    const std::int64_t funding_period = 8LL * 3600 * 1000;
    row["lastPrice"] = price_text(q.last, terms);
    row["indexPrice"] = price_text(q.index, terms);
    row["markPrice"] = price_text(q.mark, terms);
    row["prevPrice24h"] = price_text(prev24, terms);
    row["price24hPcnt"] = pcnt;
    row["highPrice24h"] = price_text(high, terms);
    row["lowPrice24h"] = price_text(low, terms);
    row["prevPrice1h"] = price_text(prev1h, terms);
    row["openInterest"] = trimmed(terms.volume_per_min * 900.0, terms.qty_decimals);
    row["openInterestValue"] = trimmed(terms.volume_per_min * 900.0 * q.mark, 2);
    row["turnover24h"] = trimmed(turnover, 4);
    row["volume24h"] = trimmed(volume, terms.qty_decimals);
    row["fundingRate"] = "0.0001";
    row["nextFundingTime"] = std::to_string((_now / funding_period + 1) * funding_period);
    row["predictedDeliveryPrice"] = "";
    row["basisRate"] = "";
    row["deliveryFeeRate"] = "";
    row["deliveryTime"] = "0";
    row["ask1Size"] = ask_size;
    row["bid1Price"] = price_text(q.bid, terms);
    row["ask1Price"] = price_text(q.ask, terms);
    row["bid1Size"] = bid_size;
    row["basis"] = "";
    return row;
}

ApiResult ExchangeBook::tickers(const Json& p) {
    const std::string category = category_arg(p, false);
    Json list = Json::array();
    if (auto symbol = param_text(p, "symbol"); symbol && !symbol->empty()) {
        const auto i = find_instrument(category, *symbol);
        if (!i) {
            throw ApiError(10001, "params error: symbol invalid");
        }
        list.push_back(ticker_row(*i));
    } else {
        for (std::size_t i = 0; i < instrument_terms().size(); ++i) {
            if (instrument_terms()[i].category == category) {
                list.push_back(ticker_row(i));
            }
        }
    }
    ApiResult r;
    r.result = Json{{"category", category}, {"list", list}};
    return r;
}

ApiResult ExchangeBook::kline(const Json& p) {
    const std::string category = param_text(p, "category").value_or("linear");
    if (category != "linear" && category != "spot") {
        throw ApiError(10001, "params error: category invalid");
    }
    const std::size_t i = instrument_arg(p, category);
    const std::string interval_name = required_text(p, "interval");
    const auto interval = interval_index(interval_name);
    if (!interval) {
        throw ApiError(10001, "params error: interval invalid");
    }
    long long limit = param_int(p, "limit").value_or(200);
    if (limit < 1) {
        throw ApiError(10001, "params error: limit invalid");
    }
    limit = std::min<long long>(limit, 1000);
    const auto start = param_int(p, "start");
    const auto end = param_int(p, "end");
    const auto& terms = instrument_terms()[i];
    const auto& candles = _engine.candles(i, *interval);
    Json list = Json::array();
    for (auto it = candles.rbegin(); it != candles.rend() && static_cast<long long>(list.size()) < limit;
         ++it) {
        if ((end && it->start > *end) || (start && it->start < *start)) {
            continue;
        }
        list.push_back(
            Json::array({std::to_string(it->start), price_text(it->open, terms), price_text(it->high, terms),
                         price_text(it->low, terms), price_text(it->close, terms),
                         trimmed(it->volume, terms.qty_decimals), trimmed(it->turnover, 4)}));
    }
    ApiResult r;
    r.result = Json{{"symbol", terms.symbol}, {"category", category}, {"list", list}};
    return r;
}

Json ExchangeBook::instrument_row(std::size_t i) const {
    const auto& s = instrument_terms()[i];
    if (s.category == "spot") {
        return Json{{"symbol", s.symbol},
                    {"baseCoin", s.base},
                    {"quoteCoin", s.quote},
                    {"innovation", "0"},
                    {"status", "Trading"},
                    {"marginTrading", "none"},
                    {"lotSizeFilter",
                     {{"basePrecision", s.base_precision},
                      {"quotePrecision", s.quote_precision},
                      {"minOrderQty", publishes_min_qty(s) ? trimmed(s.min_qty, 8) : ""},
                      {"maxOrderQty", trimmed(s.max_qty, 8)},
                      {"minOrderAmt", trimmed(s.min_notional, 8)},
                      {"maxOrderAmt", trimmed(s.max_notional, 8)}}},
                    {"priceFilter", {{"tickSize", trimmed(s.tick, 8)}}}};
    }
    return Json{
        {"symbol", s.symbol},
        {"contractType", "LinearPerpetual"},
        {"status", "Trading"},
        {"baseCoin", s.base},
        {"quoteCoin", s.quote},
        {"launchTime", "1585526400000"},
        {"deliveryTime", "0"},
        {"deliveryFeeRate", ""},
        {"priceScale", std::to_string(s.price_decimals)},
        {"leverageFilter",
         {{"minLeverage", "1"}, {"maxLeverage", fixed(s.max_leverage, 2)}, {"leverageStep", "0.01"}}},
        {"priceFilter",
         {{"minPrice", trimmed(s.tick, 8)}, {"maxPrice", "1999999.80"}, {"tickSize", trimmed(s.tick, 8)}}},
        {"lotSizeFilter",
         {{"maxOrderQty", trimmed(s.max_qty, 8)},
          {"minOrderQty", trimmed(s.min_qty, 8)},
          {"qtyStep", trimmed(s.qty_step, 8)},
          {"postOnlyMaxOrderQty", trimmed(s.max_qty, 8)},
          {"maxMktOrderQty", trimmed(s.max_qty, 8)},
          {"minNotionalValue", trimmed(s.min_notional, 8)}}},
        {"unifiedMarginTrade", true},
        {"fundingInterval", 480},
        {"settleCoin", s.quote}};
}

ApiResult ExchangeBook::instruments_info(const Json& p) {
    const std::string category = category_arg(p, false);
    const auto symbol = param_text(p, "symbol");
    Json list = Json::array();
    for (std::size_t i = 0; i < instrument_terms().size(); ++i) {
        const auto& s = instrument_terms()[i];
        if (s.category == category && (!symbol || symbol->empty() || *symbol == s.symbol)) {
            list.push_back(instrument_row(i));
        }
    }
    ApiResult r;
    r.result = Json{{"category", category}, {"list", list}, {"nextPageCursor", ""}};
    return r;
}

// ---- account ---------------------------------------------------------------------------------

double ExchangeBook::unrealised(std::size_t i) const {
    const Position& pos = _positions.at(i);
    if (pos.size <= kEps) {
        return 0.0;
    }
    return (_engine.quote(i).mark - pos.avg) * pos.size * sign_of(pos.side);
}

double ExchangeBook::position_im(std::size_t i) const {
    const Position& pos = _positions.at(i);
    return pos.size <= kEps ? 0.0 : pos.size * pos.avg / pos.leverage;
}

double ExchangeBook::total_upl() const {
    double sum = 0;
    for (const auto& [i, pos] : _positions) {
        sum += unrealised(i);
    }
    return sum;
}

double ExchangeBook::total_im() const {
    double sum = 0;
    for (const auto& [i, pos] : _positions) {
        sum += position_im(i);
    }
    return sum;
}

double ExchangeBook::coin_usd(const std::string& coin) const {
    if (coin == "USDT" || coin == "USDC") {
        return 1.0;
    }
    for (const std::string category : {"spot", "linear"}) {
        if (auto i = find_instrument(category, coin + "USDT")) {
            return _engine.quote(*i).last;
        }
    }
    return 0.0;
}

double ExchangeBook::usdt_available() const {
    const auto it = _wallet.find("USDT");
    const double balance = it == _wallet.end() ? 0.0 : it->second;
    return std::max(0.0, balance + std::min(0.0, total_upl()) - total_im());
}

Json ExchangeBook::account_row(const std::vector<std::string>& coins, const std::string& account_type) const {
    const double upl = total_upl();
    const double im = total_im();
    double mm = 0;
    for (const auto& [i, pos] : _positions) {
        mm += pos.size * _engine.quote(i).mark * kMaintenanceRate;
    }
    double total_wallet = 0;
    double total_equity = 0;
    Json coin_rows = Json::array();
    for (const auto& [coin, balance] : _wallet) {
        const double usd = coin_usd(coin);
        const bool usdt = coin == "USDT";
        const double equity = balance + (usdt ? upl : 0.0);
        total_wallet += balance * usd;
        total_equity += equity * usd;
        if (std::fabs(balance) <= kEps && !(usdt && std::fabs(upl) > kEps)) {
            continue;  // the exchange leaves zero-balance coins out
        }
        if (!coins.empty() && std::find(coins.begin(), coins.end(), coin) == coins.end()) {
            continue;
        }
        double cum_realised = 0;
        if (usdt) {
            for (const auto& [i, pos] : _positions) {
                cum_realised += pos.cum_realised;
            }
        }
        // availableToWithdraw is deprecated and comes blank for most coins: a client must fall
        // back on walletBalance - locked. USDT keeps it, holding what margin leaves free.
        const std::string available = usdt ? trimmed(usdt_available()) : "";
        coin_rows.push_back(Json{{"coin", coin},
                                 {"equity", trimmed(equity)},
                                 {"usdValue", trimmed(equity * usd)},
                                 {"walletBalance", trimmed(balance)},
                                 {"free", ""},
                                 {"locked", "0"},
                                 {"spotHedgingQty", "0"},
                                 {"borrowAmount", "0"},
                                 {"availableToWithdraw", available},
                                 {"accruedInterest", "0"},
                                 {"totalOrderIM", "0"},
                                 {"totalPositionIM", trimmed(usdt ? im : 0.0)},
                                 {"totalPositionMM", trimmed(usdt ? mm : 0.0)},
                                 {"unrealisedPnl", trimmed(usdt ? upl : 0.0)},
                                 {"cumRealisedPnl", trimmed(cum_realised)},
                                 {"bonus", "0"},
                                 {"marginCollateral", true},
                                 {"collateralSwitch", true}});
    }
    const double margin_balance = total_wallet + upl;
    return Json{{"accountType", account_type},
                {"totalEquity", trimmed(total_equity)},
                {"totalWalletBalance", trimmed(total_wallet)},
                {"totalMarginBalance", trimmed(margin_balance)},
                {"totalAvailableBalance", trimmed(std::max(0.0, margin_balance - im))},
                {"totalPerpUPL", trimmed(upl)},
                {"totalInitialMargin", trimmed(im)},
                {"totalMaintenanceMargin", trimmed(mm)},
                {"accountIMRate", fixed(margin_balance > 0 ? im / margin_balance : 0.0, 4)},
                {"accountMMRate", fixed(margin_balance > 0 ? mm / margin_balance : 0.0, 4)},
                {"accountLTV", "0"},
                {"coin", coin_rows}};
}

ApiResult ExchangeBook::wallet_balance(const Json& p) {
    const std::string account_type = required_text(p, "accountType");
    // The one account is unified: any other type does not match it, and the exchange answers
    // such a request with HTTP 404.
    if (account_type != "UNIFIED") {
        throw ApiError(10001, "accountType " + account_type + " does not match this account", 404);
    }
    const auto coin = param_text(p, "coin");
    ApiResult r;
    r.result = Json{{"list", Json::array({account_row(coin ? split_upper(*coin) : std::vector<std::string>{},
                                                      account_type)})}};
    return r;
}

// ---- positions -------------------------------------------------------------------------------

Json ExchangeBook::position_row(std::size_t i) const {
    const auto& terms = instrument_terms()[i];
    const Position& pos = _positions.at(i);
    const bool open = pos.size > kEps;
    const Quote& q = _engine.quote(i);
    std::string liq;
    if (open) {
        const double s = sign_of(pos.side);
        liq = price_text(std::max(0.0, pos.avg * (1.0 - s / pos.leverage + s * kMaintenanceRate)), terms);
    }
    return Json{{"positionIdx", 0},
                {"riskId", 1},
                {"riskLimitValue", "2000000"},
                {"symbol", terms.symbol},
                {"side", open ? pos.side : ""},
                {"size", open ? fixed(pos.size, terms.qty_decimals) : "0"},
                {"avgPrice", open ? price_text(pos.avg, terms) : "0"},
                {"positionValue", open ? trimmed(pos.size * pos.avg, 8) : ""},
                {"tradeMode", pos.trade_mode},
                {"positionStatus", "Normal"},
                {"autoAddMargin", 0},
                {"adlRankIndicator", open ? 2 : 0},
                {"leverage", trimmed(pos.leverage, 2)},
                {"positionBalance", trimmed(position_im(i), 8)},
                {"markPrice", price_text(q.mark, terms)},
                {"liqPrice", liq},
                {"bustPrice", liq},
                {"positionMM", trimmed(open ? pos.size * q.mark * kMaintenanceRate : 0.0, 8)},
                {"positionIM", trimmed(position_im(i), 8)},
                {"tpslMode", "Full"},
                {"takeProfit", pos.take_profit > 0 ? price_text(pos.take_profit, terms) : ""},
                {"stopLoss", pos.stop_loss > 0 ? price_text(pos.stop_loss, terms) : ""},
                {"trailingStop", "0"},
                {"unrealisedPnl", trimmed(unrealised(i), 8)},
                {"curRealisedPnl", trimmed(pos.cur_realised, 8)},
                {"cumRealisedPnl", trimmed(pos.cum_realised, 8)},
                {"seq", static_cast<std::int64_t>(_order_seq)},
                {"isReduceOnly", false},
                {"createdTime", std::to_string(pos.created)},
                {"updatedTime", std::to_string(pos.updated)}};
}

ApiResult ExchangeBook::position_list(const Json& p) {
    category_arg(p, true);
    const auto symbol = param_text(p, "symbol");
    const auto settle = param_text(p, "settleCoin");
    Json list = Json::array();
    if (symbol && !symbol->empty()) {
        list.push_back(position_row(instrument_arg(p, "linear")));
    } else if (settle && !settle->empty()) {
        for (const auto& [i, pos] : _positions) {
            if (instrument_terms()[i].quote == *settle && pos.size > kEps) {
                list.push_back(position_row(i));
            }
        }
    } else {
        throw ApiError(10001, "params error: symbol or settleCoin is required");
    }
    ApiResult r;
    r.result = Json{{"list", list}, {"nextPageCursor", ""}, {"category", "linear"}};
    return r;
}

ApiResult ExchangeBook::set_leverage(const Json& p) {
    category_arg(p, true);
    const std::size_t i = instrument_arg(p, "linear");
    const auto buy = param_decimal(p, "buyLeverage");
    const auto sell = param_decimal(p, "sellLeverage");
    if (!buy || !sell) {
        throw ApiError(10001, "params error: buyLeverage and sellLeverage are required");
    }
    if (std::fabs(buy->value - sell->value) > kEps) {
        throw ApiError(10001, "params error: buyLeverage must equal sellLeverage in one-way mode");
    }
    if (buy->value < 1.0 || buy->value > instrument_terms()[i].max_leverage || buy->decimals > 2) {
        throw ApiError(10001, "params error: leverage invalid");
    }
    Position& pos = _positions.at(i);
    if (std::fabs(pos.leverage - buy->value) < kEps) {
        throw ApiError(110043, "leverage not modified");
    }
    pos.leverage = buy->value;
    pos.updated = _now;
    return {};
}

ApiResult ExchangeBook::switch_isolated(const Json& p) {
    category_arg(p, true);
    const std::size_t i = instrument_arg(p, "linear");
    const auto mode = param_int(p, "tradeMode");
    if (!mode || (*mode != 0 && *mode != 1)) {
        throw ApiError(10001, "params error: tradeMode invalid");
    }
    const auto buy = param_decimal(p, "buyLeverage");
    const auto sell = param_decimal(p, "sellLeverage");
    if (!buy || !sell) {
        throw ApiError(10001, "params error: buyLeverage and sellLeverage are required");
    }
    if (std::fabs(buy->value - sell->value) > kEps || buy->value < 1.0 ||
        buy->value > instrument_terms()[i].max_leverage || buy->decimals > 2) {
        throw ApiError(10001, "params error: leverage invalid");
    }
    Position& pos = _positions.at(i);
    if (pos.trade_mode == static_cast<int>(*mode)) {
        throw ApiError(110026, "Cross/isolated margin mode is not modified");
    }
    pos.trade_mode = static_cast<int>(*mode);
    pos.leverage = buy->value;
    pos.updated = _now;
    return {};
}

ApiResult ExchangeBook::switch_mode(const Json& p) {
    category_arg(p, true);
    const auto mode = param_int(p, "mode");
    if (!mode || (*mode != 0 && *mode != 3)) {
        throw ApiError(10001, "params error: mode invalid");
    }
    std::vector<std::size_t> targets;
    const auto symbol = param_text(p, "symbol");
    const auto coin = param_text(p, "coin");
    if (symbol && !symbol->empty()) {
        targets.push_back(instrument_arg(p, "linear"));
    } else if (coin && !coin->empty()) {
        for (const auto& [i, pos] : _positions) {
            if (instrument_terms()[i].quote == *coin) {
                targets.push_back(i);
            }
        }
    } else {
        throw ApiError(10001, "params error: symbol or coin is required");
    }
    bool changed = false;
    for (const std::size_t i : targets) {
        const Position& pos = _positions.at(i);
        if (pos.position_mode == *mode) {
            continue;
        }
        if (pos.size > kEps) {
            throw ApiError(110024, "You have an existing position, so position mode cannot be switched");
        }
        for (const Order& o : _orders) {
            if (o.instrument == i && is_open_status(o.status)) {
                throw ApiError(110028, "You have existing open orders, so position mode cannot be switched");
            }
        }
        changed = true;
    }
    if (!changed) {
        throw ApiError(110025, "Position mode is not modified");
    }
    for (const std::size_t i : targets) {
        _positions.at(i).position_mode = static_cast<int>(*mode);
    }
    return {};
}

ApiResult ExchangeBook::set_margin_mode(const Json& p) {
    const std::string mode = required_text(p, "setMarginMode");
    if (mode != "ISOLATED_MARGIN" && mode != "REGULAR_MARGIN" && mode != "PORTFOLIO_MARGIN") {
        throw ApiError(10001, "params error: setMarginMode invalid");
    }
    _account_margin_mode = mode;
    for (auto& [i, pos] : _positions) {
        pos.trade_mode = mode == "ISOLATED_MARGIN" ? 1 : 0;
    }
    ApiResult r;
    r.result = Json{{"reasons", Json::array()}};
    return r;
}

ApiResult ExchangeBook::trading_stop(const Json& p) {
    category_arg(p, true);
    const std::size_t i = instrument_arg(p, "linear");
    Position& pos = _positions.at(i);
    const long long idx = param_int(p, "positionIdx").value_or(0);
    if (idx != 0 || pos.position_mode != 0) {
        throw ApiError(10001, "position idx not match position mode");
    }
    const std::string mode = param_text(p, "tpslMode").value_or("Full");
    if (mode != "Full") {
        throw ApiError(10001, mode == "Partial"
                                  ? "params error: tpslMode Partial is not supported by the sandbox"
                                  : "params error: tpslMode invalid");
    }
    for (const char* key : {"tpOrderType", "slOrderType"}) {
        const auto type = param_text(p, key);
        if (type && !type->empty() && *type != "Market") {
            throw ApiError(10001, std::string("params error: ") + key + " must be Market in Full mode");
        }
    }
    auto trigger = [&](const char* key, const std::string& current) {
        const auto value = param_text(p, key);
        if (!value || value->empty()) {
            return current;
        }
        if (*value != "LastPrice" && *value != "MarkPrice" && *value != "IndexPrice") {
            throw ApiError(10001, std::string("params error: ") + key + " invalid");
        }
        return *value;
    };
    const std::string tp_trigger = trigger("tpTriggerBy", pos.tp_trigger);
    const std::string sl_trigger = trigger("slTriggerBy", pos.sl_trigger);
    if (auto trailing = param_decimal(p, "trailingStop"); trailing && trailing->value != 0.0) {
        throw ApiError(10001, "params error: trailingStop is not supported by the sandbox");
    }
    const auto tp = param_decimal(p, "takeProfit");
    const auto sl = param_decimal(p, "stopLoss");
    if (pos.size <= kEps) {
        throw ApiError(10001, "can not set tp/sl/ts for zero position");
    }
    if (!tp && !sl) {
        throw ApiError(34040, "not modified");
    }
    const double new_tp = tp ? tp->value : pos.take_profit;
    const double new_sl = sl ? sl->value : pos.stop_loss;
    if (new_tp < 0 || new_sl < 0) {
        throw ApiError(10001, "params error: takeProfit and stopLoss must not be negative");
    }
    if (std::fabs(new_tp - pos.take_profit) < kEps && std::fabs(new_sl - pos.stop_loss) < kEps &&
        tp_trigger == pos.tp_trigger && sl_trigger == pos.sl_trigger) {
        throw ApiError(34040, "not modified");
    }
    const Quote& q = _engine.quote(i);
    auto base = [&](const std::string& by) {
        return by == "MarkPrice" ? q.mark : by == "IndexPrice" ? q.index : q.last;
    };
    const bool long_side = pos.side == "Buy";
    const auto& terms = instrument_terms()[i];
    if (new_tp > 0 && std::fabs(new_tp - pos.take_profit) >= kEps) {
        const double b = base(tp_trigger);
        if (long_side ? new_tp <= b : new_tp >= b) {
            throw ApiError(10001, "TakeProfit:" + price_text(new_tp, terms) + " set for " + pos.side +
                                      " position should be " + (long_side ? "higher" : "lower") +
                                      " than base_price:" + price_text(b, terms) + "??" + tp_trigger);
        }
    }
    if (new_sl > 0 && std::fabs(new_sl - pos.stop_loss) >= kEps) {
        const double b = base(sl_trigger);
        if (long_side ? new_sl >= b : new_sl <= b) {
            throw ApiError(10001, "StopLoss:" + price_text(new_sl, terms) + " set for " + pos.side +
                                      " position should be " + (long_side ? "lower" : "higher") +
                                      " than base_price:" + price_text(b, terms) + "??" + sl_trigger);
        }
    }
    pos.take_profit = new_tp;
    pos.stop_loss = new_sl;
    pos.tp_trigger = tp_trigger;
    pos.sl_trigger = sl_trigger;
    pos.updated = _now;
    return {};
}

// ---- orders ----------------------------------------------------------------------------------

std::string ExchangeBook::next_order_id() {
    ++_order_seq;
    // Long numeric ids like the exchange's; deterministic per seed.
    return std::to_string(1'700'000'000'000'000'000ULL + (_seed % 1000) * 1'000'000'000'000ULL +
                          _order_seq * 7919);
}

Order& ExchangeBook::record(Order order) {
    _orders.push_back(std::move(order));
    if (_orders.size() > 20000) {
        _orders.erase(_orders.begin());
    }
    return _orders.back();
}

double ExchangeBook::fill_linear(std::size_t i, const std::string& side, double qty, double price,
                                 bool reduce_only) {
    Position& pos = _positions.at(i);
    const double current = pos.size * sign_of(pos.side);
    double delta = qty * sign_of(side);
    if (reduce_only) {
        if (std::fabs(current) <= kEps || current * delta > 0) {
            throw ApiError(110017, "current position is zero, cannot fix reduce-only order qty");
        }
        delta = std::copysign(std::min(std::fabs(delta), std::fabs(current)), delta);
    }
    const double next = current + delta;
    // Margin is needed only for the part that opens or grows a position.
    double opening = 0;
    if (std::fabs(current) <= kEps || current * delta > 0) {
        opening = std::fabs(delta);
    } else if (std::fabs(delta) > std::fabs(current)) {
        opening = std::fabs(delta) - std::fabs(current);
    }
    if (opening > 0) {
        const double need = opening * price / pos.leverage;
        if (need > usdt_available() + 1e-9) {
            throw ApiError(110007, "ab not enough for new order");
        }
    }
    if (std::fabs(current) > kEps && current * delta < 0) {
        const double closed = std::min(std::fabs(delta), std::fabs(current));
        const double pnl = closed * (price - pos.avg) * (current > 0 ? 1.0 : -1.0);
        _wallet["USDT"] += pnl;
        pos.cum_realised += pnl;
        pos.cur_realised += pnl;
    }
    const auto& terms = instrument_terms()[i];
    if (std::fabs(next) < terms.qty_step / 2) {
        pos.side.clear();
        pos.size = 0;
        pos.avg = 0;
        pos.take_profit = 0;
        pos.stop_loss = 0;
        pos.cur_realised = 0;
    } else if (std::fabs(current) <= kEps || current * next < 0) {
        pos.side = next > 0 ? "Buy" : "Sell";
        pos.size = round_to(std::fabs(next), terms.qty_step);
        pos.avg = price;
        pos.take_profit = 0;
        pos.stop_loss = 0;
        pos.created = _now;
    } else if (std::fabs(next) > std::fabs(current)) {
        pos.avg = (pos.avg * std::fabs(current) + price * std::fabs(delta)) / std::fabs(next);
        pos.size = round_to(std::fabs(next), terms.qty_step);
    } else {
        pos.size = round_to(std::fabs(next), terms.qty_step);
    }
    pos.updated = _now;
    _engine.add_volume(i, std::fabs(delta), price);
    return std::fabs(delta);
}

void ExchangeBook::fill_spot(std::size_t i, const std::string& side, double base_qty, double price) {
    const auto& terms = instrument_terms()[i];
    const double value = base_qty * price;
    if (side == "Buy") {
        if (value > usdt_available() + 1e-9) {
            throw ApiError(170131, "Insufficient balance.");
        }
        _wallet[terms.quote] -= value;
        _wallet[terms.base] += base_qty;
    } else {
        if (base_qty > _wallet[terms.base] + 1e-12) {
            throw ApiError(170131, "Insufficient balance.");
        }
        _wallet[terms.base] = std::max(0.0, _wallet[terms.base] - base_qty);
        _wallet[terms.quote] += value;
    }
    _engine.add_volume(i, base_qty, price);
}

void ExchangeBook::execute(Order& o, double price) {
    const auto& terms = instrument_terms()[o.instrument];
    double qty = o.base_qty;
    if (terms.category == "linear") {
        qty = fill_linear(o.instrument, o.side, o.base_qty, price, o.reduce_only);
    } else {
        fill_spot(o.instrument, o.side, o.base_qty, price);
    }
    o.status = "Filled";
    o.avg_price = price;
    o.cum_qty = qty;
    o.cum_value = qty * price;
    o.updated = _now;
}

ApiResult ExchangeBook::order_create(const Json& p) {
    const std::string category = category_arg(p, false);
    const std::size_t i = instrument_arg(p, category);
    const auto& terms = instrument_terms()[i];
    const bool spot = category == "spot";
    const std::string side = required_text(p, "side");
    if (side != "Buy" && side != "Sell") {
        throw ApiError(10001, "params error: side invalid");
    }
    const std::string type = required_text(p, "orderType");
    if (type != "Market" && type != "Limit") {
        throw ApiError(10001, "params error: orderType invalid");
    }
    const auto qty = param_decimal(p, "qty");
    if (!qty || qty->value <= 0) {
        throw ApiError(10001, "params error: qty invalid");
    }
    if (auto trigger = param_text(p, "triggerPrice"); trigger && !trigger->empty()) {
        throw ApiError(10001, "params error: conditional orders are not supported by the sandbox");
    }
    const std::string link_id = param_text(p, "orderLinkId").value_or("");
    if (link_id.size() > 36) {
        throw ApiError(10001, "params error: orderLinkId is too long");
    }
    // Letters, digits, dashes and underscores, as the exchange documents.
    const bool link_chars_ok = std::all_of(link_id.begin(), link_id.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
    if (!link_chars_ok) {
        throw ApiError(10001, "params error: orderLinkId invalid");
    }
    if (!link_id.empty()) {
        for (const Order& o : _orders) {
            if (o.order_link_id == link_id) {
                throw ApiError(110072, "OrderLinkedID is duplicate");
            }
        }
    }
    double limit_price = 0;
    if (type == "Limit") {
        const auto price = param_decimal(p, "price");
        if (!price || price->value <= 0) {
            throw ApiError(10001, "params error: price is required for Limit orders");
        }
        if (!multiple_of(price->value, terms.tick)) {
            throw ApiError(spot ? 170134 : 10001,
                           spot ? "Order price has too many decimals." : "params error: price invalid");
        }
        limit_price = price->value;
    }
    const Quote& q = _engine.quote(i);
    const double exec_price = side == "Buy" ? q.ask : q.bid;

    Order o;
    o.instrument = i;
    o.side = side;
    o.order_type = type;
    o.qty_text = *param_text(p, "qty");
    o.price = limit_price;
    o.order_link_id = link_id;
    o.time_in_force = param_text(p, "timeInForce").value_or(type == "Market" ? "IOC" : "GTC");
    o.last_price_on_created = q.last;
    o.created = o.updated = _now;

    if (spot) {
        if (auto lev = param_int(p, "isLeverage"); lev && *lev != 0) {
            throw ApiError(170130, "Margin trading is not supported by the sandbox.");
        }
        std::string unit = param_text(p, "marketUnit").value_or("");
        if (!unit.empty() && unit != "baseCoin" && unit != "quoteCoin") {
            throw ApiError(170130, "Invalid marketUnit.");
        }
        if (type == "Limit") {
            unit = "baseCoin";
        } else if (unit.empty()) {
            // A market Buy counts in the quote coin unless told otherwise.
            unit = side == "Buy" ? "quoteCoin" : "baseCoin";
        }
        const double price = type == "Limit" ? limit_price : exec_price;
        if (unit == "baseCoin") {
            if (qty->decimals > terms.qty_decimals) {
                throw ApiError(170137, "Order quantity has too many decimals.");
            }
            if (qty->value < min_qty_of(terms)) {
                throw ApiError(170136,
                               "Order quantity below the lower limit " + trimmed(terms.min_qty, 8) + ".");
            }
            if (qty->value > terms.max_qty) {
                throw ApiError(170135,
                               "Order quantity exceeded the upper limit " + trimmed(terms.max_qty, 8) + ".");
            }
            // The order value is judged at the last price, as a client checking the minimum does.
            if (qty->value * (type == "Limit" ? limit_price : q.last) < terms.min_notional) {
                throw ApiError(170140,
                               "Order value exceeded lower limit " + trimmed(terms.min_notional, 8) + ".");
            }
            o.base_qty = qty->value;
        } else {
            const auto quote_step = parse_decimal(terms.quote_precision);
            if (qty->decimals > (quote_step ? quote_step->decimals : 8)) {
                throw ApiError(170148, "Market order amount decimal too long.");
            }
            if (qty->value < terms.min_notional) {
                throw ApiError(170140,
                               "Order value exceeded lower limit " + trimmed(terms.min_notional, 8) + ".");
            }
            o.base_qty = floor_to(qty->value / price, terms.qty_step);
            if (o.base_qty < min_qty_of(terms) || o.base_qty <= 0) {
                throw ApiError(170136,
                               "Order quantity below the lower limit " + trimmed(terms.min_qty, 8) + ".");
            }
        }
        if (type == "Market") {
            o.market_unit = unit;
        }
    } else {
        const long long idx = param_int(p, "positionIdx").value_or(0);
        if (idx != 0 || _positions.at(i).position_mode != 0) {
            throw ApiError(10001, "position idx not match position mode");
        }
        o.reduce_only = param_bool(p, "reduceOnly").value_or(false);
        if (!multiple_of(qty->value, terms.qty_step)) {
            throw ApiError(10001, "Qty invalid: qtyStep is " + trimmed(terms.qty_step, 8));
        }
        if (qty->value < terms.min_qty - kEps) {
            throw ApiError(10001, "The number of contracts exceeds minimum limit allowed");
        }
        if (qty->value > terms.max_qty + kEps) {
            throw ApiError(10001, "The number of contracts exceeds maximum limit allowed");
        }
        const double price = type == "Limit" ? limit_price : exec_price;
        if (!o.reduce_only && qty->value * price < terms.min_notional) {
            throw ApiError(
                110094, "Order does not meet minimum order value " + trimmed(terms.min_notional, 8) + "USDT");
        }
        o.base_qty = qty->value;
    }

    o.order_id = next_order_id();
    const bool marketable = type == "Market" || (side == "Buy" ? limit_price >= q.ask : limit_price <= q.bid);
    if (marketable) {
        execute(o, exec_price);  // a refusal throws before anything is recorded
        o.create_type = "CreateByUser";
    } else {
        o.status = "New";
    }
    record(o);
    if (!spot) {
        const auto tp = param_decimal(p, "takeProfit");
        const auto sl = param_decimal(p, "stopLoss");
        Position& pos = _positions.at(i);
        if (marketable && pos.size > kEps && (tp || sl)) {
            pos.take_profit = tp ? tp->value : pos.take_profit;
            pos.stop_loss = sl ? sl->value : pos.stop_loss;
        }
        on_tick(i);
    }
    ApiResult r;
    r.result = Json{{"orderId", o.order_id}, {"orderLinkId", o.order_link_id}};
    return r;
}

Json ExchangeBook::order_row(const Order& o) const {
    const auto& terms = instrument_terms()[o.instrument];
    const bool spot = terms.category == "spot";
    const bool filled = o.cum_qty > 0;
    const bool open = is_open_status(o.status);
    Json row{{"orderId", o.order_id},
             {"orderLinkId", o.order_link_id},
             {"blockTradeId", ""},
             {"symbol", terms.symbol},
             {"price", o.price > 0 ? price_text(o.price, terms) : "0"},
             {"qty", o.qty_text},
             {"side", o.side},
             {"isLeverage", spot ? "0" : ""},
             {"positionIdx", 0},
             {"orderStatus", o.status},
             {"createType", o.create_type},
             {"cancelType", o.cancel_type},
             {"rejectReason", o.reject_reason},
             {"avgPrice", filled ? price_text(o.avg_price, terms) : ""},
             {"leavesQty", open ? o.qty_text : "0"},
             {"leavesValue", open ? trimmed(o.base_qty * o.price, 8) : "0"},
             {"cumExecQty", trimmed(o.cum_qty, terms.qty_decimals)},
             {"cumExecValue", trimmed(o.cum_value, 8)},
             {"cumExecFee", "0"},
             {"timeInForce", o.time_in_force},
             {"orderType", o.order_type},
             {"stopOrderType", o.stop_order_type},
             {"orderIv", ""},
             {"marketUnit", o.market_unit},
             {"triggerPrice", ""},
             {"takeProfit", ""},
             {"stopLoss", ""},
             {"tpTriggerBy", ""},
             {"slTriggerBy", ""},
             {"triggerDirection", 0},
             {"triggerBy", ""},
             {"lastPriceOnCreated", price_text(o.last_price_on_created, terms)},
             {"reduceOnly", o.reduce_only},
             {"closeOnTrigger", !o.stop_order_type.empty()},
             {"smpType", "None"},
             {"smpGroup", 0},
             {"smpOrderId", ""},
             {"tpslMode", ""},
             {"placeType", ""},
             {"createdTime", std::to_string(o.created)},
             {"updatedTime", std::to_string(o.updated)}};
    return row;
}

namespace {

struct OrderQuery {
    std::string category;
    std::optional<std::string> symbol, order_id, link_id, status;
    std::size_t limit = 20;
};

OrderQuery order_query(const Json& p) {
    OrderQuery q;
    q.category = required_text(p, "category");
    if (q.category != "linear" && q.category != "spot") {
        throw ApiError(10001, "params error: category invalid");
    }
    q.symbol = param_text(p, "symbol");
    q.order_id = param_text(p, "orderId");
    q.link_id = param_text(p, "orderLinkId");
    q.status = param_text(p, "orderStatus");
    const long long limit = param_int(p, "limit").value_or(20);
    if (limit < 1 || limit > 50) {
        throw ApiError(10001, "params error: limit invalid");
    }
    q.limit = static_cast<std::size_t>(limit);
    return q;
}

bool matches(const OrderQuery& q, const Order& o) {
    const auto& terms = instrument_terms()[o.instrument];
    if (terms.category != q.category) {
        return false;
    }
    if (q.symbol && !q.symbol->empty() && *q.symbol != terms.symbol) {
        return false;
    }
    if (q.order_id && !q.order_id->empty() && *q.order_id != o.order_id) {
        return false;
    }
    if (q.link_id && !q.link_id->empty() && *q.link_id != o.order_link_id) {
        return false;
    }
    return !(q.status && !q.status->empty() && *q.status != o.status);
}

}  // namespace

ApiResult ExchangeBook::order_realtime(const Json& p) {
    const OrderQuery q = order_query(p);
    const long long open_only = param_int(p, "openOnly").value_or(0);
    const bool by_id = (q.order_id && !q.order_id->empty()) || (q.link_id && !q.link_id->empty());
    Json list = Json::array();
    for (auto it = _orders.rbegin(); it != _orders.rend() && list.size() < q.limit; ++it) {
        const bool open = is_open_status(it->status);
        // Open orders by default; a look-up by id also finds a recently closed one.
        const bool wanted = open_only == 0 ? (open || by_id) : !open;
        if (wanted && matches(q, *it)) {
            list.push_back(order_row(*it));
        }
    }
    ApiResult r;
    r.result = Json{{"list", list}, {"nextPageCursor", ""}, {"category", q.category}};
    return r;
}

ApiResult ExchangeBook::order_history(const Json& p) {
    const OrderQuery q = order_query(p);
    Json list = Json::array();
    for (auto it = _orders.rbegin(); it != _orders.rend() && list.size() < q.limit; ++it) {
        if (matches(q, *it)) {
            list.push_back(order_row(*it));
        }
    }
    ApiResult r;
    r.result = Json{{"list", list}, {"nextPageCursor", ""}, {"category", q.category}};
    return r;
}

ApiResult ExchangeBook::order_cancel(const Json& p) {
    const std::string category = category_arg(p, false);
    const std::size_t i = instrument_arg(p, category);
    const auto order_id = param_text(p, "orderId");
    const auto link_id = param_text(p, "orderLinkId");
    if ((!order_id || order_id->empty()) && (!link_id || link_id->empty())) {
        throw ApiError(10001, "params error: orderId or orderLinkId is required");
    }
    for (Order& o : _orders) {
        const bool same =
            (order_id && !order_id->empty()) ? o.order_id == *order_id : o.order_link_id == *link_id;
        if (same && o.instrument == i && is_open_status(o.status)) {
            o.status = "Cancelled";
            o.cancel_type = "CancelByUser";
            o.updated = _now;
            ApiResult r;
            r.result = Json{{"orderId", o.order_id}, {"orderLinkId", o.order_link_id}};
            return r;
        }
    }
    throw ApiError(110001, "order not exists or too late to cancel");
}

ApiResult ExchangeBook::order_cancel_all(const Json& p) {
    const std::string category = category_arg(p, false);
    const auto symbol = param_text(p, "symbol");
    const auto base = param_text(p, "baseCoin");
    const auto settle = param_text(p, "settleCoin");
    const bool has_symbol = symbol && !symbol->empty();
    if (category == "linear" && !has_symbol && (!base || base->empty()) && (!settle || settle->empty())) {
        throw ApiError(10001, "params error: symbol or settleCoin or baseCoin is required");
    }
    std::optional<std::size_t> only;
    if (has_symbol) {
        only = instrument_arg(p, category);
    }
    Json list = Json::array();
    for (Order& o : _orders) {
        const auto& terms = instrument_terms()[o.instrument];
        if (terms.category != category || !is_open_status(o.status)) {
            continue;
        }
        if ((only && o.instrument != *only) || (base && !base->empty() && terms.base != *base) ||
            (settle && !settle->empty() && terms.quote != *settle)) {
            continue;
        }
        o.status = "Cancelled";
        o.cancel_type = "CancelByUser";
        o.updated = _now;
        list.push_back(Json{{"orderId", o.order_id}, {"orderLinkId", o.order_link_id}});
    }
    ApiResult r;
    r.result = Json{{"list", list}, {"success", "1"}};
    return r;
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
    auto price_by = [&](const std::string& by) {
        return by == "MarkPrice" ? q.mark : by == "IndexPrice" ? q.index : q.last;
    };
    const bool long_side = pos.side == "Buy";
    const double sl_ref = price_by(pos.sl_trigger);
    const double tp_ref = price_by(pos.tp_trigger);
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
