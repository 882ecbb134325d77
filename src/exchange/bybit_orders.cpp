#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "common/text_forms.h"
#include "common/uuid.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_bridge_detail.h"
#include "exchange/order_link.h"

namespace zerva::exchange {

using namespace detail;

namespace {

// Demo answer of open and close: a success envelope plus the status/action/symbol fields.
Json demo_order_answer(const std::string& action, const std::string& symbol, std::optional<double> qty) {
    Json a = answer(0, "DEMO_MODE", Json{{"orderId", "demo-" + common::uuid4()}});
    a["status"] = "demo";
    a["action"] = action;
    a["symbol"] = symbol;
    if (qty) {
        a["qty"] = *qty;
    }
    return a;
}

// minimum it differs from the one asked for, and the holding to follow is what was bought. The
// exchange's own result carries no such field; one it did carry is left alone.
Json with_sent_qty(Json resp, const std::string& qty_text) {
    if (!resp.is_object() || _answer_ret_code(resp) != 0) {
        return resp;
    }
    Json& result = resp["result"];
    if (result.is_null()) {
        result = Json::object();
    }
    if (result.is_object() && !result.contains("qty")) {
        result["qty"] = qty_text;
    }
    return resp;
}

}  // namespace

// ---- orders ----

std::string _linear_qty_str(double qty) {
    return common::text_float(qty);
}

std::optional<Json> _place_market(const std::string& symbol, const std::string& side, double qty,
                                  bool reduce_only, const MarketType& market_type) {
    const auto client = _get_session();
    // Written so that NaN fails too.
    if (!(qty > 0)) {
        throw std::runtime_error("qty deve essere > 0");
    }
    if (_is_spot(market_type)) {
        const auto prepared = _spot_prepare_qty_before_place(symbol, qty);
        if (!prepared) {
            return std::nullopt;
        }
        const std::string qty_text = _format_spot_order_qty(prepared->first, prepared->second);
        log_debug("[SPOT MODE] submit spot market side=%s qty=%s", {side, qty_text});
        const Json params{{"category", "spot"}, {"symbol", symbol},
                          {"side", side},       {"orderType", "Market"},
                          {"qty", qty_text},    {"marketUnit", "baseCoin"},
                          {"isLeverage", 0},    {"orderLinkId", _next_order_link_id()}};
        if (common::to_lower(common::trim(side)) == "buy") {
            log_info("[SPOT MODE] placing spot BUY order with baseCoin qty=%s", {qty_text});
            log_info("[SPOT MODE] spot BUY params: %s", {params});
            return with_sent_qty(place_order_once(*client, params), qty_text);
        }
        log_info("[SPOT MODE] placing spot SELL order with baseCoin qty=%s", {qty_text});
        log_info("[SPOT MODE] spot SELL params: %s", {params});
        Json resp = place_order_once(*client, params);
        log_info("[SPOT MODE] spot SELL response: %s", {resp});
        return resp;
    }
    const Json params{{"category", _get_category(market_type)},
                      {"symbol", symbol},
                      {"side", side},
                      {"orderType", "Market"},
                      {"qty", _linear_qty_str(qty)},
                      {"reduceOnly", reduce_only},
                      {"orderLinkId", _next_order_link_id()}};
    return place_order_once(*client, params);
}

std::optional<Json> spot_market_sell_wallet_qty(const std::string& symbol, double max_base_qty,
                                                const MarketType& market_type) {
    if (!_is_spot(market_type)) {
        log_error("[SPOT MODE] spot_market_sell_wallet_qty called with non-spot market_type=%s",
                  {market_type ? Json(*market_type) : Json()});
        return answer(-1, "not_spot_market");
    }
    if (DEMO_MODE()) {
        return answer(0, "DEMO_MODE", Json{{"orderId", "demo-spot-sell"}});
    }
    const std::string sym = common::trim(symbol);
    double retries = _env_float("SPOT_SELL_RESIDUAL_MAX_RETRIES", 2);
    if (!std::isfinite(retries)) {
        retries = 2;
    }
    const long long extra = static_cast<long long>(std::trunc(std::clamp(retries, -1e6, 1e6)));
    const long long attempts = std::max(1LL, 1 + std::max(0LL, extra));
    const double eps = _env_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
    // One instrument read serves the threshold and the quantity step.
    const auto instrument = _fetch_spot_instrument_row(sym);
    const double threshold = threshold_from_row(instrument);
    // Less than one quantity step cannot be sold by any order: once that is all that is left of
    // the goal, the sell-out is complete, whatever the threshold says.
    const double one_step =
        std::pow(10.0, -std::clamp(_spot_qty_decimals_from_lot_filter(
                                       instrument ? _spot_lot_size_filter(*instrument) : Json::object()),
                                   0, 16));
    const bool capped = max_base_qty > 0;
    log_info("[SPOT MODE] SELL requested symbol=%s max_base_qty=%s attempts_cap=%s",
             {sym, max_base_qty, attempts});

    // A capped sale of a wallet larger than the cap is done once the cap is sold (the wallet
    // dropped by it); only what is left of the cap is offered again. Otherwise the whole wallet
    // is the goal, as for an uncapped sale.
    std::optional<double> first_available;
    bool cap_smaller_than_wallet = false;
    double executed_total = 0.0;
    auto sold_so_far = [&](double wallet_now) {
        return std::max({0.0, *first_available - wallet_now, executed_total});
    };
    // What is still to be sold with the wallet at `wallet_now`.
    auto outstanding = [&](double wallet_now) {
        return cap_smaller_than_wallet ? std::max(0.0, max_base_qty - sold_so_far(wallet_now)) : wallet_now;
    };

    std::optional<Json> last_answer;
    auto with_remaining = [](const Json& resp, double remaining) {
        Json out = resp;
        Json result = field(resp, "result").is_object() ? resp["result"] : Json::object();
        result["remainingBaseAfterClose"] = remaining;
        out["result"] = std::move(result);
        return out;
    };

    for (long long n = 1; n <= attempts; ++n) {
        const double available = base_qty(sym, WalletRead::strict);
        if (!first_available) {
            first_available = available;
            cap_smaller_than_wallet = capped && available > max_base_qty;
        }
        double target = capped ? std::min(available, max_base_qty) : available;
        if (cap_smaller_than_wallet) {
            target = std::min(available, outstanding(available));
        }
        log_info("[SPOT MODE] selling base asset qty=%s (attempt %s/%s avail=%s)",
                 {target, n, attempts, available});

        // A quantity rounded up past the wallet (or the cap) would be refused (or oversell), so
        // it is cut down to the instrument's step instead; what is left below one step cannot be
        // traded. Nor can a capped remainder that the minimum quantity would raise past the cap.
        bool below_step = false;
        if (instrument && target > eps) {
            const Json lot = _spot_lot_size_filter(*instrument);
            const double sent = common::parse_double(_format_spot_order_qty(target, lot)).value_or(target);
            if (sent > target) {
                const double step =
                    std::pow(10.0, std::clamp(_spot_qty_decimals_from_lot_filter(lot), 0, 16));
                target = std::floor(target * step * (1 + 1e-12)) / step;
                below_step = target <= eps;
            }
            const auto min_qty = _spot_min_order_qty_amt(*instrument).first;
            below_step = below_step || (capped && min_qty && target < *min_qty);
        }

        if (target <= eps && !below_step) {
            if (n == 1) {
                log_info("[SPOT MODE] SELL skipped: zero spendable base on first attempt", {});
                return std::nullopt;
            }
            const double now = base_qty(sym, WalletRead::strict);
            log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (post-retry idle)", {now});
            return last_answer ? with_remaining(*last_answer, now) : answer(0, "OK");
        }

        const auto placed = below_step ? std::nullopt : _place_market(sym, "Sell", target, false, "spot");
        if (!placed) {
            const double now = base_qty(sym, WalletRead::strict);
            log_warning("[SPOT MODE] spot SELL not placed (below min / prep None) remaining_base_qty=%s",
                        {now});
            // Capped: the unsold rest of the cap is dust only once part of the cap was sold.
            const bool dust =
                cap_smaller_than_wallet ? (n > 1 && outstanding(now) <= threshold) : now <= threshold;
            if (last_answer && outstanding(now) < one_step) {
                return with_remaining(*last_answer, now);
            }
            if (dust) {
                return answer(0, "SPOT_RESIDUAL_DUST_UNTRADABLE", Json{{"remainingBase", now}});
            }
            return answer(-1, "SPOT_SELL_PREP_FAILED_WITH_SUBSTANTIAL_BALANCE", Json{{"remainingBase", now}});
        }
        const long long code = _answer_ret_code(*placed);
        if (code != 0) {
            log_error("[SPOT MODE] spot SELL exchange error retCode=%s body=%s", {code, *placed});
            return placed->is_object() ? *placed : answer(-1, "invalid_response");
        }
        last_answer = *placed;

        adapter_clock()->sleep(std::max(0.0, _env_float("SPOT_POST_SELL_BALANCE_DELAY_SEC", 0.35)));
        const double after = base_qty(sym, WalletRead::strict);
        log_info("[SPOT MODE] post-sell balance symbol=%s free=%s", {sym, after});

        if (const auto oid = spot_order_id_from_response(*placed)) {
            if (const auto order = spot_fetch_order_row(sym, *oid)) {
                const Json& raw_status = field(*order, "orderStatus");
                const std::string status = raw_status.is_null() ? "" : common::trim(json_text(raw_status));
                const Json& executed = field(*order, "cumExecQty");
                const Json& leaves = field(*order, "leavesQty");
                const double remaining = _safe_float(leaves, 0.0);
                executed_total += std::max(0.0, _safe_float(executed, 0.0));
                static const std::array<std::string_view, 4> FINAL = {"Filled", "PartiallyFilledCanceled",
                                                                      "Cancelled", "Deactivated"};
                if (!status.empty() && std::find(FINAL.begin(), FINAL.end(), status) == FINAL.end()) {
                    log_info("[SPOT MODE] spot SELL order status=%s cumExecQty=%s leavesQty=%s",
                             {status, executed, leaves});
                }
                if (status == "PartiallyFilledCanceled" || (remaining > eps && after > eps)) {
                    log_warning("[SPOT MODE] spot SELL partially filled or cancelled leaves=%s wallet=%s",
                                {leaves, after});
                }
            }
        }

        if (outstanding(after) <= threshold) {
            log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (within substantial threshold)",
                     {after});
            return with_remaining(*placed, after);
        }
        if (outstanding(after) < one_step) {
            log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (below one quantity step)",
                     {after});
            return with_remaining(*placed, after);
        }
        if (n < attempts) {
            log_warning("[SPOT MODE] retrying residual sell remaining_wallet=%s attempt_next=%s",
                        {after, n + 1});
            continue;
        }
        log_error("[SPOT MODE] spot SELL close incomplete substantial residual base_qty=%s threshold=%s",
                  {after, threshold});
        return answer(-1, "SPOT_CLOSE_RESIDUAL_REMAINS",
                      Json{{"remainingBase", after}, {"lastPlaceOrder", *placed}});
    }
    return last_answer;  // not reached: the last attempt always returns
}

std::optional<Json> open_long(const std::string& symbol, double qty, const MarketType& market_type) {
    if (DEMO_MODE()) {
        return demo_order_answer("OPEN_LONG", symbol, qty);
    }
    return _place_market(symbol, "Buy", qty, false, market_type);
}

std::optional<Json> open_short(const std::string& symbol, double qty, const MarketType& market_type) {
    if (DEMO_MODE()) {
        return demo_order_answer("OPEN_SHORT", symbol, qty);
    }
    if (_is_spot(market_type)) {
        // A cap of 0 means "the whole wallet" to the sell-out; an opening order of 0 must not.
        if (!(qty > 0)) {
            throw std::runtime_error("qty deve essere > 0");
        }
        return spot_market_sell_wallet_qty(symbol, qty, "spot");
    }
    return _place_market(symbol, "Sell", qty, false, market_type);
}

std::optional<Json> close_position(const std::string& symbol, const MarketType& market_type) {
    if (DEMO_MODE()) {
        return demo_order_answer("CLOSE_POSITION", symbol, std::nullopt);
    }
    if (_is_spot(market_type)) {
        log_info("[SPOT MODE] close_position: flatten spot wallet via market SELL", {});
        return spot_market_sell_wallet_qty(symbol, 0.0, "spot");
    }
    const auto position = get_positions(symbol, market_type);
    if (!position) {
        return std::nullopt;
    }
    const double size = _safe_float(field(*position, "size"), 0.0);
    if (!(size > 0)) {
        return std::nullopt;
    }
    const std::string side = common::to_lower(json_text(field(*position, "side"))) == "buy" ? "Sell" : "Buy";
    return _place_market(symbol, side, size, true, market_type);
}

Json set_trading_stop_prices(const std::string& symbol, double stop_loss, double take_profit,
                             int position_idx, const MarketType& market_type) {
    if (DEMO_MODE()) {
        return answer(-1, "DEMO_MODE: set_trading_stop_prices not sent");
    }
    if (_is_spot(market_type)) {
        log_info("[SPOT MODE] skipping TP/SL", {});
        return answer(0, "SPOT_MODE_SKIP_TPSL");
    }
    if (!(stop_loss > 0) || !(take_profit > 0)) {
        throw std::runtime_error("stop_loss/take_profit devono essere > 0: sl=" +
                                 common::text_float(stop_loss) + " tp=" + common::text_float(take_profit));
    }
    const auto client = _get_session();
    return client->set_trading_stop(Json{{"category", _get_category(market_type)},
                                         {"symbol", symbol},
                                         {"stopLoss", _price_str_for_bybit(stop_loss)},
                                         {"takeProfit", _price_str_for_bybit(take_profit)},
                                         {"tpTriggerBy", "LastPrice"},
                                         {"slTriggerBy", "LastPrice"},
                                         {"tpOrderType", "Market"},
                                         {"slOrderType", "Market"},
                                         {"tpslMode", "Full"},
                                         {"positionIdx", position_idx}});
}

namespace detail {

std::string _price_str_for_bybit(double price) {
    return strip_fixed_10(price);
}

}  // namespace detail

std::optional<Json> spot_fetch_order_row(const std::string& symbol, const std::string& order_id) {
    const std::string oid = common::trim(order_id);
    if (DEMO_MODE() || oid.empty()) {
        return std::nullopt;
    }
    const auto client = _get_session();
    const Json params{{"category", "spot"}, {"symbol", common::trim(symbol)}, {"orderId", oid}, {"limit", 1}};
    try {
        const Json rows = result_list(client->get_open_orders(params));
        if (!rows.empty() && rows[0].is_object()) {
            return rows[0];
        }
    } catch (const std::exception&) {
        // The history below answers for orders that are no longer open.
    }
    try {
        const Json rows = result_list(client->get_order_history(params));
        if (!rows.empty() && rows[0].is_object()) {
            return rows[0];
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> spot_order_id_from_response(const Json& answer_in) {
    if (!answer_in.is_object() || _answer_ret_code(answer_in) != 0) {
        return std::nullopt;
    }
    const Json& oid = field(field(answer_in, "result"), "orderId");
    if (oid.is_null()) {
        return std::nullopt;
    }
    const std::string text = common::trim(json_text(oid));
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace zerva::exchange
