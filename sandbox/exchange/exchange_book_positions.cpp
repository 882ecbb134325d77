// One-way linear positions: listing, leverage, margin and position modes, exchange stops.

#include <cmath>

#include "sandbox/exchange/exchange_book.h"
#include "sandbox/exchange/exchange_book_rules.h"

namespace zerva::sandbox::sim {

using zerva::Json;
using namespace detail;

namespace {

// Stops close the whole position at market: the only form the sandbox takes.
void check_full_mode(const Json& p) {
    // Leaving tpslMode out means Full. Partial is refused with a text of its own, so a client can
    // tell an unsupported mode from a misspelt one.
    const std::string mode = param_text(p, "tpslMode").value_or("Full");
    if (mode != "Full") {
        throw ApiError(10001, mode == "Partial"
                                  ? "params error: tpslMode Partial is not supported by the sandbox"
                                  : "params error: tpslMode invalid");
    }
    // Both order types are optional, and an empty one passes as if not sent.
    for (const char* key : {"tpOrderType", "slOrderType"}) {
        const auto type = param_text(p, key);
        if (type && !type->empty() && *type != "Market") {
            throw ApiError(10001, std::string("params error: ") + key + " must be Market in Full mode");
        }
    }
}

// The trigger asked for under `key`, or `current` when the request leaves it out.
std::string stop_trigger(const Json& p, const char* key, const std::string& current) {
    // Falling back to the stored trigger lets trading_stop compare old and new directly, and a
    // request that changes only a price keeps its trigger.
    const auto value = param_text(p, key);
    if (!value || value->empty()) {
        return current;
    }
    if (*value != "LastPrice" && *value != "MarkPrice" && *value != "IndexPrice") {
        throw ApiError(10001, std::string("params error: ") + key + " invalid");
    }
    return *value;
}

}  // namespace

// Gives a row for flat positions too: size and prices become "0" or empty, while leverage and
// margin mode still show what the next entry will use.
Json ExchangeBook::position_row(std::size_t i) const {
    const auto& terms = instrument_terms()[i];
    const Position& pos = _positions.at(i);
    const bool open = pos.size > kEps;
    const Quote& q = _engine.quote(i);
    std::string liq;
    if (open) {
        const double s = sign_of(pos.side);
        // The entry price moved against the position by 1/leverage, less the maintenance share. If
        // kMaintenanceRate were 0.005, an entry at 100 with leverage 10 would give 90.5 for a long
        // and 109.5 for a short.
        liq = price_text(std::max(0.0, pos.avg * (1.0 - s / pos.leverage + s * kMaintenanceRate)), terms);
    }
    // positionValue is taken at the average entry price, whereas positionMM follows the mark price
    // and so moves with the market. seq is the book-wide order counter, so it also advances with
    // orders on other instruments.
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
    // The returned category is not used; the code below passes "linear" outright.
    category_arg(p, true);
    const auto symbol = param_text(p, "symbol");
    const auto settle = param_text(p, "settleCoin");
    Json list = Json::array();
    // A symbol takes precedence over settleCoin and returns its row even when the position is
    // flat. Listing by settleCoin leaves flat positions out.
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

// One-way positions have a single leverage, so the two sides must be sent and must agree. An open
// position is affected as well: its liqPrice in position_row is worked out from the new figure, as
// is the margin for further entries in fill_linear.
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
    // Two decimals is also what position_row prints, so an accepted leverage reads back as it was
    // sent: 12.25 passes, 12.255 does not.
    if (buy->value < 1.0 || buy->value > instrument_terms()[i].max_leverage || buy->decimals > 2) {
        throw ApiError(10001, "params error: leverage invalid");
    }
    Position& pos = _positions.at(i);
    // Sending the present value again is refused, not silently accepted, so clients must expect
    // this code when they repeat a call.
    if (std::fabs(pos.leverage - buy->value) < kEps) {
        throw ApiError(110043, "leverage not modified");
    }
    pos.leverage = buy->value;
    pos.updated = _now;
    return {};
}

// Changes margin mode and leverage of one instrument together. Here 1 is isolated and 0 is cross,
// the same coding set_margin_mode writes.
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
    // Looks at the mode alone: a request with the present mode and a new leverage is refused and
    // the leverage stays. set_leverage is the call for that case.
    if (pos.trade_mode == static_cast<int>(*mode)) {
        throw ApiError(110026, "Cross/isolated margin mode is not modified");
    }
    pos.trade_mode = static_cast<int>(*mode);
    pos.leverage = buy->value;
    pos.updated = _now;
    return {};
}

// Runs in two passes, checking every target before writing to one, so that a refusal halfway
// through a coin's instruments can't leave some switched and others not.
ApiResult ExchangeBook::switch_mode(const Json& p) {
    category_arg(p, true);
    const auto mode = param_int(p, "mode");
    if (!mode || (*mode != 0 && *mode != 3)) {
        throw ApiError(10001, "params error: mode invalid");
    }
    std::vector<std::size_t> targets;
    const auto symbol = param_text(p, "symbol");
    const auto coin = param_text(p, "coin");
    // A symbol wins over a coin. The coin is matched against each instrument's quote coin.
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
        // Instruments already in the requested mode are skipped before the checks, so an open
        // position there doesn't block the others. With one flat in mode 0 and one open in mode 3,
        // a request for 3 succeeds and changes the first.
        if (pos.position_mode == *mode) {
            continue;
        }
        if (pos.size > kEps) {
            throw ApiError(110024, "You have an existing position, so position mode cannot be switched");
        }
        // Resting orders block the switch as well, because they were accepted under the present
        // mode and may still fill.
        for (const Order& o : _orders) {
            if (o.instrument == i && is_open_status(o.status)) {
                throw ApiError(110028, "You have existing open orders, so position mode cannot be switched");
            }
        }
        changed = true;
    }
    // Also reached when the coin matches no instrument, since the target list is then empty.
    if (!changed) {
        throw ApiError(110025, "Position mode is not modified");
    }
    // Leaving mode 0 has a lasting effect: size_linear_order and trading_stop refuse the
    // instrument until it is switched back.
    for (const std::size_t i : targets) {
        _positions.at(i).position_mode = static_cast<int>(*mode);
    }
    return {};
}

// Sets the account's mode and pushes it down to all positions, overwriting what switch_isolated
// chose for single instruments. Leverage is left alone, and repeating the present mode is
// accepted.
ApiResult ExchangeBook::set_margin_mode(const Json& p) {
    const std::string mode = required_text(p, "setMarginMode");
    if (mode != "ISOLATED_MARGIN" && mode != "REGULAR_MARGIN" && mode != "PORTFOLIO_MARGIN") {
        throw ApiError(10001, "params error: setMarginMode invalid");
    }
    _account_margin_mode = mode;
    for (auto& [i, pos] : _positions) {
        // Regular and portfolio margin both map to 0, so on a position they can't be told apart;
        // _account_margin_mode keeps the difference.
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
    check_full_mode(p);
    const std::string tp_trigger = stop_trigger(p, "tpTriggerBy", pos.tp_trigger);
    const std::string sl_trigger = stop_trigger(p, "slTriggerBy", pos.sl_trigger);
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
    const auto& terms = instrument_terms()[i];
    check_stop_on_tick(new_tp, terms, "takeProfit");
    check_stop_on_tick(new_sl, terms, "stopLoss");
    if (std::fabs(new_tp - pos.take_profit) < kEps && std::fabs(new_sl - pos.stop_loss) < kEps &&
        tp_trigger == pos.tp_trigger && sl_trigger == pos.sl_trigger) {
        throw ApiError(34040, "not modified");
    }
    const bool long_side = pos.side == "Buy";
    if (new_tp > 0 && std::fabs(new_tp - pos.take_profit) >= kEps) {
        check_stop_side(i, "TakeProfit", new_tp, tp_trigger, long_side);
    }
    if (new_sl > 0 && std::fabs(new_sl - pos.stop_loss) >= kEps) {
        check_stop_side(i, "StopLoss", new_sl, sl_trigger, !long_side);
    }
    pos.take_profit = new_tp;
    pos.stop_loss = new_sl;
    pos.tp_trigger = tp_trigger;
    pos.sl_trigger = sl_trigger;
    pos.updated = _now;
    return {};
}

// Throws unless the level lies on the required side of the price that the trigger selects. A level
// on the wrong side would already be met when it is stored.
void ExchangeBook::check_stop_side(std::size_t i, const char* name, double level, const std::string& trigger,
                                   bool above) const {
    const double base = trigger_price(_engine.quote(i), trigger);
    // Equality fails in both directions: with a base of 100, a level that must be above is refused
    // at 100 and accepted at 100.5.
    if (above ? level <= base : level >= base) {
        const auto& terms = instrument_terms()[i];
        throw ApiError(10001, std::string(name) + ":" + price_text(level, terms) + " set for " +
                                  _positions.at(i).side + " position should be " +
                                  (above ? "higher" : "lower") +
                                  " than base_price:" + price_text(base, terms) + "??" + trigger);
    }
}

}  // namespace zerva::sandbox::sim
