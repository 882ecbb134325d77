#include "exchange/market.h"

#include "common/text_forms.h"

namespace zerva::exchange {

Market market_of(std::string_view text) {
    return common::to_lower(common::trim(text)) == "spot" ? Market::spot : Market::linear;
}

Market market_of(const std::optional<std::string>& text) {
    return text ? market_of(std::string_view(*text)) : Market::linear;
}

const char* market_text(Market market) {
    return market == Market::spot ? "spot" : "linear";
}

const char* order_side_text(OrderSide side) {
    return side == OrderSide::buy ? "Buy" : "Sell";
}

std::optional<OrderSide> order_side_of(std::string_view text) {
    if (text == "Buy") {
        return OrderSide::buy;
    }
    if (text == "Sell") {
        return OrderSide::sell;
    }
    return std::nullopt;
}

OrderSide opposite(OrderSide side) {
    return side == OrderSide::buy ? OrderSide::sell : OrderSide::buy;
}

}  // namespace zerva::exchange
