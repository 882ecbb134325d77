#pragma once
// Rules the exchange book's files share: thresholds, order states, sides and the spot minimum.

#include <cmath>
#include <string>

#include "sandbox/exchange/price_engine.h"
#include "sandbox/exchange/sim_util.h"

namespace zerva::sandbox::sim::detail {

constexpr double kEps = 1e-12;
constexpr double kMaintenanceRate = 0.005;

inline bool is_open_status(const std::string& status) {
    return status == "New" || status == "PartiallyFilled" || status == "Untriggered";
}

inline bool multiple_of(double value, double step) {
    const double ratio = value / step;
    return std::fabs(ratio - std::round(ratio)) < 1e-6;
}

inline double sign_of(const std::string& side) {
    return side == "Buy" ? 1.0 : (side == "Sell" ? -1.0 : 0.0);
}

// The exchange refuses a stop level off the instrument's price step; 0 (cancel) is on every step.
inline void check_stop_on_tick(double level, const InstrumentTerms& terms, const char* name) {
    if (level != 0.0 && !multiple_of(level, terms.tick)) {
        throw ApiError(10001, std::string("params error: ") + name + " must be a multiple of tickSize");
    }
}

// The price a stop set to trigger `by` this price is judged against.
inline double trigger_price(const Quote& q, const std::string& by) {
    return by == "MarkPrice" ? q.mark : by == "IndexPrice" ? q.index : q.last;
}

// The spot minimum quantity is deprecated on the exchange and comes blank for some symbols, whose
// orders only the minimum order value binds: ETHUSDT here, so clients meet that form too.
inline bool publishes_min_qty(const InstrumentTerms& terms) {
    return !(terms.category == "spot" && terms.symbol == "ETHUSDT");
}

inline double min_qty_of(const InstrumentTerms& terms) {
    return publishes_min_qty(terms) ? terms.min_qty : 0.0;
}

}  // namespace zerva::sandbox::sim::detail
