#include "runner/vocabulary.h"

#include <gtest/gtest.h>

#include <string>

namespace zerva::runner {
namespace {

TEST(VocabularyTest, MarketTextsReadBackAndEverythingButSpotIsLinear) {
    const struct {
        std::optional<std::string> text;
        Market market;
    } cases[] = {
        {"spot", Market::spot},      {" SPOT ", Market::spot},       {"Spot\t", Market::spot},
        {"linear", Market::linear},  {"", Market::linear},           {"spots", Market::linear},
        {"futures", Market::linear}, {std::nullopt, Market::linear},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange::market_of(c.text), c.market) << c.text.value_or("<absent>");
    }
    EXPECT_STREQ(exchange::market_text(Market::spot), "spot");
    EXPECT_STREQ(exchange::market_text(Market::linear), "linear");
}

TEST(VocabularyTest, SidesAndSignalsReadOnlyTheirExactTexts) {
    EXPECT_EQ(exchange::order_side_of("Buy"), OrderSide::buy);
    EXPECT_EQ(exchange::order_side_of("Sell"), OrderSide::sell);
    EXPECT_EQ(exchange::order_side_of("BUY"), std::nullopt);
    EXPECT_STREQ(exchange::order_side_text(exchange::opposite(OrderSide::buy)), "Sell");

    EXPECT_EQ(position_side_of("LONG"), PositionSide::long_side);
    EXPECT_EQ(position_side_of("SHORT"), PositionSide::short_side);
    EXPECT_EQ(position_side_of("long"), std::nullopt);
    EXPECT_EQ(entry_order_side(PositionSide::short_side), OrderSide::sell);
    EXPECT_STREQ(position_side_text(PositionSide::long_side), "LONG");

    for (const Signal s : {Signal::none, Signal::buy, Signal::sell}) {
        EXPECT_EQ(signal_of(signal_text(s)), s);
    }
    EXPECT_EQ(signal_of("buy"), Signal::none);
}

}  // namespace
}  // namespace zerva::runner
