// Live-price pre-flight of a linear market order, and leverage / margin mode before an entry.

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_client.h"
#include "runner/config_identity.h"
#include "runner/runner_service.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace {

auto logger() {
    return common::get_logger(common::LOGGER_SERVICE);
}

// The answer's retMsg, or `fallback` when it has none.
std::string ret_msg_or(const Json& answer, const std::string& fallback) {
    const Json& msg = trade::field(answer, "retMsg");
    if (msg.is_null() || (msg.is_string() && msg.get_ref<const std::string&>().empty())) {
        return fallback;
    }
    return common::text_str(msg);
}

}  // namespace

// The adapter is linked into the program and has no failed-initialisation state, so it is
// always there; the callers keep the unavailable branches for the day it becomes optional.
bool RunnerService::_bybit_bridge_available() const {
    return true;
}

double RunnerService::_bybit_max_mark_rel_dev() const {
    return std::clamp(_env_float("BYBIT_ORDER_PRICE_MAX_MARK_DEV", 0.05), 0.001, 0.5);
}

double RunnerService::_bybit_submit_mark_drift_max() const {
    return std::clamp(_env_float("BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX", 0.02), 0.0005, 0.2);
}

RunnerService::PreflightResult RunnerService::_bybit_preflight_linear_market_order(
    const std::string& symbol, const std::string& side, double qty, std::optional<double> reference_price,
    std::optional<double> mark_anchor) {
    auto log = logger();
    if (!_bybit_bridge_available()) {
        return {false, std::nullopt, "bybit_or_snapshot_unavailable", std::nullopt};
    }
    Json ticker;
    try {
        ticker = _exchange.get_linear_ticker_snapshot(symbol, "linear");
    } catch (const std::exception& e) {
        log->error(
            common::format_log("[ORDER_PREFLIGHT] ticker fetch failed symbol=%s err=%s", {symbol, e.what()}));
        return {false, std::nullopt, std::string("ticker_fetch_failed:") + e.what(), std::nullopt};
    }
    const auto price = [&](const char* key) {
        return trade::read_number(trade::field(ticker, key)).value_or(0.0);
    };
    const double last = price("last_price");
    const double mark = price("mark_price");
    const double index = price("index_price");
    const double bid = price("bid1");
    const double ask = price("ask1");
    Json snapshot = Json::object();
    snapshot["symbol"] = symbol;
    snapshot["last_price"] = last;
    snapshot["mark_price"] = mark;
    snapshot["index_price"] = index;
    snapshot["index_price_raw"] = trade::field(ticker, "index_price_raw");
    snapshot["index_price_aligned_to_mark"] = trade::field(ticker, "index_price_aligned_to_mark");
    snapshot["bid1"] = bid;
    snapshot["ask1"] = ask;

    const std::string s = common::trim(side);
    log->info(common::format_log(
        "[ORDER_PREFLIGHT] symbol=%s side=%s qty=%s last=%s mark=%s index=%s bid1=%s ask1=%s "
        "ref_stale_check=%s",
        {symbol, s, qty > 0.0 ? common::text_fixed(qty, 8) : std::string("pending"),
         common::text_fixed(last, 4), common::text_fixed(mark, 4), common::text_fixed(index, 4),
         common::text_fixed(bid, 4), common::text_fixed(ask, 4),
         reference_price ? common::text_fixed(*reference_price, 6) : common::text_none()}));

    auto refuse = [&](std::string reason) -> PreflightResult {
        return {false, snapshot, std::move(reason), std::nullopt};
    };
    if (mark <= 0.0) {
        return refuse("mark_price_invalid");
    }
    if (s == "Buy" && ask <= 0.0) {
        return refuse("ask1_missing_market_buy_needs_book");
    }
    if (s == "Sell" && bid <= 0.0) {
        return refuse("bid1_missing_market_sell_needs_book");
    }
    if (bid > 0.0 && ask > 0.0 && bid > ask) {
        return refuse("orderbook_crossed_bid_gt_ask");
    }
    if (mark_anchor && *mark_anchor > 0.0) {
        const double drift = std::fabs(mark - *mark_anchor) / *mark_anchor;
        const double max_drift = _bybit_submit_mark_drift_max();
        if (drift > max_drift) {
            return refuse("mark_drift_before_submit drift=" + common::text_fixed(drift, 6) +
                          " max=" + common::text_float(max_drift));
        }
    }
    if (reference_price && *reference_price > 0.0) {
        const double ref = *reference_price;
        const double max_dev = _bybit_max_mark_rel_dev();
        const double dev = std::fabs(ref - mark) / mark;
        if (dev > max_dev) {
            return refuse("reference_too_far_from_mark dev=" + common::text_fixed(dev, 6) +
                          " max=" + common::text_float(max_dev) + " ref=" + common::text_float(ref) +
                          " mark=" + common::text_float(mark));
        }
        if (s == "Buy" && ask > 0.0 && ref > ask * (1.0 + max_dev)) {
            return refuse("buy_reference_above_live_range ref=" + common::text_float(ref) +
                          " ask1=" + common::text_float(ask));
        }
        if (s == "Sell" && bid > 0.0 && ref < bid * (1.0 - max_dev)) {
            return refuse("sell_reference_below_live_range ref=" + common::text_float(ref) +
                          " bid1=" + common::text_float(bid));
        }
    }
    if (last > 0.0 && std::fabs(last - mark) / mark > 0.25) {
        log->warn(common::format_log(
            "[ORDER_PREFLIGHT] last_vs_mark_wide symbol=%s last=%s mark=%s (verificare feed/testnet)",
            {symbol, last, mark}));
    }
    return {true, snapshot, std::nullopt, mark};
}

RunnerService::LeverageMarginResult RunnerService::_bybit_apply_entry_leverage_margin_before_order(
    const std::string& symbol, const Json& command) {
    auto log = logger();
    if (!_bybit_bridge_available()) {
        return {false, "bybit_bridge non disponibile"};
    }
    if (!_entry_applies_bybit_perp_leverage(command)) {
        log->info(common::format_log("[SET_LEVERAGE] symbol=%s skipped non-futures market_type", {symbol}));
        return {true, std::nullopt};
    }
    const long long leverage = _resolve_entry_leverage_int(command);
    const std::string leverage_text = std::to_string(leverage);
    if (_exchange.DEMO_MODE()) {
        log->info("[SET_LEVERAGE] symbol=" + symbol + " leverage=" + leverage_text + " demo_skip=true");
        return {true, std::nullopt};
    }
    const auto mode = _normalize_margin_mode_for_entry(command);
    try {
        auto client = _exchange._get_session();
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
                log->error(common::format_log(
                    "[SET_MARGIN_MODE] symbol=%s mode=%s tradeMode=%s retCode=%s retMsg=%s",
                    {symbol, *mode, trade_mode, code, trade::field(answer, "retMsg")}));
                return {false, "switch_margin_mode: " + ret_msg_or(answer, "switch_margin_mode failed")};
            }
            log->info("[SET_MARGIN_MODE] symbol=" + symbol + " mode=" + *mode +
                      " tradeMode=" + std::to_string(trade_mode));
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
            log->info("Leverage già impostata, continuo");
            return {true, std::nullopt};
        }
        if (!answer.is_object()) {
            throw std::runtime_error("set_leverage: response is not a map: " + common::text_str(answer));
        }
        const long long code = exchange::_answer_ret_code(answer);
        if (code != 0) {
            if (_bybit_is_leverage_not_modified(code)) {
                log->info("Leverage già impostata, continuo");
                return {true, std::nullopt};
            }
            log->error(common::format_log("[SET_LEVERAGE] symbol=%s leverage=%s retCode=%s retMsg=%s",
                                          {symbol, leverage, code, trade::field(answer, "retMsg")}));
            return {false, "set_leverage: " + ret_msg_or(answer, "set_leverage failed")};
        }
        log->info("[SET_LEVERAGE] symbol=" + symbol + " leverage=" + leverage_text);
        return {true, std::nullopt};
    } catch (const std::exception& e) {
        log->error("[SET_LEVERAGE] symbol=" + symbol + " leverage=" + leverage_text +
                   " exception=" + e.what());
        return {false, std::string(e.what())};
    }
}

}  // namespace zerva::runner
