// Orders: placing, filling, listing and cancelling.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "sandbox/exchange/exchange_book.h"
#include "sandbox/exchange/exchange_book_rules.h"

namespace zerva::sandbox::sim {

using zerva::Json;
using namespace detail;

// The counter steps before it is used, and place asks for an id before it tries the fill, so a
// refused order still uses up a number and leaves a gap. With _seed 42 and _order_seq stepped to 1
// the id is 1742000000000007919. Seeds that agree modulo 1000 give the same ids for the same
// sequence.
std::string ExchangeBook::next_order_id() {
    ++_order_seq;
    // Long numeric ids like the exchange's; deterministic per seed.
    return std::to_string(1'700'000'000'000'000'000ULL + (_seed % 1000) * 1'000'000'000'000ULL +
                          _order_seq * 7919);
}

// Appends at the back, so _orders stays in placing order and the listings get newest first by
// walking it backwards. The order arrives by value: what is stored is a copy, and later changes to
// the caller's own Order do not reach the book.
Order& ExchangeBook::record(Order order) {
    _orders.push_back(std::move(order));
    // The row dropped is the oldest by placing order. Once it is gone, look-ups, cancels and the
    // duplicate link id check no longer see it.
    if (_orders.size() > 20000) {
        _orders.erase(_orders.begin());
    }
    // The reference is taken after the trim, since both push_back and erase can invalidate earlier
    // ones. Don't hold it across another record call.
    return _orders.back();
}

// Works on signed sizes, long above zero and short below, so opening, growing, shrinking, closing
// and flipping all come from current + delta. Both refusals are thrown before the wallet or the
// position is touched. The return value is the quantity really filled, which a reduce-only order
// may have had cut down.
double ExchangeBook::fill_linear(std::size_t i, const std::string& side, double qty, double price,
                                 bool reduce_only) {
    Position& pos = _positions.at(i);
    const double current = pos.size * sign_of(pos.side);
    double delta = qty * sign_of(side);
    // A reduce-only order must oppose an open position and is capped at its size: against a long
    // of 3, a Sell of 5 becomes a delta of -3 and ends flat instead of short 2.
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
        // A flip closes the old side first, and that part needs no margin. Long 3 with a Sell of 5
        // opens only 2.
        opening = std::fabs(delta) - std::fabs(current);
    }
    if (opening > 0) {
        // At a price of 100 and leverage 10, opening 2 needs 20. The small allowance on the next
        // line keeps floating-point noise from refusing an order that uses exactly what is
        // available.
        const double need = opening * price / pos.leverage;
        if (need > usdt_available() + 1e-9) {
            throw ApiError(110007, "ab not enough for new order");
        }
    }
    // Profit is realised on the closed part alone, against the average entry price, with the sign
    // turned for a short. Closing 2 of a short entered at 100 at a price of 90 gives 2 * (90 -
    // 100) * -1 = 20. This must run before the block below, which may overwrite or clear pos.avg.
    if (std::fabs(current) > kEps && current * delta < 0) {
        const double closed = std::min(std::fabs(delta), std::fabs(current));
        const double pnl = closed * (price - pos.avg) * (current > 0 ? 1.0 : -1.0);
        _wallet["USDT"] += pnl;
        pos.cum_realised += pnl;
        pos.cur_realised += pnl;
    }
    const auto& terms = instrument_terms()[i];
    // Less than half a quantity step is leftover rounding, not a position. Clearing everything
    // here also drops the stops, so they can't act on a later position. Leverage, modes and
    // cum_realised survive the close.
    if (std::fabs(next) < terms.qty_step / 2) {
        pos.side.clear();
        pos.size = 0;
        pos.avg = 0;
        pos.take_profit = 0;
        pos.stop_loss = 0;
        // A fresh entry or a flip starts from the fill price and without stops, because the old
        // levels belonged to the other side. take_entry_stops may set new ones afterwards.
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
        // Shrinking leaves the average price alone; the profit or loss of the closed part was
        // already booked above.
        pos.size = round_to(std::fabs(next), terms.qty_step);
    }
    pos.updated = _now;
    // Volume counts delta after the reduce-only cap, so it agrees with the returned quantity.
    _engine.add_volume(i, std::fabs(delta), price);
    return std::fabs(delta);
}

// Swaps value between the base and quote wallets in full, with no fee taken, which is in line with
// the "0" that order_row reports as cumExecFee. Each side checks its balance before changing
// either wallet, so a refusal leaves both as they were.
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
        // The check above lets a sale exceed the holding by up to 1e-12. Clamping at zero keeps
        // that allowance from leaving a tiny negative balance.
        _wallet[terms.base] = std::max(0.0, _wallet[terms.base] - base_qty);
        _wallet[terms.quote] += value;
    }
    _engine.add_volume(i, base_qty, price);
}

// Fills the whole order at a single price; there are no partial fills across several prices. The
// order's own fields are written only after the fill has returned, so when a fill throws, the
// order is still as the caller passed it.
void ExchangeBook::execute(Order& o, double price) {
    const auto& terms = instrument_terms()[o.instrument];
    double qty = o.base_qty;
    if (terms.category == "linear") {
        // The quantity comes back from the fill because reduce-only may shrink it. cum_qty and
        // cum_value then describe what was traded, while qty_text keeps what was asked.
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

namespace {

// Letters, digits, dashes and underscores, at most 36, as the exchange documents.
void check_link_id_form(const std::string& link_id) {
    // An empty id passes both checks, which is needed because orderLinkId is optional.
    if (link_id.size() > 36) {
        throw ApiError(10001, "params error: orderLinkId is too long");
    }
    // The character is taken as unsigned char because isalnum is undefined for negative values,
    // which plain char can yield for non-ASCII bytes.
    const bool chars_ok = std::all_of(link_id.begin(), link_id.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
    if (!chars_ok) {
        throw ApiError(10001, "params error: orderLinkId invalid");
    }
}

double read_limit_price(const Json& p, const InstrumentTerms& terms, bool spot) {
    const auto price = param_decimal(p, "price");
    if (!price || price->value <= 0) {
        throw ApiError(10001, "params error: price is required for Limit orders");
    }
    if (!multiple_of(price->value, terms.tick)) {
        throw ApiError(spot ? 170134 : 10001,
                       spot ? "Order price has too many decimals." : "params error: price invalid");
    }
    return price->value;
}

// The coin a spot order's qty counts in: "baseCoin" or "quoteCoin".
std::string spot_order_unit(const Json& p, const std::string& type, const std::string& side) {
    // Leaving isLeverage out or sending 0 both mean a plain spot order.
    if (auto lev = param_int(p, "isLeverage"); lev && *lev != 0) {
        throw ApiError(170130, "Margin trading is not supported by the sandbox.");
    }
    std::string unit = param_text(p, "marketUnit").value_or("");
    if (!unit.empty() && unit != "baseCoin" && unit != "quoteCoin") {
        throw ApiError(170130, "Invalid marketUnit.");
    }
    // A limit order counts in the base coin whatever marketUnit says, though a malformed
    // marketUnit has already been refused above.
    if (type == "Limit") {
        return "baseCoin";
    }
    // A market Buy counts in the quote coin unless told otherwise.
    return unit.empty() ? (side == "Buy" ? "quoteCoin" : "baseCoin") : unit;
}

// A qty in the base coin, checked against the lot-size filter; its value is judged at
// `value_price`.
double spot_base_qty(const Decimal& qty, const InstrumentTerms& terms, double value_price) {
    // The checks run in a fixed order, so a quantity that breaks several limits is reported under
    // the first: decimals, minimum, maximum, then value.
    if (qty.decimals > terms.qty_decimals) {
        throw ApiError(170137, "Order quantity has too many decimals.");
    }
    if (qty.value < min_qty_of(terms)) {
        throw ApiError(170136, "Order quantity below the lower limit " + trimmed(terms.min_qty, 8) + ".");
    }
    if (qty.value > terms.max_qty) {
        throw ApiError(170135, "Order quantity exceeded the upper limit " + trimmed(terms.max_qty, 8) + ".");
    }
    // With a minimum value of 5, a quantity of 0.01 judged at 300 is worth 3 and is refused, even
    // if it clears the quantity limits.
    if (qty.value * value_price < terms.min_notional) {
        throw ApiError(170140, "Order value exceeded lower limit " + trimmed(terms.min_notional, 8) + ".");
    }
    return qty.value;
}

// A qty in the quote coin: the base quantity it buys or sells at `price`, floored to the step.
double spot_quote_qty(const Decimal& qty, const InstrumentTerms& terms, double price) {
    const auto quote_step = parse_decimal(terms.quote_precision);
    // Falls back to 8 decimals when the instrument's quote_precision can't be parsed.
    if (qty.decimals > (quote_step ? quote_step->decimals : 8)) {
        throw ApiError(170148, "Market order amount decimal too long.");
    }
    if (qty.value < terms.min_notional) {
        throw ApiError(170140, "Order value exceeded lower limit " + trimmed(terms.min_notional, 8) + ".");
    }
    // Flooring keeps the cost within the amount given: 100 at a price of 30 with a step of 0.01 is
    // 3.333..., floored to 3.33, which costs 99.9. Rounding to nearest could cost more than was
    // asked for.
    const double base_qty = floor_to(qty.value / price, terms.qty_step);
    // The amount may clear the minimum value and still floor to too little. The test against zero
    // holds even if the instrument's minimum is itself zero.
    if (base_qty < min_qty_of(terms) || base_qty <= 0) {
        throw ApiError(170136, "Order quantity below the lower limit " + trimmed(terms.min_qty, 8) + ".");
    }
    return base_qty;
}

}  // namespace

// The checked form of a create request. read_order_request fills it without changing the book, and
// the drafting, sizing, placing and stop steps then share it, so that they needn't parse those
// fields again.
struct ExchangeBook::OrderRequest {
    // Index into instrument_terms(), and also the key used for _positions and for the engine's
    // quotes.
    std::size_t instrument = 0;
    bool spot = false;
    std::string side;
    std::string type;
    Decimal qty;
    std::string link_id;
    // Stays 0 for a market order, which order_row prints as "0".
    double limit_price = 0;  // Limit orders only
    double exec_price = 0;   // where a market order fills: the ask for a Buy, the bid for a Sell
    // A linear entry's own stops, read with the rest so that a malformed one refuses the call
    // before anything is placed.
    std::optional<Decimal> take_profit;
    // Absent means the request said nothing about this stop, which take_entry_stops treats
    // differently from a value of 0.
    std::optional<Decimal> stop_loss;
};

ExchangeBook::OrderRequest ExchangeBook::read_order_request(const Json& p) const {
    OrderRequest r;
    const std::string category = category_arg(p, false);
    r.instrument = instrument_arg(p, category);
    r.spot = category == "spot";
    r.side = required_text(p, "side");
    if (r.side != "Buy" && r.side != "Sell") {
        throw ApiError(10001, "params error: side invalid");
    }
    r.type = required_text(p, "orderType");
    if (r.type != "Market" && r.type != "Limit") {
        throw ApiError(10001, "params error: orderType invalid");
    }
    const auto qty = param_decimal(p, "qty");
    if (!qty || qty->value <= 0) {
        throw ApiError(10001, "params error: qty invalid");
    }
    r.qty = *qty;
    if (auto trigger = param_text(p, "triggerPrice"); trigger && !trigger->empty()) {
        throw ApiError(10001, "params error: conditional orders are not supported by the sandbox");
    }
    r.link_id = param_text(p, "orderLinkId").value_or("");
    check_link_id_form(r.link_id);
    if (!r.link_id.empty()) {
        for (const Order& o : _orders) {
            if (o.order_link_id == r.link_id) {
                throw ApiError(110072, "OrderLinkedID is duplicate");
            }
        }
    }
    if (r.type == "Limit") {
        r.limit_price = read_limit_price(p, instrument_terms()[r.instrument], r.spot);
    }
    if (!r.spot) {
        r.take_profit = param_decimal(p, "takeProfit");
        r.stop_loss = param_decimal(p, "stopLoss");
        const auto& terms = instrument_terms()[r.instrument];
        if (r.take_profit) {
            check_stop_on_tick(r.take_profit->value, terms, "takeProfit");
        }
        if (r.stop_loss) {
            check_stop_on_tick(r.stop_loss->value, terms, "stopLoss");
        }
    }
    const Quote& q = _engine.quote(r.instrument);
    r.exec_price = r.side == "Buy" ? q.ask : q.bid;
    return r;
}

// Fills in what spot and linear orders share. The draft is not ready to place until one of the
// size functions has set base_qty.
Order ExchangeBook::draft_order(const OrderRequest& r, const Json& p) const {
    Order o;
    o.instrument = r.instrument;
    o.side = r.side;
    o.order_type = r.type;
    // Relies on read_order_request having accepted qty, hence the unchecked dereference. The text
    // is kept as sent, so for a spot market Buy it may be an amount in the quote coin while
    // base_qty holds the converted quantity.
    o.qty_text = *param_text(p, "qty");
    o.price = r.limit_price;
    o.order_link_id = r.link_id;
    // Kept for order_row to report; place decides between filling and resting from the order type
    // and the price.
    o.time_in_force = param_text(p, "timeInForce").value_or(r.type == "Market" ? "IOC" : "GTC");
    o.last_price_on_created = _engine.quote(r.instrument).last;
    o.created = o.updated = _now;
    return o;
}

// Turns the requested qty into base_qty, the unit that fill_spot and the rest of the book work in,
// whichever coin the client counted in.
void ExchangeBook::size_spot_order(const OrderRequest& r, const Json& p, Order& o) const {
    const auto& terms = instrument_terms()[r.instrument];
    const std::string unit = spot_order_unit(p, r.type, r.side);
    const bool limit = r.type == "Limit";
    if (unit == "baseCoin") {
        // The order value is judged at the last price, as a client checking the minimum does.
        o.base_qty = spot_base_qty(r.qty, terms, limit ? r.limit_price : _engine.quote(r.instrument).last);
    } else {
        // The conversion uses the price the order will fill at, so that the cost at execution
        // matches the amount checked here.
        o.base_qty = spot_quote_qty(r.qty, terms, limit ? r.limit_price : r.exec_price);
    }
    if (!limit) {
        o.market_unit = unit;
    }
}

void ExchangeBook::size_linear_order(const OrderRequest& r, const Json& p, Order& o) const {
    const auto& terms = instrument_terms()[r.instrument];
    const long long idx = param_int(p, "positionIdx").value_or(0);
    // Linear orders are accepted in one-way mode only: once switch_mode has set another mode for
    // the instrument, each one is refused here, even with positionIdx 0.
    if (idx != 0 || _positions.at(r.instrument).position_mode != 0) {
        throw ApiError(10001, "position idx not match position mode");
    }
    o.reduce_only = param_bool(p, "reduceOnly").value_or(false);
    const double qty = r.qty.value;
    // Unlike the spot path, this tests against the step itself, not the number of decimals: with a
    // step of 0.5, 1.5 passes and 1.2 does not.
    if (!multiple_of(qty, terms.qty_step)) {
        throw ApiError(10001, "Qty invalid: qtyStep is " + trimmed(terms.qty_step, 8));
    }
    // The kEps margins here and below let a quantity equal to a limit through despite
    // floating-point error.
    if (qty < terms.min_qty - kEps) {
        throw ApiError(10001, "The number of contracts exceeds minimum limit allowed");
    }
    if (qty > terms.max_qty + kEps) {
        throw ApiError(10001, "The number of contracts exceeds maximum limit allowed");
    }
    const double price = r.type == "Limit" ? r.limit_price : r.exec_price;
    // Reduce-only orders skip the minimum value, so a small remaining position can still be
    // closed.
    if (!o.reduce_only && qty * price < terms.min_notional) {
        throw ApiError(110094,
                       "Order does not meet minimum order value " + trimmed(terms.min_notional, 8) + "USDT");
    }
    o.base_qty = qty;
}

// Decides whether the order fills now or rests, and records it either way. The caller's Order is
// updated in place, which is how order_create gets the id for its answer.
bool ExchangeBook::place(const OrderRequest& r, Order& o) {
    o.order_id = next_order_id();
    const Quote& q = _engine.quote(r.instrument);
    // With a bid of 100 and an ask of 101, a Buy limit at 101 or more fills at once and one at
    // 100.5 rests; a Sell limit fills at 100 or less.
    const bool marketable =
        r.type == "Market" || (r.side == "Buy" ? r.limit_price >= q.ask : r.limit_price <= q.bid);
    if (marketable) {
        // A crossing limit order gets the quote, not its own limit: a Buy at 105 with the ask at
        // 101 fills at 101.
        execute(o, r.exec_price);  // a refusal throws before anything is recorded
        o.create_type = "CreateByUser";
    } else {
        o.status = "New";
    }
    record(o);
    return marketable;
}

// Must run after place, because a fill that opens or flips a position zeroes its stops. A stop
// missing from the request keeps the position's present level.
void ExchangeBook::take_entry_stops(const OrderRequest& r, bool filled) {
    const auto& tp = r.take_profit;
    const auto& sl = r.stop_loss;
    Position& pos = _positions.at(r.instrument);
    // The size test covers a fill that closed the position: stops stored on a flat position would
    // outlive it.
    if (filled && pos.size > kEps && (tp || sl)) {
        pos.take_profit = tp ? tp->value : pos.take_profit;
        pos.stop_loss = sl ? sl->value : pos.stop_loss;
    }
}

// Reads, drafts, sizes, places, then attaches stops. Everything up to place works on local copies,
// so a refusal during those steps changes nothing in the book.
ApiResult ExchangeBook::order_create(const Json& p) {
    const OrderRequest request = read_order_request(p);
    Order o = draft_order(request, p);
    if (request.spot) {
        size_spot_order(request, p, o);
    } else {
        size_linear_order(request, p, o);
    }
    const bool filled = place(request, o);
    if (!request.spot) {
        take_entry_stops(request, filled);
        // Comes last so that it sees the position together with the stops this entry brought.
        on_tick(request.instrument);
    }
    ApiResult r;
    // The answer carries ids only, as it does for a resting order; whether the order filled has to
    // be looked up. The ids come from the local copy, so they don't depend on what happened to
    // _orders since.
    r.result = Json{{"orderId", o.order_id}, {"orderLinkId", o.order_link_id}};
    return r;
}

// Builds the row shared by order_realtime and order_history. Numbers go out as text, and fields
// the book does not track get fixed values.
Json ExchangeBook::order_row(const Order& o) const {
    const auto& terms = instrument_terms()[o.instrument];
    const bool spot = terms.category == "spot";
    // Judged by executed quantity, so avgPrice stays empty for resting orders and for those
    // cancelled before a fill.
    const bool filled = o.cum_qty > 0;
    // Open orders have no partial fills, so the whole quantity is still outstanding. A resting 0.5
    // at 200 shows a leavesValue of 100; a closed order shows "0".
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

// Filters shared by the two listing calls. Apart from category, an absent or empty filter lets
// every order through.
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
    // The range is checked while the value is still signed; cast first, a negative limit would
    // become a huge size.
    const long long limit = param_int(p, "limit").value_or(20);
    if (limit < 1 || limit > 50) {
        throw ApiError(10001, "params error: limit invalid");
    }
    q.limit = static_cast<std::size_t>(limit);
    return q;
}

// All filters must hold together. Category and symbol are taken from the order's instrument, since
// the order itself stores just the index.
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

// Walks from the newest order back and stops at the limit. The cursor is always empty, so a client
// that needs older rows has to narrow its filters instead of paging.
ApiResult ExchangeBook::order_realtime(const Json& p) {
    const OrderQuery q = order_query(p);
    // With 0, a cancelled order shows up when asked for by its id but not in a plain listing. Any
    // other value turns the choice round and returns closed orders only, even for a look-up by id.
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

// Differs from order_realtime in having no test for open or closed: resting orders are listed too
// unless orderStatus narrows the result.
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
    // Guarantees that one of the ids is non-empty, which the loop relies on when it dereferences
    // link_id.
    if ((!order_id || order_id->empty()) && (!link_id || link_id->empty())) {
        throw ApiError(10001, "params error: orderId or orderLinkId is required");
    }
    for (Order& o : _orders) {
        // When both ids are sent, orderId decides and orderLinkId is ignored.
        const bool same =
            (order_id && !order_id->empty()) ? o.order_id == *order_id : o.order_link_id == *link_id;
        // An id that belongs to another instrument or to a closed order is passed over, so it ends
        // in the same refusal as an unknown id. The row is marked, not erased, and stays visible
        // in order_history.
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
    // Linear needs some scope, while a spot request without filters cancels every open spot order.
    if (category == "linear" && !has_symbol && (!base || base->empty()) && (!settle || settle->empty())) {
        throw ApiError(10001, "params error: symbol or settleCoin or baseCoin is required");
    }
    // Optional instead of a plain index, because 0 is itself a valid instrument.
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
        // The filters narrow each other: with both baseCoin and settleCoin sent, an order must
        // match the two. The settle coin is compared with the instrument's quote coin.
        if ((only && o.instrument != *only) || (base && !base->empty() && terms.base != *base) ||
            (settle && !settle->empty() && terms.quote != *settle)) {
            continue;
        }
        o.status = "Cancelled";
        o.cancel_type = "CancelByUser";
        o.updated = _now;
        list.push_back(Json{{"orderId", o.order_id}, {"orderLinkId", o.order_link_id}});
    }
    // Finding nothing to cancel is not an error; the list is then empty and success is still "1".
    ApiResult r;
    r.result = Json{{"list", list}, {"success", "1"}};
    return r;
}

}  // namespace zerva::sandbox::sim
