#pragma once
// The exchange's closed sets as the code holds them; text only where a request, payload or log
// line is written.

#include <optional>
#include <string>
#include <string_view>

namespace zerva::exchange {

enum class Market { linear, spot };

// "spot" (trimmed, any case) is spot; anything else, absent included, is the linear perpetual.
Market market_of(std::string_view text);
Market market_of(const std::optional<std::string>& text);
// "linear" or "spot": the request's category and the payloads' market_type.
const char* market_text(Market market);

enum class OrderSide { buy, sell };

// "Buy" or "Sell", as the exchange spells them.
const char* order_side_text(OrderSide side);
// Exactly "Buy" or "Sell"; absent for anything else.
std::optional<OrderSide> order_side_of(std::string_view text);
OrderSide opposite(OrderSide side);

}  // namespace zerva::exchange
