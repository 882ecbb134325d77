#pragma once
// The runner's closed sets and small value types, shared by its components. Text only where a
// payload, request or log line is written.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "exchange/market.h"

namespace zerva::runner {

using exchange::Market;
using exchange::OrderSide;

enum class PositionSide { long_side, short_side };

// "LONG" or "SHORT".
const char* position_side_text(PositionSide side);
// Exactly "LONG" or "SHORT"; absent for anything else.
std::optional<PositionSide> position_side_of(std::string_view text);
// LONG buys, SHORT sells.
OrderSide entry_order_side(PositionSide side);

enum class Signal { none, buy, sell };

// "NONE", "BUY" or "SELL".
const char* signal_text(Signal signal);
// Exactly "BUY" or "SELL" as those; anything else is none.
Signal signal_of(std::string_view text);

// An entry's protective levels; absent when not asked for.
struct Stops {
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    bool any() const { return stop_loss.has_value() || take_profit.has_value(); }
};

// A JSON answer or why there is none; exactly one is set.
struct JsonOrError {
    std::optional<Json> value;
    std::optional<std::string> error;
    static JsonOrError of(Json v) { return {std::move(v), std::nullopt}; }
    static JsonOrError failure(std::string why) { return {std::nullopt, std::move(why)}; }
};

}  // namespace zerva::runner
