// The order quantity from the risk percentage, with the wallet read from the exchange simulator.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/runner_probe.h"
#include "unit/runner/trade/trade_fixture.h"

namespace zerva::runner {
namespace {

// Checks how a risk percentage becomes an order quantity. The balance read from the simulator
// times the risk gives the capital, leverage multiplies it on futures markets, and dividing by the
// price gives a raw quantity that is fitted to the symbol's step. A failed wallet read or an
// unusable balance, price or risk gives the minimum step and a fallback note, while text that is
// not a number throws.
class SizingTest : public trade_test::TradeStackTest {};

TEST_F(SizingTest, QuantityFromBalanceRiskLeverageAndStep) {
    struct Case {
        const char* name;
        double balance;
        const char* symbol;
        double price;
        Json risk, leverage, market;
        double qty;
    };
    const Case cases[] = {
        {"linear eth", 1000, "ETHUSDT", 2500, 2, 10, "linear", 0.08},  // capital 20, notional 200
        {"spot eth ignores leverage", 1000, "ETHUSDT", 2500, 2, 10, "spot", 0.01},  // raw 0.008: one step
        {"btc step", 500, "BTCUSDT", 60000, 5, 3, "linear", 0.001},                 // raw 0.00125
        {"eth in btc takes the btc step", 1000, "ETHBTC", 0.05, 0.0001, 1, "linear", 0.02},
        {"leverage capped", 1000, "SOLUSDT", 100, 2, 200, "perpetual", 25.0},
        {"leverage below one", 1000, "SOLUSDT", 100, 2, -4, "linear", 0.2},
        {"risk absent is one percent", 1000, "SOLUSDT", 100, nullptr, nullptr, "linear", 0.1},
        {"risk as text", 1000, "SOLUSDT", 100, " 3 ", "2", "Futures", 0.6},
        {"absent market is not futures", 1000, "SOLUSDT", 100, 2, 10, nullptr, 0.2},
        // Raw 0.25, 0.45 and 0.75 are 2.5, 4.5 and 7.5 steps exactly: ties go to the even step.
        {"tie down to even", 1000, "SOLUSDT", 100, 2.5, 1, "linear", 0.2},
        {"tie down to even again", 1000, "SOLUSDT", 100, 4.5, 1, "linear", 0.4},
        {"tie up to even", 1000, "SOLUSDT", 100, 7.5, 1, "linear", 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_wallet("USDT", c.balance);
        const auto sizing =
            probe(service)._compute_position_qty_from_risk(c.symbol, c.price, c.risk, c.leverage, c.market);
        EXPECT_DOUBLE_EQ(sizing.qty, c.qty);
        EXPECT_EQ(sizing.details["qty"], sizing.details["qty_final"]);
        EXPECT_FALSE(sizing.details.contains("fallback"));
    }
}

TEST_F(SizingTest, DetailsAndLogLineOfAComputedQuantity) {
    set_wallet("USDT", 1000);
    const auto sizing = probe(service)._compute_position_qty_from_risk("ETHUSDT", 2500.0, 2, 10, "linear");
    // Compares the whole object, so a key that is added, dropped or renamed fails here as well as
    // a changed value.
    EXPECT_EQ(sizing.details, (Json{{"available_balance", 1000.0},
                                    {"risk_pct", 2.0},
                                    {"leverage", 10},
                                    {"market_type", "linear"},
                                    {"current_price", 2500.0},
                                    {"capital_to_use", 20.0},
                                    {"notional_target", 200.0},
                                    {"qty_raw", 0.08},
                                    {"qty_final", 0.08},
                                    {"qty", 0.08}}));
    EXPECT_TRUE(capture->contains(
        "[POSITION SIZE] available_balance=1000.0 risk_pct=2.0 capital_to_use=20.0 leverage=10 "
        "market_type='linear' notional_target=200.0 price=2500.0 qty_raw=0.08 qty_final=0.08"));
}

TEST_F(SizingTest, FallbackGivesTheMinimumStep) {
    set_wallet("USDT", 0);
    auto sizing = probe(service)._compute_position_qty_from_risk("BTCUSDT", 60000.0, 2, 1, "linear");
    EXPECT_EQ(sizing.qty, 0.001);
    EXPECT_EQ(sizing.details["fallback"],
              "available_balance=0.0 or price=60000.0 or risk_pct=2.0 invalid, using qty_min=0.001");
    EXPECT_EQ(sizing.details["qty_raw"], 0.0);
    // The fallback details carry qty_raw as 0.0 and have no qty key, so a caller should take the
    // quantity from sizing.qty, which is set on both paths.
    EXPECT_FALSE(sizing.details.contains("qty"));

    // The balance is restored so that the zero price and then the negative risk are each the sole
    // cause of the fallback.
    set_wallet("USDT", 1000);
    EXPECT_EQ(probe(service)._compute_position_qty_from_risk("SOLUSDT", 0.0, 2, 1, "linear").qty, 0.1);
    EXPECT_EQ(probe(service)._compute_position_qty_from_risk("SOLUSDT", 100.0, -1, 1, "linear").qty, 0.1);

    // A refused wallet read is a failed read: the fallback, never a computed size from zero.
    fault("/v5/account/wallet-balance", 1, Json{{"retCode", 10006}, {"retMsg", "Too many visits"}});
    sizing = probe(service)._compute_position_qty_from_risk("ETHUSDT", 2500.0, 2, 10, "linear");
    // With 1000 in the wallet these inputs compute to 0.08, as in the test above, so 0.01 can come
    // from the fallback alone.
    EXPECT_EQ(sizing.qty, 0.01);
    EXPECT_TRUE(sizing.details.contains("fallback"));
    EXPECT_TRUE(capture->contains("[POSITION SIZE] get_wallet_balance failed: "));
    EXPECT_TRUE(capture->contains(", using fallback qty"));
}

TEST_F(SizingTest, UnreadableRiskOrLeverageFailsTheCall) {
    // A funded wallet rules out the balance as the cause. Plain numeric text such as " 3 " is
    // accepted, but a trailing "%" or "x" must raise an error and not size an order from a guessed
    // number.
    set_wallet("USDT", 1000);
    EXPECT_THROW(probe(service)._compute_position_qty_from_risk("ETHUSDT", 2500.0, "2%", 1, "linear"),
                 std::exception);
    EXPECT_THROW(probe(service)._compute_position_qty_from_risk("ETHUSDT", 2500.0, 2, "10x", "linear"),
                 std::exception);
}

}  // namespace
}  // namespace zerva::runner
