#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_bridge_detail.h"
#include "exchange/bybit_client.h"

namespace zerva::exchange {

using namespace detail;

// ---- market data ----

namespace detail {

Json _ticker_row_for_symbol(const Json& rows, const std::string& symbol) {
    const std::string want = common::to_upper(common::trim(symbol));
    Json found = Json::array();
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            const Json& sym = common::field(row, "symbol");
            const std::string have =
                sym.is_null() ? "" : common::to_upper(common::trim(common::text_of(sym)));
            if (have == want) {
                return row;
            }
        }
        // Each shown as quoted text, a missing symbol as '' (it matched as empty too).
        for (const auto& row : rows) {
            if (row.is_object() && found.size() < 8) {
                const Json& sym = common::field(row, "symbol");
                found.push_back(sym.is_null() ? std::string() : common::text_of(sym));
            }
        }
    }
    throw std::runtime_error("Ticker row non trovata per symbol=" + common::text_quoted(want) +
                             "; simboli in risposta: " + common::text_repr(found));
}

std::pair<double, bool> _normalize_index_vs_mark(double raw_index, double mark) {
    double threshold = common::settings().get_float("BYBIT_TICKER_INDEX_MARK_MAX_REL_DEV", 0.05);
    if (std::isnan(threshold)) {
        threshold = 0.05;
    }
    threshold = std::clamp(threshold, 0.0001, 2.0);
    if (mark > 0) {
        if (raw_index <= 0) {
            return {mark, true};
        }
        if (std::fabs(raw_index - mark) / mark > threshold) {
            return {mark, true};
        }
        return {raw_index, false};
    }
    if (raw_index > 0) {
        return {raw_index, false};
    }
    return {0.0, false};
}

}  // namespace detail

namespace {

// Steps 1 and 2 shared by the last price and the snapshot: the ticker rows of the symbol.
Json ticker_rows(const BybitAdapter& ex, const std::string& symbol, const std::string& category) {
    const auto client = ex._get_session();
    const Json resp = client->get_tickers(Json{{"category", category}, {"symbol", symbol}});
    Json rows = result_list(resp);
    if (rows.empty()) {
        throw std::runtime_error("Ticker non trovato per " + symbol + ": " + common::text_str(resp));
    }
    return rows;
}

}  // namespace

double BybitAdapter::get_last_price(const std::string& symbol, const MarketType& market_type) const {
    const Json rows = ticker_rows(*this, symbol, market_type.category());
    const Json row = _ticker_row_for_symbol(rows, symbol);
    const double last = _safe_float(common::field(row, "lastPrice"), 0.0);
    if (!(last > 0)) {
        throw std::runtime_error("LastPrice non valido per " + symbol + ": " + common::text_str(row));
    }
    return last;
}

Json BybitAdapter::get_linear_ticker_snapshot(const std::string& symbol,
                                              const MarketType& market_type) const {
    const std::string category = market_type.category();
    const Json rows = ticker_rows(*this, symbol, category);
    const Json row = _ticker_row_for_symbol(rows, symbol);
    const Json& raw_last = common::field(row, "lastPrice");
    const Json& raw_mark = common::field(row, "markPrice");
    const Json& raw_index = common::field(row, "indexPrice");
    const Json& raw_bid = common::field(row, "bid1Price");
    const Json& raw_ask = common::field(row, "ask1Price");
    const double mark = _safe_float(raw_mark, 0.0);
    const double index_raw = _safe_float(raw_index, 0.0);
    const auto [index, aligned] = _normalize_index_vs_mark(index_raw, mark);
    log_info(
        "[BYBIT_TICKER] endpoint=/v5/market/tickers category=%s requested_symbol=%s row_symbol=%s "
        "raw_lastPrice=%r raw_markPrice=%r raw_indexPrice=%r raw_bid1Price=%r raw_ask1Price=%r "
        "norm_indexPrice=%s index_aligned_to_mark=%s",
        {category, symbol, common::field(row, "symbol"), raw_last, raw_mark, raw_index, raw_bid, raw_ask,
         index, aligned});
    return Json{{"symbol", symbol},
                {"last_price", _safe_float(raw_last, 0.0)},
                {"mark_price", mark},
                {"index_price", index},
                {"index_price_raw", index_raw},
                {"index_price_aligned_to_mark", aligned},
                {"bid1", _safe_float(raw_bid, 0.0)},
                {"ask1", _safe_float(raw_ask, 0.0)}};
}

std::optional<std::string> kline_interval_code(const std::string& time_frame) {
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> TABLE = {
        {"1", {"1m", "1"}},
        {"3", {"3m", "3"}},
        {"5", {"5m", "5"}},
        {"15", {"15m", "15"}},
        {"30", {"30m", "30"}},
        {"60", {"1h", "60", "60m"}},
        {"120", {"2h", "120", "120m"}},
        {"240", {"4h", "240", "240m"}},
        {"360", {"6h", "360", "360m"}},
        {"720", {"12h", "720", "720m"}},
        {"D", {"1d", "D", "1D", "d"}},
        {"W", {"1w", "W", "1W", "w"}},
        {"M", {"1M", "M", "m"}},
    };
    for (const auto& [exchange, inputs] : TABLE) {
        if (std::find(inputs.begin(), inputs.end(), time_frame) != inputs.end()) {
            return std::string(exchange);
        }
    }
    return std::nullopt;
}

namespace detail {

std::string _map_kline_interval(const std::string& interval) {
    return kline_interval_code(interval).value_or(interval);
}

}  // namespace detail

Json BybitAdapter::get_kline_answer(const std::string& symbol, const std::string& interval, int limit,
                                    const MarketType& market_type) const {
    const auto client = _get_session();
    const int capped = std::min(limit, 200);
    return client->get_kline(Json{{"category", market_type.category()},
                                  {"symbol", symbol},
                                  {"interval", _map_kline_interval(interval)},
                                  {"limit", std::to_string(capped)}});
}

namespace {

const Json MISSING;

}  // namespace

Json BybitAdapter::get_klines(const std::string& symbol, const std::string& interval, int limit,
                              const MarketType& market_type) const {
    const Json resp = get_kline_answer(symbol, interval, limit, market_type);
    const Json rows = result_list(resp);
    Json candles = Json::array();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const Json& row = *it;
        if (!row.is_array()) {
            continue;
        }
        auto at = [&row](std::size_t i) -> const Json& { return i < row.size() ? row[i] : MISSING; };
        candles.push_back(Json{{"startTime", at(0)},
                               {"open", _safe_float(at(1), 0.0)},
                               {"high", _safe_float(at(2), 0.0)},
                               {"low", _safe_float(at(3), 0.0)},
                               {"close", _safe_float(at(4), 0.0)},
                               {"volume", _safe_float(at(5), 0.0)},
                               {"turnover", _safe_float(at(6), 0.0)}});
    }
    return candles;
}

namespace {

std::optional<Json> open_position_row(const BybitAdapter& ex, const std::string& symbol,
                                      const MarketType& market_type) {
    const auto client = ex._get_session();
    const Json params{{"category", market_type.category()}, {"symbol", symbol}};
    const Json resp = client->get_positions(params);
    if (_answer_ret_code(resp) != 0) {
        // A refused read is a failed one: its empty list says nothing about the position.
        const Json& msg = common::field(resp, "retMsg");
        throw RequestRejectedError("GET /v5/position/list?" + build_query_string(params),
                                   msg.is_null() ? std::string() : common::text_str(msg),
                                   _answer_ret_code(resp));
    }
    // An accepted answer without its list of rows says nothing either.
    if (!common::field(common::field(resp, "result"), "list").is_array()) {
        throw std::runtime_error("position list answer has no list of rows: " +
                                 common::utf8_prefix(common::text_str(resp), 300));
    }
    for (const auto& row : result_list(resp)) {
        if (row.is_object() && _safe_float(common::field(row, "size"), 0.0) > 0) {
            return row;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> BybitAdapter::price_tick_size(const std::string& symbol,
                                                    const MarketType& market_type) const {
    const auto client = _get_session();
    const Json resp =
        client->get_instruments_info(Json{{"category", market_type.category()}, {"symbol", symbol}});
    if (_answer_ret_code(resp) != 0) {
        throw std::runtime_error("instruments-info refused for " + symbol + ": " + common::text_str(resp));
    }
    const Json rows = result_list(resp);
    if (rows.empty()) {
        return std::nullopt;
    }
    const Json row = _ticker_row_for_symbol(rows, symbol);
    return _optional_positive_float(common::field(common::field(row, "priceFilter"), "tickSize"));
}

std::optional<Json> BybitAdapter::get_positions(const std::string& symbol,
                                                const MarketType& market_type) const {
    if (market_type.is_spot()) {
        log_info("[SPOT MODE] skipping positions", {});
        return std::nullopt;
    }
    return open_position_row(*this, symbol, market_type);
}

std::optional<Json> BybitAdapter::snapshot_open_position(const std::string& symbol,
                                                         const MarketType& market_type) const {
    if (market_type.is_spot()) {
        log_info("[SPOT MODE] skipping positions", {});
        return std::nullopt;
    }
    const auto row = open_position_row(*this, symbol, market_type);
    if (!row) {
        return std::nullopt;
    }
    return _snapshot_from_position_row(*row);
}

namespace detail {

Json _snapshot_from_position_row(const Json& row) {
    const Json& avg = common::field(row, "avgPrice");
    const bool avg_usable = !avg.is_null() && !(avg.is_string() && avg.get<std::string>().empty());
    const Json& lev_raw = common::field(row, "leverage");
    Json leverage;
    if (!lev_raw.is_null()) {
        std::string text = common::trim(common::text_of(lev_raw));
        text.erase(std::remove(text.begin(), text.end(), 'x'), text.end());
        const auto n = common::parse_double(text);
        // A value no integer holds (a garbled answer) is as unreadable as a word.
        if (n && std::isfinite(*n) && std::fabs(*n) < 9.0e18) {
            leverage = static_cast<long long>(std::trunc(*n));
        }
    }
    const Json& trade_mode = common::field(row, "tradeMode");
    Json margin_mode;
    if (!trade_mode.is_null()) {
        const std::string tm = common::trim(common::text_of(trade_mode));
        margin_mode = tm == "0" ? "cross" : tm == "1" ? "isolated" : "raw:" + tm;
    }
    return Json{{"symbol", common::field(row, "symbol")},
                {"side", common::field(row, "side")},
                {"size", _safe_float(common::field(row, "size"), 0.0)},
                {"avg_price", _safe_float(avg_usable ? avg : common::field(row, "entryPrice"), 0.0)},
                {"leverage", leverage},
                {"leverage_raw", lev_raw},
                {"margin_mode", margin_mode},
                {"tradeMode_raw", trade_mode},
                {"stop_loss_raw", common::field(row, "stopLoss")},
                {"take_profit_raw", common::field(row, "takeProfit")}};
}

}  // namespace detail

}  // namespace zerva::exchange
