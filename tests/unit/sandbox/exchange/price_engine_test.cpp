#include "sandbox/exchange/price_engine.h"

#include <gtest/gtest.h>

#include <memory>

#include "sim_test_client.h"
#include "support/fake_clock.h"

namespace zerva::sandbox {
namespace {

using testing::SimClient;

// 2026-03-04 10:17:33.250 UTC, a Wednesday.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772619453250LL));

// One simulator with its own clock and client. Rigs share nothing, so a test comparing two of them
// has to advance both clocks by the same amount.
struct Rig {
    explicit Rig(std::uint64_t seed, bool fast = false)
        : clock(std::make_shared<zerva::testing::FakeClock>(true, 0.0, kStart)),
          sim(ExchangeOptions{"sandbox-key", "sandbox-secret", seed, fast}, clock) {
        sim.start();
        client = std::make_unique<SimClient>(sim);
    }
    // extra is appended to the query as it stands, so it must bring its own leading ampersand, as
    // in "&limit=3".
    zerva::Json kline(const std::string& category, const std::string& symbol, const std::string& interval,
                      const std::string& extra = "") {
        return client->get_public("/v5/market/kline", "category=" + category + "&symbol=" + symbol +
                                                          "&interval=" + interval + extra);
    }
    // Returns just the first row and drops retCode, so it suits requests expected to succeed.
    // Tests of rejected symbols call get_public themselves.
    zerva::Json ticker(const std::string& category, const std::string& symbol) {
        return client->get_public("/v5/market/tickers",
                                  "category=" + category + "&symbol=" + symbol)["result"]["list"][0];
    }
    // Declaration order matters: members are initialised in this order, and sim is constructed
    // from clock. client comes last, so it is destroyed before the simulator it was built on.
    std::shared_ptr<zerva::testing::FakeClock> clock;
    ExchangeSimulator sim;
    std::unique_ptr<SimClient> client;
};

TEST(PriceEngineTest, SameSeedSameMarketOtherSeedOtherMarket) {
    Rig a(7);
    Rig b(7);
    Rig c(8);
    // Results only: the envelope's time is the real clock.
    const auto rows = [](Rig& r, const char* category, const char* symbol, const char* interval) {
        return r.kline(category, symbol, interval)["result"]["list"];
    };
    EXPECT_TRUE(rows(a, "linear", "BTCUSDT", "15") == rows(b, "linear", "BTCUSDT", "15"));
    EXPECT_FALSE(rows(a, "linear", "BTCUSDT", "15") == rows(c, "linear", "BTCUSDT", "15"));

    // The walk moves with the clock, identically for equal seeds.
    const auto before = a.ticker("linear", "ETHUSDT")["lastPrice"];
    // 90 real seconds at normal speed are 90 market seconds, enough to take the one-minute candles
    // compared below into a later window.
    a.clock->advance(90.0);
    b.clock->advance(90.0);
    const auto after_a = a.ticker("linear", "ETHUSDT");
    const auto after_b = b.ticker("linear", "ETHUSDT");
    EXPECT_EQ(after_a["lastPrice"], after_b["lastPrice"]);
    EXPECT_EQ(after_a["bid1Price"], after_b["bid1Price"]);
    EXPECT_NE(after_a["lastPrice"], before);
    EXPECT_TRUE(rows(a, "spot", "ETHUSDT", "1") == rows(b, "spot", "ETHUSDT", "1"));
    EXPECT_FALSE(rows(a, "spot", "ETHUSDT", "1") == rows(c, "spot", "ETHUSDT", "1"));
}

TEST(PriceEngineTest, FastModeStepsMoreOften) {
    Rig normal(11);
    Rig fast(11, true);
    const auto normal_start = normal.ticker("linear", "BTCUSDT")["lastPrice"];
    const auto fast_start = fast.ticker("linear", "BTCUSDT")["lastPrice"];
    EXPECT_EQ(normal_start, fast_start);  // same seed, same start
    // Half a real second is 500 market milliseconds at normal speed, short of the one-second step,
    // but 30 market seconds under fast. The same advance must therefore leave one price alone and
    // change the other.
    normal.clock->advance(0.5);
    fast.clock->advance(0.5);
    EXPECT_EQ(normal.ticker("linear", "BTCUSDT")["lastPrice"], normal_start);  // under one step
    EXPECT_NE(fast.ticker("linear", "BTCUSDT")["lastPrice"], fast_start);
}

// The market clock: a new price every market second, candles rolling over on their market
// interval; real time normally, sixty market seconds per real second under fast.
TEST(PriceEngineTest, CandlesRollOverOnTheMarketClock) {
    // Must equal kStart in milliseconds, because the expected windows below are computed from it
    // and not read from the rig.
    const std::int64_t t0 = 1772619453250LL;
    const struct {
        bool fast;
        double real_seconds;
        const char* interval;
    } cases[] = {
        {false, 1.0, "1"}, {false, 60.0, "1"}, {false, 400.0, "5"}, {false, 3600.0, "60"},
        {true, 0.5, "1"},  {true, 1.0, "1"},   {true, 5.0, "5"},    {true, 61.0, "60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fast ? "fast " : "real ") + std::to_string(c.real_seconds) + "s " +
                     c.interval);
        Rig rig(21, c.fast);
        // The result is dereferenced unchecked, so the table may hold only interval names that
        // interval_index knows.
        const auto iv = *sim::interval_index(c.interval);
        // Three rows give the forming candle at index 0 and closed ones behind it; the chaining
        // checks need index 1.
        const auto before = rig.kline("linear", "BTCUSDT", c.interval, "&limit=3")["result"]["list"];
        const auto price_before = rig.ticker("linear", "BTCUSDT")["lastPrice"];
        rig.clock->advance(c.real_seconds);
        const auto after = rig.kline("linear", "BTCUSDT", c.interval, "&limit=3")["result"]["list"];
        const auto last = rig.ticker("linear", "BTCUSDT")["lastPrice"];
        EXPECT_NE(last, price_before) << "a new price every market second";
        const auto speed = sim::PriceEngine::speed(c.fast);
        // Market time equals real time at the start and then runs at speed. For the fast 0.5 s
        // case, 500 ms * 60 = 30000 ms, so 10:17:33.250 becomes 10:18:03.250 and the one-minute
        // candle rolls from 10:17 to 10:18.
        const auto market_now = t0 + static_cast<std::int64_t>(c.real_seconds * 1000.0) * speed;
        EXPECT_EQ(std::stoll(after[0][0].get<std::string>()), sim::window_start(iv, market_now));
        const bool rolls = sim::window_start(iv, market_now) > sim::window_start(iv, t0);
        // Checked in both directions: the real 1 s case stays inside the 10:17 minute and must
        // keep its candle start, while the other cases cross a boundary and must change it.
        EXPECT_EQ(after[0][0] != before[0][0], rolls);
        EXPECT_EQ(after[0][4], last) << "the forming candle follows the price";
        // Closed candles chain on: the one before the forming one closed where it opened.
        EXPECT_EQ(sim::next_window(iv, std::stoll(after[1][0].get<std::string>())),
                  std::stoll(after[0][0].get<std::string>()));
        EXPECT_EQ(after[0][1], after[1][4]);
    }
    EXPECT_EQ(sim::PriceEngine::speed(false), 1);
    EXPECT_EQ(sim::PriceEngine::speed(true), 60);
}

TEST(PriceEngineTest, KlineRowsForEveryInterval) {
    Rig rig(1);
    const std::int64_t now_ms = 1772619453250LL;
    for (const std::string category : {"linear", "spot"}) {
        for (std::size_t iv = 0; iv < sim::kline_intervals().size(); ++iv) {
            const std::string& name = sim::kline_intervals()[iv];
            const auto answer = rig.kline(category, "BTCUSDT", name);
            // ASSERT, not EXPECT, because the rows are indexed right after this and a rejected
            // request would have none to read.
            ASSERT_EQ(answer["retCode"], 0) << name;
            const auto& list = answer["result"]["list"];
            // With no limit in the query the answer holds 200 rows.
            ASSERT_EQ(list.size(), 200u) << category << " " << name;
            // Newest first; the newest is the candle forming now.
            EXPECT_EQ(std::stoll(list[0][0].get<std::string>()), sim::window_start(iv, now_ms)) << name;
            for (std::size_t k = 0; k < list.size(); ++k) {
                const auto& row = list[k];
                ASSERT_EQ(row.size(), 7u);
                for (const auto& cell : row) {
                    ASSERT_TRUE(cell.is_string());
                }
                // Cell 0 is the window start in milliseconds, and cells 1 to 4 are open, high, low
                // and close. All cells are JSON strings, hence the parsing.
                const double open = std::stod(row[1].get<std::string>());
                const double high = std::stod(row[2].get<std::string>());
                const double low = std::stod(row[3].get<std::string>());
                const double close = std::stod(row[4].get<std::string>());
                EXPECT_GE(high, std::max(open, close)) << name << " row " << k;
                EXPECT_LE(low, std::min(open, close)) << name << " row " << k;
                EXPECT_GT(low, 0.0);
                if (k > 0) {
                    // Rows run backwards in time, so the window after row k must be the one in row
                    // k - 1. Going through next_window keeps this right for months, whose lengths
                    // differ.
                    EXPECT_EQ(sim::next_window(iv, std::stoll(row[0].get<std::string>())),
                              std::stoll(list[k - 1][0].get<std::string>()))
                        << name << " row " << k;
                    // Candles chain: each opens where the one before closed.
                    EXPECT_EQ(list[k - 1][1], row[4]) << name << " row " << k;
                }
            }
        }
    }
    EXPECT_EQ(rig.kline("linear", "SOLUSDT", "1", "&limit=1000")["result"]["list"].size(), 1000u);
    EXPECT_EQ(rig.kline("linear", "SOLUSDT", "5", "&limit=3")["result"]["list"].size(), 3u);
    // An unsupported interval and an unknown symbol are both reported through retCode in the body.
    EXPECT_EQ(rig.kline("linear", "SOLUSDT", "45")["retCode"], 10001);
    EXPECT_EQ(rig.kline("linear", "DOGEUSDT", "5")["retCode"], 10001);
}

TEST(PriceEngineTest, WindowsFollowTheCalendar) {
    // Every interval at 2026-03-04 10:17:33.250 UTC (a Wednesday): its window's start and the next
    // window's start, worked out by hand from the calendar.
    const std::int64_t t = 1772619453250LL;
    struct Case {
        const char* interval;
        std::int64_t t;
        std::int64_t start;
        std::int64_t next;
    } cases[] = {
        {"1", t, 1772619420000LL, 1772619480000LL},                // 10:17 -> 10:18
        {"3", t, 1772619300000LL, 1772619480000LL},                // 10:15 -> 10:18
        {"5", t, 1772619300000LL, 1772619600000LL},                // 10:15 -> 10:20
        {"15", t, 1772619300000LL, 1772620200000LL},               // 10:15 -> 10:30
        {"30", t, 1772618400000LL, 1772620200000LL},               // 10:00 -> 10:30
        {"60", t, 1772618400000LL, 1772622000000LL},               // 10:00 -> 11:00
        {"120", t, 1772618400000LL, 1772625600000LL},              // 10:00 -> 12:00
        {"240", t, 1772611200000LL, 1772625600000LL},              // 08:00 -> 12:00
        {"360", t, 1772604000000LL, 1772625600000LL},              // 06:00 -> 12:00
        {"720", t, 1772582400000LL, 1772625600000LL},              // 00:00 -> 12:00
        {"D", t, 1772582400000LL, 1772668800000LL},                // 2026-03-04 -> 03-05
        {"W", t, 1772409600000LL, 1773014400000LL},                // Monday 2026-03-02 -> 03-09
        {"M", t, 1772323200000LL, 1775001600000LL},                // 2026-03-01 -> 04-01
        {"M", 1767225600000LL, 1767225600000LL, 1769904000000LL},  // 2026-01-01 exactly -> Feb 1
        {"1", 1772619420000LL, 1772619420000LL, 1772619480000LL},  // on a boundary: its own window
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        const auto iv = *sim::interval_index(c.interval);
        EXPECT_EQ(sim::window_start(iv, c.t), c.start) << c.interval;
        EXPECT_EQ(sim::next_window(iv, c.start), c.next) << c.interval;
    }
    const auto month = *sim::interval_index("M");
    EXPECT_EQ(sim::prev_window(month, 1767225600000LL), 1764547200000LL);  // Dec 1, 2025
}

TEST(PriceEngineTest, TickerRowsPerCategory) {
    Rig rig(3);
    const auto linear = rig.ticker("linear", "BTCUSDT");
    for (const char* key : {"lastPrice", "markPrice", "indexPrice", "bid1Price", "ask1Price", "bid1Size",
                            "ask1Size", "volume24h", "fundingRate"}) {
        ASSERT_TRUE(linear.contains(key)) << key;
        ASSERT_TRUE(linear[key].is_string()) << key;
    }
    const double last = std::stod(linear["lastPrice"].get<std::string>());
    // The clock has not been advanced, so the price should still be near its starting level:
    // within 650 of 65000 here, and within 30 of 3000 for spot below.
    EXPECT_NEAR(last, 65000.0, 65000.0 * 0.01);
    EXPECT_LT(std::stod(linear["bid1Price"].get<std::string>()), last);
    EXPECT_GT(std::stod(linear["ask1Price"].get<std::string>()), last);

    const auto spot = rig.ticker("spot", "ETHUSDT");
    EXPECT_FALSE(spot.contains("markPrice"));
    EXPECT_FALSE(spot.contains("indexPrice"));
    EXPECT_TRUE(spot.contains("usdIndexPrice"));
    EXPECT_NEAR(std::stod(spot["lastPrice"].get<std::string>()), 3000.0, 30.0);

    // Without a symbol the whole category is listed, in a fixed order that puts SOLUSDT third. The
    // same symbol is not offered under spot, where asking for it is an error.
    const auto all = rig.client->get_public("/v5/market/tickers", "category=linear")["result"]["list"];
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]["symbol"], "SOLUSDT");
    EXPECT_EQ(rig.client->get_public("/v5/market/tickers", "category=spot&symbol=SOLUSDT")["retCode"], 10001);
}

TEST(PriceEngineTest, PricePinAndPathDriveTickerAndCandles) {
    Rig rig(5);
    // Prices are given as an integer, a decimal and a string on purpose: the endpoint takes all
    // three forms, and the ticker returns them with two decimals. Bid and ask then sit 0.01 either
    // side of the pinned last price.
    auto pinned = rig.client->admin("/sim/price", {{"symbol", "ETHUSDT"},
                                                   {"category", "linear"},
                                                   {"price", 2500},
                                                   {"mark", 2510.5},
                                                   {"index", "2400"}});
    EXPECT_EQ(pinned["lastPrice"], "2500.00");
    rig.clock->advance(120.0);  // a pinned instrument holds still
    auto t = rig.ticker("linear", "ETHUSDT");
    EXPECT_EQ(t["lastPrice"], "2500.00");
    EXPECT_EQ(t["markPrice"], "2510.50");
    EXPECT_EQ(t["indexPrice"], "2400.00");
    EXPECT_EQ(t["bid1Price"], "2499.99");
    EXPECT_EQ(t["ask1Price"], "2500.01");

    // Listed oldest first, one close per 15-minute candle. Sending the path replaces the pin at
    // 2500, and the last value becomes the current price.
    const std::vector<double> path = {2600, 2610.5, 2590.25, 2620, 2633.33};
    const auto answer = rig.client->admin(
        "/sim/path", {{"symbol", "ETHUSDT"}, {"category", "linear"}, {"prices", path}, {"interval", "15"}});
    ASSERT_EQ(answer["count"], 5) << answer.dump();
    const auto list = rig.kline("linear", "ETHUSDT", "15")["result"]["list"];
    EXPECT_EQ(list[0][1], "2633.33");  // forming candle: flat at the last value
    EXPECT_EQ(list[0][4], "2633.33");
    for (std::size_t k = 0; k < path.size(); ++k) {
        // Candles come newest first and index 0 is the forming one, so path[k] is the close at
        // index 5 - k: 2600 lands at index 5 and 2633.33 at index 1.
        EXPECT_DOUBLE_EQ(std::stod(list[path.size() - k][4].get<std::string>()), path[k]) << k;
    }
    // Path candles chain as walked ones do: index 3 opens at 2610.5, the close of index 4, and
    // itself closes at 2590.25.
    EXPECT_EQ(list[3][1], list[4][4]);
    EXPECT_EQ(rig.ticker("linear", "ETHUSDT")["lastPrice"], "2633.33");
    // Other instruments keep walking.
    const auto sol_before = rig.ticker("linear", "SOLUSDT")["lastPrice"];
    rig.clock->advance(60.0);
    EXPECT_NE(rig.ticker("linear", "SOLUSDT")["lastPrice"], sol_before);

    // One bad input per body: a negative price, an unknown symbol and an unsupported interval.
    for (const auto& bad : {zerva::Json{{"symbol", "ETHUSDT"}, {"category", "linear"}, {"prices", {1, -2}}},
                            zerva::Json{{"symbol", "XRPUSDT"}, {"prices", {1}}},
                            zerva::Json{{"symbol", "ETHUSDT"}, {"prices", {1}}, {"interval", "7"}}}) {
        // Posted through the raw HTTP client because the status code is what matters: admin
        // requests are refused with HTTP 400, unlike the retCode used by the market endpoints. The
        // ASSERT keeps a failed connection from being dereferenced.
        const auto res = rig.client->http().Post("/sim/path", bad.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad.dump();
    }
}

}  // namespace
}  // namespace zerva::sandbox
