#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "common/json_read.h"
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
    // A close passes no quantity, and the field is then left out rather than reported as zero.
    if (qty) {
        a["qty"] = *qty;
    }
    return a;
}

// minimum it differs from the one asked for, and the holding to follow is what was bought. The
// exchange's own result carries no such field; one it did carry is left alone.
Json with_sent_qty(Json resp, const std::string& qty_text) {
    // A refused order bought nothing, so its answer passes through without a quantity.
    if (!resp.is_object() || _answer_ret_code(resp) != 0) {
        return resp;
    }
    Json& result = resp["result"];
    // Indexing a missing key leaves a null behind; null becomes an object so that the quantity has
    // a place to go, while a result of any other type stays as it is.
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
    // Unlike the spot path, no instrument rules are consulted here, so the caller's quantity must
    // already suit the contract.
    return common::text_float(qty);
}

std::optional<Json> BybitAdapter::_place_market(const std::string& symbol, const std::string& side,
                                                double qty, bool reduce_only,
                                                const MarketType& market_type) const {
    const auto client = _get_session();
    // Written so that NaN fails too.
    if (!(qty > 0)) {
        throw std::runtime_error("qty deve essere > 0");
    }
    if (market_type.is_spot()) {
        const auto prepared = _spot_prepare_qty_before_place(*this, symbol, qty);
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
            return with_sent_qty(place_order_once(*client, params, *clock()), qty_text);
        }
        log_info("[SPOT MODE] placing spot SELL order with baseCoin qty=%s", {qty_text});
        log_info("[SPOT MODE] spot SELL params: %s", {params});
        Json resp = place_order_once(*client, params, *clock());
        log_info("[SPOT MODE] spot SELL response: %s", {resp});
        return resp;
    }
    const Json params{{"category", market_type.category()},
                      {"symbol", symbol},
                      {"side", side},
                      {"orderType", "Market"},
                      {"qty", _linear_qty_str(qty)},
                      {"reduceOnly", reduce_only},
                      {"orderLinkId", _next_order_link_id()}};
    return place_order_once(*client, params, *clock());
}

std::optional<Json> BybitAdapter::open_long(const std::string& symbol, double qty,
                                            const MarketType& market_type) const {
    if (DEMO_MODE()) {
        return demo_order_answer("OPEN_LONG", symbol, qty);
    }
    return _place_market(symbol, "Buy", qty, false, market_type);
}

std::optional<Json> BybitAdapter::open_short(const std::string& symbol, double qty,
                                             const MarketType& market_type) const {
    if (DEMO_MODE()) {
        return demo_order_answer("OPEN_SHORT", symbol, qty);
    }
    if (market_type.is_spot()) {
        // A cap of 0 means "the whole wallet" to the sell-out; an opening order of 0 must not.
        if (!(qty > 0)) {
            throw std::runtime_error("qty deve essere > 0");
        }
        return spot_market_sell_wallet_qty(symbol, qty, Market::spot);
    }
    return _place_market(symbol, "Sell", qty, false, market_type);
}

std::optional<Json> BybitAdapter::close_position(const std::string& symbol,
                                                 const MarketType& market_type) const {
    if (DEMO_MODE()) {
        return demo_order_answer("CLOSE_POSITION", symbol, std::nullopt);
    }
    if (market_type.is_spot()) {
        log_info("[SPOT MODE] close_position: flatten spot wallet via market SELL", {});
        return spot_market_sell_wallet_qty(symbol, 0.0, Market::spot);
    }
    const auto position = get_positions(symbol, market_type);
    if (!position) {
        return std::nullopt;
    }
    const double size = _safe_float(common::field(*position, "size"), 0.0);
    if (!(size > 0)) {
        return std::nullopt;
    }
    const std::string side =
        common::to_lower(common::text_of(common::field(*position, "side"))) == "buy" ? "Sell" : "Buy";
    return _place_market(symbol, side, size, true, market_type);
}

Json BybitAdapter::set_trading_stop_prices(const std::string& symbol, std::optional<double> stop_loss,
                                           std::optional<double> take_profit, int position_idx,
                                           const MarketType& market_type) const {
    if (DEMO_MODE()) {
        return answer(-1, "DEMO_MODE: set_trading_stop_prices not sent");
    }
    if (market_type.is_spot()) {
        log_info("[SPOT MODE] skipping TP/SL", {});
        return answer(0, "SPOT_MODE_SKIP_TPSL");
    }
    // Either level may be left out, not both; one that is given must be above 0 ("0" would cancel).
    const bool refused = (!stop_loss && !take_profit) || (stop_loss && !(*stop_loss > 0)) ||
                         (take_profit && !(*take_profit > 0));
    if (refused) {
        auto text = [](const std::optional<double>& v) {
            return v ? common::text_float(*v) : common::text_none();
        };
        throw std::runtime_error("stop_loss/take_profit devono essere > 0: sl=" + text(stop_loss) +
                                 " tp=" + text(take_profit));
    }
    const auto client = _get_session();
    Json params{{"category", market_type.category()}, {"symbol", symbol}};
    if (stop_loss) {
        params["stopLoss"] = _price_str_for_bybit(*stop_loss);
        params["slTriggerBy"] = "LastPrice";
        params["slOrderType"] = "Market";
    }
    if (take_profit) {
        params["takeProfit"] = _price_str_for_bybit(*take_profit);
        params["tpTriggerBy"] = "LastPrice";
        params["tpOrderType"] = "Market";
    }
    params["tpslMode"] = "Full";
    params["positionIdx"] = position_idx;
    return client->set_trading_stop(params);
}

namespace detail {

// Shares its number formatting with the spot quantities; no tick size is looked up.
std::string _price_str_for_bybit(double price) {
    return strip_fixed_10(price);
}

}  // namespace detail

// Looks among open orders first and then in the history, since a market order has often left the
// open list by the time it is asked about. An absent row can mean demo mode, a blank id, an
// unknown order or a failed read; the sell-out then simply goes by the wallet. A failure to get
// the session is outside both try blocks and reaches the caller.
std::optional<Json> BybitAdapter::spot_fetch_order_row(const std::string& symbol,
                                                       const std::string& order_id) const {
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

// Yields an id only for a successful answer, and treats a blank one as missing, so the result can
// go straight to spot_fetch_order_row.
std::optional<std::string> spot_order_id_from_response(const Json& answer_in) {
    if (!answer_in.is_object() || _answer_ret_code(answer_in) != 0) {
        return std::nullopt;
    }
    const Json& oid = common::field(common::field(answer_in, "result"), "orderId");
    if (oid.is_null()) {
        return std::nullopt;
    }
    const std::string text = common::trim(common::text_of(oid));
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace zerva::exchange
