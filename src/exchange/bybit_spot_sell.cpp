// The spot sell-out: sells the wallet's base coin (or up to a cap) in a few attempts, until what
// is left is below the residual threshold or one quantity step.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_bridge_detail.h"

namespace zerva::exchange {

using namespace detail;

// One sell-out across its attempts: the plan read once at the start, and what has been sold.
// Named in the adapter as a friend: its order steps are the adapter's own.
struct detail::SellOut {
    explicit SellOut(const BybitAdapter& adapter) : ex(adapter) {}

    const BybitAdapter& ex;
    std::string symbol;
    double max_base_qty = 0.0;
    bool capped = false;
    long long attempts = 1;
    double eps = 0.0;
    // One instrument read serves the threshold and the quantity step.
    std::optional<Json> instrument;
    double threshold = 0.0;
    // Less than one quantity step cannot be sold by any order: once that is all that is left of
    // the goal, the sell-out is complete, whatever the threshold says.
    double one_step = 1.0;

    // A capped sale of a wallet larger than the cap is done once the cap is sold (the wallet
    // dropped by it); only what is left of the cap is offered again. Otherwise the whole wallet
    // is the goal, as for an uncapped sale.
    std::optional<double> first_available;
    bool cap_smaller_than_wallet = false;
    double executed_total = 0.0;
    std::optional<Json> last_answer;
    double last_after = 0.0;  // the wallet read after the last accepted sale

    double sold_so_far(double wallet_now) const {
        return std::max({0.0, *first_available - wallet_now, executed_total});
    }
    // What is still to be sold with the wallet at `wallet_now`.
    double outstanding(double wallet_now) const {
        return cap_smaller_than_wallet ? std::max(0.0, max_base_qty - sold_so_far(wallet_now)) : wallet_now;
    }

    std::optional<Json> place_sell(double qty) const {
        return ex._place_market(symbol, "Sell", qty, false, Market::spot);
    }
    std::optional<Json> order_row(const std::string& order_id) const {
        return ex.spot_fetch_order_row(symbol, order_id);
    }
};

namespace {

// The quantity of one attempt; below_step: what is left cannot be traded by any order.
struct AttemptQty {
    double qty = 0.0;
    bool below_step = false;
};

Json with_remaining(const Json& resp, const Json& remaining) {
    Json out = resp;
    Json result = common::field(resp, "result").is_object() ? resp["result"] : Json::object();
    result["remainingBaseAfterClose"] = remaining;
    out["result"] = std::move(result);
    return out;
}

// 1 + SPOT_SELL_RESIDUAL_MAX_RETRIES (whole, at least 1).
long long sell_attempts() {
    double retries = common::settings().get_float("SPOT_SELL_RESIDUAL_MAX_RETRIES", 2);
    if (!std::isfinite(retries)) {
        retries = 2;
    }
    const long long extra = static_cast<long long>(std::trunc(std::clamp(retries, -1e6, 1e6)));
    return std::max(1LL, 1 + std::max(0LL, extra));
}

SellOut plan_sell_out(const BybitAdapter& ex, const std::string& symbol, double max_base_qty) {
    SellOut s(ex);
    s.symbol = common::trim(symbol);
    s.max_base_qty = max_base_qty;
    s.capped = max_base_qty > 0;
    s.attempts = sell_attempts();
    s.eps = common::settings().get_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
    s.instrument = _fetch_spot_instrument_row(s.ex, s.symbol);
    s.threshold = threshold_from_row(s.instrument);
    s.one_step =
        std::pow(10.0, -std::clamp(_spot_qty_decimals_from_lot_filter(
                                       s.instrument ? _spot_lot_size_filter(*s.instrument) : Json::object()),
                                   0, 16));
    log_info("[SPOT MODE] SELL requested symbol=%s max_base_qty=%s attempts_cap=%s",
             {s.symbol, max_base_qty, s.attempts});
    return s;
}

// The goal of this attempt with the wallet at `available`, before the instrument's rules.
double goal_of_attempt(SellOut& s, double available) {
    if (!s.first_available) {
        s.first_available = available;
        s.cap_smaller_than_wallet = s.capped && available > s.max_base_qty;
    }
    double target = s.capped ? std::min(available, s.max_base_qty) : available;
    if (s.cap_smaller_than_wallet) {
        target = std::min(available, s.outstanding(available));
    }
    return target;
}

// A quantity rounded up past the wallet (or the cap) would be refused (or oversell), so it is cut
// down to the instrument's step instead; what is left below one step cannot be traded. Nor can a
// capped remainder that the minimum quantity would raise past the cap.
AttemptQty fit_to_instrument(const SellOut& s, double target) {
    AttemptQty out{target, false};
    if (!s.instrument || target <= s.eps) {
        return out;
    }
    const Json lot = _spot_lot_size_filter(*s.instrument);
    const double sent = common::parse_double(_format_spot_order_qty(target, lot)).value_or(target);
    if (sent > target) {
        const double step = std::pow(10.0, std::clamp(_spot_qty_decimals_from_lot_filter(lot), 0, 16));
        out.qty = std::floor(target * step * (1 + 1e-12)) / step;
        out.below_step = out.qty <= s.eps;
    }
    const auto min_qty = _spot_min_order_qty_amt(*s.instrument).first;
    out.below_step = out.below_step || (s.capped && min_qty && out.qty < *min_qty);
    return out;
}

// Nothing left to sell at attempt n: skipped on the first, complete after an earlier sell.
std::optional<Json> finish_with_nothing_left(const SellOut& s, long long n) {
    if (n == 1) {
        log_info("[SPOT MODE] SELL skipped: zero spendable base on first attempt", {});
        return std::nullopt;
    }
    const double now = base_qty(s.ex, s.symbol, WalletRead::strict);
    log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (post-retry idle)", {now});
    return s.last_answer ? with_remaining(*s.last_answer, now) : answer(0, "OK");
}

// No order went out (below the instrument's rules): complete, dust or a failure.
Json finish_not_placed(const SellOut& s) {
    const double now = base_qty(s.ex, s.symbol, WalletRead::strict);
    log_warning("[SPOT MODE] spot SELL not placed (below min / prep None) remaining_base_qty=%s", {now});
    // A retry that no order can take ends the sell-out with the sale accepted before it: the
    // dust answer and the failure both say that nothing was sold.
    if (s.last_answer) {
        return with_remaining(*s.last_answer, now);
    }
    // The first attempt of a capped sale of a larger wallet is never dust: none of the cap was sold.
    if (!s.cap_smaller_than_wallet && now <= s.threshold) {
        return answer(0, SPOT_DUST_UNTRADABLE, Json{{"remainingBase", now}});
    }
    return answer(-1, "SPOT_SELL_PREP_FAILED_WITH_SUBSTANTIAL_BALANCE", Json{{"remainingBase", now}});
}

// Reads the placed order's row: adds what it executed, and says when it did not fill at once.
void follow_placed_order(SellOut& s, const Json& placed, double after) {
    const auto oid = spot_order_id_from_response(placed);
    const auto order = oid ? s.order_row(*oid) : std::nullopt;
    if (!order) {
        return;
    }
    const Json& raw_status = common::field(*order, "orderStatus");
    const std::string status = raw_status.is_null() ? "" : common::trim(common::text_of(raw_status));
    const Json& executed = common::field(*order, "cumExecQty");
    const Json& leaves = common::field(*order, "leavesQty");
    const double remaining = _safe_float(leaves, 0.0);
    s.executed_total += std::max(0.0, _safe_float(executed, 0.0));
    static const std::array<std::string_view, 4> FINAL = {"Filled", "PartiallyFilledCanceled", "Cancelled",
                                                          "Deactivated"};
    if (!status.empty() && std::find(FINAL.begin(), FINAL.end(), status) == FINAL.end()) {
        log_info("[SPOT MODE] spot SELL order status=%s cumExecQty=%s leavesQty=%s",
                 {status, executed, leaves});
    }
    if (status == "PartiallyFilledCanceled" || (remaining > s.eps && after > s.eps)) {
        log_warning("[SPOT MODE] spot SELL partially filled or cancelled leaves=%s wallet=%s",
                    {leaves, after});
    }
}

// The wallet after an accepted sell, once the exchange had a moment to book it.
double wallet_after_sell(SellOut& s, const Json& placed) {
    s.ex.clock()->sleep(
        std::max(0.0, common::settings().get_float("SPOT_POST_SELL_BALANCE_DELAY_SEC", 0.35)));
    const double after = base_qty(s.ex, s.symbol, WalletRead::strict);
    s.last_after = after;
    log_info("[SPOT MODE] post-sell balance symbol=%s free=%s", {s.symbol, after});
    follow_placed_order(s, placed, after);
    return after;
}

// The answer once the wallet after a sell leaves nothing worth selling; absent otherwise.
std::optional<Json> finish_when_sold_out(const SellOut& s, const Json& placed, double after) {
    if (s.outstanding(after) <= s.threshold) {
        log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (within substantial threshold)",
                 {after});
        return with_remaining(placed, after);
    }
    if (s.outstanding(after) < s.one_step) {
        log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (below one quantity step)", {after});
        return with_remaining(placed, after);
    }
    return std::nullopt;
}

// One attempt; true when it ends the sell-out, with `out` its answer.
bool sell_attempt(SellOut& s, long long n, std::optional<Json>& out) {
    const double available = base_qty(s.ex, s.symbol, WalletRead::strict);
    const double goal = goal_of_attempt(s, available);
    log_info("[SPOT MODE] selling base asset qty=%s (attempt %s/%s avail=%s)",
             {goal, n, s.attempts, available});
    const AttemptQty target = fit_to_instrument(s, goal);
    if (target.qty <= s.eps && !target.below_step) {
        out = finish_with_nothing_left(s, n);
        return true;
    }
    const auto placed = target.below_step ? std::nullopt : s.place_sell(target.qty);
    if (!placed) {
        out = finish_not_placed(s);
        return true;
    }
    const long long code = _answer_ret_code(*placed);
    if (code != 0) {
        log_error("[SPOT MODE] spot SELL exchange error retCode=%s body=%s", {code, *placed});
        out = placed->is_object() ? *placed : answer(-1, "invalid_response");
        if (s.last_answer) {
            // A refused retry leaves the sale accepted before it standing.
            log_warning("[SPOT MODE] residual sell refused, earlier sale stands remaining_base_qty=%s",
                        {s.last_after});
            out = with_remaining(*s.last_answer, s.last_after);
        }
        return true;
    }
    s.last_answer = *placed;
    const double after = wallet_after_sell(s, *placed);
    out = finish_when_sold_out(s, *placed, after);
    if (out) {
        return true;
    }
    if (n < s.attempts) {
        log_warning("[SPOT MODE] retrying residual sell remaining_wallet=%s attempt_next=%s", {after, n + 1});
        return false;
    }
    log_error("[SPOT MODE] spot SELL close incomplete substantial residual base_qty=%s threshold=%s",
              {after, s.threshold});
    out = answer(-1, "SPOT_CLOSE_RESIDUAL_REMAINS",
                 Json{{"remainingBase", after}, {"lastPlaceOrder", *placed}});
    return true;
}

// A sale the exchange accepted stays a sale when a later step fails (a wallet read, a retry):
// the rest is unknown, and retrying on a rest that cannot be read could oversell.
Json accepted_despite(const SellOut& s, const std::exception& e) {
    log_warning("[SPOT MODE] spot SELL accepted, remaining base_qty unknown symbol=%s err=%s",
                {s.symbol, e.what()});
    return with_remaining(*s.last_answer, Json());
}

}  // namespace

std::optional<Json> BybitAdapter::spot_market_sell_wallet_qty(const std::string& symbol, double max_base_qty,
                                                              const MarketType& market_type) const {
    if (!market_type.is_spot()) {
        log_error("[SPOT MODE] spot_market_sell_wallet_qty called with non-spot market_type=%s",
                  {market_type.text() ? Json(*market_type.text()) : Json()});
        return answer(-1, "not_spot_market");
    }
    if (DEMO_MODE()) {
        return answer(0, "DEMO_MODE", Json{{"orderId", "demo-spot-sell"}});
    }
    SellOut s = plan_sell_out(*this, symbol, max_base_qty);
    std::optional<Json> out;
    for (long long n = 1; n <= s.attempts; ++n) {
        try {
            if (sell_attempt(s, n, out)) {
                return out;
            }
        } catch (const std::exception& e) {
            if (!s.last_answer) {
                throw;
            }
            return accepted_despite(s, e);
        }
    }
    return s.last_answer;  // not reached: the last attempt always answers
}

}  // namespace zerva::exchange
