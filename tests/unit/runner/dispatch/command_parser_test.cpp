#include "runner/dispatch/command_parser.h"

#include <gtest/gtest.h>

#include <ostream>

namespace zerva::runner {
namespace {

struct ParseCase {
    const char* text;
    const char* expected;  // the record as JSON, or nullptr for "not recognised"
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.text;
}

// Every form, and the argument rules at their edges.
const ParseCase kCases[] = {
    {"/runner ping", R"({"kind":"runner","action":"RUNNER_PING","raw_text":"/runner ping"})"},
    {"  /RUNNER_PING  ", R"({"kind":"runner","action":"RUNNER_PING","raw_text":"/RUNNER_PING"})"},
    {"/bot start", R"({"kind":"bot","action":"BOT_START","raw_text":"/bot start"})"},
    {"/bot_stop", R"({"kind":"bot","action":"BOT_STOP","raw_text":"/bot_stop"})"},
    {"//Bot STATUS extra words",
     R"({"kind":"bot","action":"BOT_STATUS","raw_text":"//Bot STATUS extra words"})"},
    {"/trade status", R"({"kind":"trade","action":"TRADE_STATUS","raw_text":"/trade status"})"},
    {"/trade status ethusdt",
     R"({"kind":"trade","action":"TRADE_STATUS","raw_text":"/trade status ethusdt","symbol":"ETHUSDT"})"},
    {"/trade open_long btcusdt 0.5",
     R"({"kind":"trade","action":"OPEN_LONG","raw_text":"/trade open_long btcusdt 0.5","symbol":"BTCUSDT","qty":0.5})"},
    {"/TRADE OPEN LONG BTCUSDT 0.5",
     R"({"kind":"trade","action":"OPEN_LONG","raw_text":"/TRADE OPEN LONG BTCUSDT 0.5","symbol":"BTCUSDT","qty":0.5})"},
    {"/trade\topen   short SOLUSDT 1e-3 ignored",
     R"({"kind":"trade","action":"OPEN_SHORT","raw_text":"/trade\topen   short SOLUSDT 1e-3 ignored","symbol":"SOLUSDT","qty":0.001})"},
    {"/trade open long ETHUSDT 2",
     R"({"kind":"trade","action":"OPEN_LONG","raw_text":"/trade open long ETHUSDT 2","symbol":"ETHUSDT","qty":2.0})"},
    {"/trade open long BTCUSDT", nullptr},
    {"/trade open long BTCUSDT abc", nullptr},
    {"/trade open long BTCUSDT nan", nullptr},
    {"/trade open BTCUSDT 0.5", nullptr},
    {"/trade open", nullptr},
    {"/trade close BTCUSDT half",
     R"({"kind":"trade","action":"CLOSE","raw_text":"/trade close BTCUSDT half","symbol":"BTCUSDT","qty":"all"})"},
    {"/trade close btcusdt 0.25",
     R"({"kind":"trade","action":"CLOSE","raw_text":"/trade close btcusdt 0.25","symbol":"BTCUSDT","qty":0.25})"},
    {"/trade close BTCUSDT ALL",
     R"({"kind":"trade","action":"CLOSE","raw_text":"/trade close BTCUSDT ALL","symbol":"BTCUSDT","qty":"all"})"},
    {"/trade close_long ETHUSDT",
     R"({"kind":"trade","action":"CLOSE_LONG","raw_text":"/trade close_long ETHUSDT","symbol":"ETHUSDT","qty":"all"})"},
    {"/trade close SHORT ethusdt 3",
     R"({"kind":"trade","action":"CLOSE_SHORT","raw_text":"/trade close SHORT ethusdt 3","symbol":"ETHUSDT","qty":3.0})"},
    {"/trade open long BTCUSDT 0,5",
     R"({"kind":"trade","action":"OPEN_LONG","raw_text":"/trade open long BTCUSDT 0,5","symbol":"BTCUSDT","qty":0.5})"},
    {"/trade open long BTCUSDT 1,2,3", nullptr},
    {"/trade open long BTCUSDT 1.000,5", nullptr},
    {"/trade close SOLUSDT 0,5",
     R"({"kind":"trade","action":"CLOSE","raw_text":"/trade close SOLUSDT 0,5","symbol":"SOLUSDT","qty":0.5})"},
    {"/trade close_short SOLUSDT -0,5e1",
     R"({"kind":"trade","action":"CLOSE_SHORT","raw_text":"/trade close_short SOLUSDT -0,5e1","symbol":"SOLUSDT","qty":-5.0})"},
    {"/trade close SOLUSDT 1.000,5", nullptr},
    {"/trade close SOLUSDT 1,000.5", nullptr},
    {"/trade close SOLUSDT 0.5.1", nullptr},
    {"/trade close SOLUSDT ,",
     R"({"kind":"trade","action":"CLOSE","raw_text":"/trade close SOLUSDT ,","symbol":"SOLUSDT","qty":"all"})"},
    {"/trade close SOLUSDT nan",
     R"({"kind":"trade","action":"CLOSE","raw_text":"/trade close SOLUSDT nan","symbol":"SOLUSDT","qty":"all"})"},
    {"/trade close long", nullptr},
    {"/trade close", nullptr},
    {"/trade set_leverage BTCUSDT 10",
     R"({"kind":"trade","action":"SET_LEVERAGE","raw_text":"/trade set_leverage BTCUSDT 10","symbol":"BTCUSDT","leverage":10})"},
    {"/trade set leverage btcusdt +5",
     R"({"kind":"trade","action":"SET_LEVERAGE","raw_text":"/trade set leverage btcusdt +5","symbol":"BTCUSDT","leverage":5})"},
    {"/trade set leverage BTCUSDT -3",
     R"({"kind":"trade","action":"SET_LEVERAGE","raw_text":"/trade set leverage BTCUSDT -3","symbol":"BTCUSDT","leverage":-3})"},
    {"/trade set_leverage BTCUSDT 10x", nullptr},
    {"/trade set_leverage BTCUSDT 10.5", nullptr},
    {"/trade set_leverage BTCUSDT +", nullptr},
    {"/trade set_leverage BTCUSDT", nullptr},
    {"/trade set_margin BTCUSDT Isolated",
     R"({"kind":"trade","action":"SET_MARGIN","raw_text":"/trade set_margin BTCUSDT Isolated","symbol":"BTCUSDT","margin":"isolated"})"},
    {"/trade set margin ethusdt CROSS",
     R"({"kind":"trade","action":"SET_MARGIN","raw_text":"/trade set margin ethusdt CROSS","symbol":"ETHUSDT","margin":"cross"})"},
    {"/trade set_margin BTCUSDT hedge", nullptr},
    {"/trade set_mode BTCUSDT 10", nullptr},
    {"/trade cancel_all BTCUSDT",
     R"({"kind":"trade","action":"CANCEL_ALL","raw_text":"/trade cancel_all BTCUSDT","symbol":"BTCUSDT"})"},
    {"/trade cancel_all", nullptr},
    {"/trade cancel BTCUSDT", nullptr},
    {"trade status", nullptr},
    {"/trade", nullptr},
    {"/", nullptr},
    {"/ trade status", nullptr},
    {"", nullptr},
    {"   ", nullptr},
    {"/runner pong", nullptr},
    {"/bot restart", nullptr},
    {"/wallet status", nullptr},
    {"/trade buy BTCUSDT 1", nullptr},
};

class ParseCommandTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandTest, GivesTheFormsRecordOrNothing) {
    const ParseCase& c = GetParam();
    const auto parsed = _parse_command(c.text);
    if (c.expected == nullptr) {
        EXPECT_FALSE(parsed.has_value()) << parsed->dump();
        return;
    }
    ASSERT_TRUE(parsed.has_value());
    // Compared as text so that key order, number kinds (0.5 vs 10) and "all" all count.
    EXPECT_EQ(parsed->dump(), Json::parse(c.expected).dump());
}

INSTANTIATE_TEST_SUITE_P(AllForms, ParseCommandTest, ::testing::ValuesIn(kCases));

TEST(ParseCommand, PayloadQuantitiesAndPricesTakeTheDecimalPoint) {
    const Json payload{{"action", "open_long"}, {"qty", "0,5"},       {"stop_loss", " 2900,5 "},
                       {"take_profit", 3100},   {"price", "1.000,5"}, {"size", "abc,"},
                       {"symbol", "A,B"},       {"leverage", "10,5"}, {"quantity", "1,000"}};
    const Json out = with_decimal_points(payload);
    EXPECT_EQ(out.dump(), Json({{"action", "open_long"},
                                {"qty", "0.5"},
                                {"stop_loss", "2900.5"},
                                {"take_profit", 3100},
                                {"price", "1.000,5"},
                                {"size", "abc,"},
                                {"symbol", "A,B"},
                                {"leverage", "10,5"},
                                {"quantity", "1.000"}})
                              .dump());
    EXPECT_EQ(with_decimal_points(Json::array({"0,5"})).dump(), R"(["0,5"])");
}

TEST(ParseCommand, QuantitiesAndLeverageKeepTheirJsonKinds) {
    const auto open = _parse_command("/trade open long BTCUSDT 1");
    ASSERT_TRUE(open);
    EXPECT_TRUE((*open)["qty"].is_number_float());
    const auto lev = _parse_command("/trade set leverage BTCUSDT 20");
    ASSERT_TRUE(lev);
    EXPECT_TRUE((*lev)["leverage"].is_number_integer());
}

}  // namespace
}  // namespace zerva::runner
