#include "runner/vocabulary.h"

namespace zerva::runner {

const char* position_side_text(PositionSide side) {
    return side == PositionSide::long_side ? "LONG" : "SHORT";
}

std::optional<PositionSide> position_side_of(std::string_view text) {
    if (text == "LONG") {
        return PositionSide::long_side;
    }
    if (text == "SHORT") {
        return PositionSide::short_side;
    }
    return std::nullopt;
}

OrderSide entry_order_side(PositionSide side) {
    return side == PositionSide::long_side ? OrderSide::buy : OrderSide::sell;
}

const char* signal_text(Signal signal) {
    switch (signal) {
        case Signal::buy:
            return "BUY";
        case Signal::sell:
            return "SELL";
        case Signal::none:
            break;
    }
    return "NONE";
}

Signal signal_of(std::string_view text) {
    if (text == "BUY") {
        return Signal::buy;
    }
    if (text == "SELL") {
        return Signal::sell;
    }
    return Signal::none;
}

}  // namespace zerva::runner
