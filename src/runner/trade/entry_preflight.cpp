// Live-price pre-flight of a linear market order, and leverage / margin mode before an entry.

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_client.h"
#include "runner/trade/trade_desk.h"
#include "runner/trade/trade_helpers.h"
#include "runner/trade/trade_texts.h"
#include "runner/vocabulary.h"

namespace zerva::runner {

namespace {

// The answer's retMsg, or `fallback` when it has none.
std::string ret_msg_or(const Json& answer, const std::string& fallback) {
    const Json& msg = trade::field(answer, "retMsg");
    return trade::is_filled(msg) ? common::text_str(msg) : fallback;
}

// The ticker's prices a pre-flight judges (0 for an unreadable one), and the snapshot it reports.
struct LivePrices {
    double last = 0.0;
    double mark = 0.0;
    double index = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    Json snapshot;
};

// Reads each price once, so the numbers the checks use and the numbers the audit reports are the
// same. A price that is absent or not a number becomes 0, which the checks treat as "no price" and
// the snapshot shows as 0.
LivePrices live_prices_of(const std::string& symbol, const Json& ticker) {
    const auto price = [&](const char* key) {
        return trade::read_number(trade::field(ticker, key)).value_or(0.0);
    };
    LivePrices live;
    live.last = price("last_price");
    live.mark = price("mark_price");
    live.index = price("index_price");
    live.bid = price("bid1");
    live.ask = price("ask1");
    // The snapshot is filled through a reference into `live`, so returning `live` hands over the
    // finished object without a further assignment.
    Json& snapshot = live.snapshot = Json::object();
    snapshot["symbol"] = symbol;
    snapshot["last_price"] = live.last;
    snapshot["mark_price"] = live.mark;
    snapshot["index_price"] = live.index;
    // The two raw index fields are copied as they came, not through the number reader, so the
    // report keeps their own type; no check reads them.
    snapshot["index_price_raw"] = trade::field(ticker, "index_price_raw");
    snapshot["index_price_aligned_to_mark"] = trade::field(ticker, "index_price_aligned_to_mark");
    snapshot["bid1"] = live.bid;
    snapshot["ask1"] = live.ask;
    return live;
}

// Both limits are fractions, not percentages: 0.05 allows 5 %. A value exactly at the limit
// passes, since the checks refuse on strictly greater.
struct PreflightLimits {
    double max_drift;  // of the mark since the anchor, relative
    double max_dev;    // of the reference from the mark, relative
};

// Why the order must not go out at these prices; absent when it may. Without a side only the
// checks that need none are made.
std::optional<std::string> preflight_refusal(const LivePrices& live, std::optional<OrderSide> side,
                                             std::optional<double> reference_price,
                                             std::optional<double> mark_anchor,
                                             const PreflightLimits& limits) {
    const double mark = live.mark;
    if (mark <= 0.0) {
        return "mark_price_invalid";
    }
    if (side == OrderSide::buy && live.ask <= 0.0) {
        return "ask1_missing_market_buy_needs_book";
    }
    if (side == OrderSide::sell && live.bid <= 0.0) {
        return "bid1_missing_market_sell_needs_book";
    }
    if (live.bid > 0.0 && live.ask > 0.0 && live.bid > live.ask) {
        return "orderbook_crossed_bid_gt_ask";
    }
    if (mark_anchor && *mark_anchor > 0.0) {
        const double drift = std::fabs(mark - *mark_anchor) / *mark_anchor;
        if (drift > limits.max_drift) {
            return "mark_drift_before_submit drift=" + common::text_fixed(drift, 6) +
                   " max=" + common::text_float(limits.max_drift);
        }
    }
    if (!reference_price || *reference_price <= 0.0) {
        return std::nullopt;
    }
    const double ref = *reference_price;
    const double dev = std::fabs(ref - mark) / mark;
    if (dev > limits.max_dev) {
        return "reference_too_far_from_mark dev=" + common::text_fixed(dev, 6) +
               " max=" + common::text_float(limits.max_dev) + " ref=" + common::text_float(ref) +
               " mark=" + common::text_float(mark);
    }
    if (side == OrderSide::buy && live.ask > 0.0 && ref > live.ask * (1.0 + limits.max_dev)) {
        return "buy_reference_above_live_range ref=" + common::text_float(ref) +
               " ask1=" + common::text_float(live.ask);
    }
    if (side == OrderSide::sell && live.bid > 0.0 && ref < live.bid * (1.0 - limits.max_dev)) {
        return "sell_reference_below_live_range ref=" + common::text_float(ref) +
               " bid1=" + common::text_float(live.bid);
    }
    return std::nullopt;
}

}  // namespace

double TradeDesk::_bybit_max_mark_rel_dev() const {
    return std::clamp(common::settings().get_float("BYBIT_ORDER_PRICE_MAX_MARK_DEV", 0.05), 0.001, 0.5);
}

double TradeDesk::_bybit_submit_mark_drift_max() const {
    return std::clamp(common::settings().get_float("BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX", 0.02), 0.0005, 0.2);
}

PreflightResult TradeDesk::bybit_preflight_linear_market_order(const std::string& symbol,
                                                               const std::string& side, double qty,
                                                               std::optional<double> reference_price,
                                                               std::optional<double> mark_anchor) {
    auto log = common::service_logger();
    if (!_bybit_bridge_available()) {
        return {false, std::nullopt, "bybit_or_snapshot_unavailable", std::nullopt};
    }
    Json ticker;
    try {
        ticker = _ctx.exchange.get_linear_ticker_snapshot(symbol, exchange::market_text(Market::linear));
    } catch (const std::exception& e) {
        log->error("[ORDER_PREFLIGHT] ticker fetch failed symbol={} err={}", symbol, e.what());
        return {false, std::nullopt, std::string("ticker_fetch_failed:") + e.what(), std::nullopt};
    }
    const LivePrices live = live_prices_of(symbol, ticker);
    const std::string s = common::trim(side);
    log->info(
        "[ORDER_PREFLIGHT] symbol={} side={} qty={} last={} mark={} index={} bid1={} ask1={} "
        "ref_stale_check={}",
        symbol, s, qty > 0.0 ? common::text_fixed(qty, 8) : std::string("pending"),
        common::text_fixed(live.last, 4), common::text_fixed(live.mark, 4), common::text_fixed(live.index, 4),
        common::text_fixed(live.bid, 4), common::text_fixed(live.ask, 4),
        reference_price ? common::text_fixed(*reference_price, 6) : common::text_none());
    const PreflightLimits limits{_bybit_submit_mark_drift_max(), _bybit_max_mark_rel_dev()};
    if (auto reason =
            preflight_refusal(live, exchange::order_side_of(s), reference_price, mark_anchor, limits)) {
        return {false, live.snapshot, std::move(reason), std::nullopt};
    }
    if (live.last > 0.0 && std::fabs(live.last - live.mark) / live.mark > 0.25) {
        log->warn("[ORDER_PREFLIGHT] last_vs_mark_wide symbol={} last={} mark={} (verificare feed/testnet)",
                  symbol, common::text_float(live.last), common::text_float(live.mark));
    }
    return {true, live.snapshot, std::nullopt, live.mark};
}

LeverageMarginResult TradeDesk::bybit_apply_entry_leverage_margin_before_order(const std::string& symbol,
                                                                               const Json& command) {
    auto log = common::service_logger();
    if (!_bybit_bridge_available()) {
        return {false, trade::MSG_BRIDGE_UNAVAILABLE};
    }
    if (!_entry_applies_bybit_perp_leverage(command)) {
        log->info("[SET_LEVERAGE] symbol={} skipped non-futures market_type", symbol);
        return {true, std::nullopt};
    }
    const long long leverage = _resolve_entry_leverage_int(command);
    const std::string leverage_text = std::to_string(leverage);
    if (_ctx.exchange.DEMO_MODE()) {
        log->info("[SET_LEVERAGE] symbol={} leverage={} demo_skip=true", symbol, leverage_text);
        return {true, std::nullopt};
    }
    const auto mode = _normalize_margin_mode_for_entry(command);
    try {
        auto client = _ctx.exchange._get_session();
        if (!client) {
            throw std::runtime_error("exchange client unavailable");
        }
        if (mode) {
            const int trade_mode = *mode == "isolated" ? 1 : 0;
            Json params = Json::object();
            params["category"] = exchange::CATEGORY;
            params["symbol"] = symbol;
            params["tradeMode"] = trade_mode;
            params["buyLeverage"] = leverage_text;
            params["sellLeverage"] = leverage_text;
            const Json answer = client->switch_margin_mode(params);
            if (!answer.is_object()) {
                throw std::runtime_error("switch_margin_mode: response is not a map: " +
                                         common::text_str(answer));
            }
            const long long code = exchange::_answer_ret_code(answer);
            if (code != 0 && code != BYBIT_RET_MARGIN_MODE_NOT_MODIFIED) {
                log->error("[SET_MARGIN_MODE] symbol={} mode={} tradeMode={} retCode={} retMsg={}", symbol,
                           *mode, trade_mode, code, common::text_str(trade::field(answer, "retMsg")));
                return {false, "switch_margin_mode: " + ret_msg_or(answer, "switch_margin_mode failed")};
            }
            log->info("[SET_MARGIN_MODE] symbol={} mode={} tradeMode={}", symbol, *mode,
                      std::to_string(trade_mode));
        }
        Json params = Json::object();
        params["category"] = exchange::CATEGORY;
        params["symbol"] = symbol;
        params["buyLeverage"] = leverage_text;
        params["sellLeverage"] = leverage_text;
        Json answer;
        try {
            answer = client->set_leverage(params);
        } catch (const exchange::RequestRejectedError& e) {
            if (!_bybit_is_leverage_not_modified(e.status_code())) {
                throw;
            }
            log->info(trade::LOG_LEVERAGE_ALREADY_SET);
            return {true, std::nullopt};
        }
        if (!answer.is_object()) {
            throw std::runtime_error("set_leverage: response is not a map: " + common::text_str(answer));
        }
        const long long code = exchange::_answer_ret_code(answer);
        if (code != 0) {
            if (_bybit_is_leverage_not_modified(code)) {
                log->info(trade::LOG_LEVERAGE_ALREADY_SET);
                return {true, std::nullopt};
            }
            log->error("[SET_LEVERAGE] symbol={} leverage={} retCode={} retMsg={}", symbol, leverage, code,
                       common::text_str(trade::field(answer, "retMsg")));
            return {false, "set_leverage: " + ret_msg_or(answer, "set_leverage failed")};
        }
        log->info("[SET_LEVERAGE] symbol={} leverage={}", symbol, leverage_text);
        return {true, std::nullopt};
    } catch (const std::exception& e) {
        log->error("[SET_LEVERAGE] symbol={} leverage={} exception={}", symbol, leverage_text, e.what());
        return {false, std::string(e.what())};
    }
}

}  // namespace zerva::runner
