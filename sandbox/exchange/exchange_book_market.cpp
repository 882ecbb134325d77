// The book's market data: tickers, candles and instrument terms.

#include <algorithm>

#include "sandbox/exchange/exchange_book.h"
#include "sandbox/exchange/exchange_book_rules.h"

namespace zerva::sandbox::sim {

using zerva::Json;
using namespace detail;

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

}  // namespace zerva::sandbox::sim
