// The web console's side of the backend: its files at "/", the sandbox description and the
// read-only market views, against a real exchange simulator on loopback.

#include "sandbox/backend/console_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "sandbox/backend/backend_server.h"
#include "sandbox/exchange/exchange_server.h"
#include "sandbox/exchange/price_engine.h"
#include "support/fake_clock.h"
#include "unit/sandbox/exchange/sim_test_client.h"

namespace zerva::sandbox {
namespace {

namespace fs = std::filesystem;

// From the build, not from __FILE__: a compiler launcher may spell that path relative.
fs::path web_dir() {
    return fs::path(ZERVA_SOURCE_DIR) / "sandbox" / "web";
}

// Reads in binary mode so the text is searched exactly as stored. A file that cannot be opened
// gives an empty string, not an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// 2026-03-04 10:17:33.250 UTC.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772619453250LL));

// One backend serving the real console files, wired to an exchange simulator that shares its fake
// clock. The first flag picks the fast market clock; the second decides whether the backend is
// told about an exchange at all.
struct Rig {
    explicit Rig(bool fast = false, bool with_exchange = true)
        : clock(std::make_shared<zerva::testing::FakeClock>(true, 0.0, kStart)),
          sim(ExchangeOptions{"sandbox-key", "sandbox-secret", 3, fast}, clock) {
        BackendOptions bo;
        bo.console_dir = web_dir().string();
        bo.clock = clock;
        // Without an exchange the simulator object still exists but is not started, and the
        // options keep no address for it. Routes that need a market must then answer that there is
        // none.
        if (with_exchange) {
            sim.start();
            bo.exchange_url = sim.base_url();
            // Taken from the price engine, so that the speed the backend reports and the speed the
            // simulator runs at cannot drift apart.
            bo.market_speed = static_cast<double>(sim::PriceEngine::speed(fast));
        }
        backend = std::make_unique<BackendServer>(bo);
        backend->start();
        http = std::make_unique<httplib::Client>(backend->base_url());
        http->set_read_timeout(10, 0);
    }
    struct Reply {
        int status = 0;
        Json body;
    };
    // A request that got no response comes back as status 0 with a null body, so a status check
    // fails cleanly. A body that is not JSON becomes a discarded value instead of an exception.
    Reply get(const std::string& path) {
        const auto res = http->Get(path);
        if (!res) {
            return {};
        }
        return {res->status, Json::parse(res->body, nullptr, false)};
    }

    // The clock is declared before the simulator because members are initialized in this order and
    // the simulator's constructor takes the clock. On destruction the backend goes before the
    // simulator it talks to.
    std::shared_ptr<zerva::testing::FakeClock> clock;
    ExchangeSimulator sim;
    std::unique_ptr<BackendServer> backend;
    std::unique_ptr<httplib::Client> http;
};

// Collects the references from the console's own files instead of a fixed list, so a newly added
// script or stylesheet is covered without touching the test.
TEST(ConsoleRoutesTest, ServesTheConsoleAndEveryFileItLoadsFromThisOrigin) {
    Rig rig(false, false);
    const auto page = rig.http->Get("/");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Zerva sandbox console"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");

    // Every file the page or its modules refer to is served here.
    const std::regex ref(R"re((?:src|href)="([^"]+)"|from "\./([^"]+)")re");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(web_dir())) {
        const std::string text = read_text(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
            // The pattern has two alternatives: group 1 holds a src or href value, group 2 the
            // file name of a relative module import. Only one of them matches at a time.
            const std::string target = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            // Data URLs carry their content inline, so there is nothing to fetch from the server.
            if (target.rfind("data:", 0) != 0) {
                files.push_back(target);
            }
        }
        // No remote asset: the only absolute address any file names is the loopback bridge.
        const std::regex remote(R"re(https?://(?!127\.0\.0\.1[:/"`$]))re");
        // The lookahead also requires a delimiter after the loopback address, so a longer host
        // name that merely starts with it counts as remote.
        EXPECT_FALSE(std::regex_search(text, remote)) << entry.path();
    }
    // Guards against passing by accident: if the folder or the pattern yielded nothing, the loop
    // below would have nothing to check.
    EXPECT_GE(files.size(), 4u);
    for (const auto& f : files) {
        const auto res = rig.http->Get("/" + f);
        ASSERT_TRUE(res) << f;
        EXPECT_EQ(res->status, 200) << f;
    }
    const auto js = rig.http->Get("/console.js");
    ASSERT_TRUE(js);
    EXPECT_NE(js->get_header_value("Content-Type").find("javascript"), std::string::npos);
    // Nothing outside the folder, however the path is spelled.
    for (const char* path : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/..%2fmain.cpp", "/nope.js"}) {
        const auto res = rig.http->Get(path);
        ASSERT_TRUE(res) << path;
        // Any error status will do, but a response must arrive; a dropped connection fails the
        // assertion above.
        EXPECT_GE(res->status, 400) << path;
    }
}

// Covers the three setups: real time at speed 1, fast at speed 60, and no exchange, where the
// address is null. Each unnamed Rig lives until the end of its statement, so its server is still
// up while the request runs.
TEST(ConsoleRoutesTest, DescribesTheSandboxClock) {
    EXPECT_EQ(Rig(false).get("/dev/sandbox").body["clock"], (Json{{"mode", "real"}, {"speed", 1.0}}));
    Rig fast(true);
    const auto info = fast.get("/dev/sandbox").body;
    EXPECT_EQ(info["clock"], (Json{{"mode", "fast"}, {"speed", 60.0}}));
    EXPECT_EQ(info["exchange"], fast.sim.base_url());
    EXPECT_TRUE(Rig(false, false).get("/dev/sandbox").body["exchange"].is_null());
}

TEST(ConsoleRoutesTest, LearnsWhereTheBridgeListens) {
    Rig rig(false, false);
    EXPECT_TRUE(rig.get("/dev/sandbox").body["bridge_port"].is_null());
    for (const char* body : {"{\"port\": 0}", "{\"port\": 65536}", "{\"port\": \"8787\"}", "[]", "nope"}) {
        const auto r = rig.http->Post("/dev/bridge", body, "application/json");
        ASSERT_TRUE(r) << body;
        EXPECT_EQ(r->status, 400) << body;
    }
    const auto r = rig.http->Post("/dev/bridge", "{\"port\": 18787}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(rig.get("/dev/sandbox").body["bridge_port"], 18787);
}

TEST(ConsoleRoutesTest, KlineGivesTheSimulatorsCandlesOldestFirst) {
    Rig rig;
    testing::SimClient sim(rig.sim);
    const auto direct = sim.get_public("/v5/market/kline",
                                       "category=spot&symbol=ETHUSDT&interval=5&limit=4")["result"]["list"];
    const auto r = rig.get("/dev/market/kline?category=spot&symbol=ETHUSDT&interval=5&limit=4");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const auto& candles = r.body["candles"];
    ASSERT_EQ(candles.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& row = direct[3 - k];
        EXPECT_EQ(candles[k][0], std::stoll(row[0].get<std::string>())) << k;
        for (std::size_t f = 1; f <= 4; ++f) {
            EXPECT_DOUBLE_EQ(candles[k][f].get<double>(), std::stod(row[f].get<std::string>())) << k;
        }
    }
    EXPECT_LT(candles[0][0], candles[3][0]);
    // Real time: the market's now is the wall clock's.
    EXPECT_EQ(r.body["clock"]["sim_ms"], r.body["clock"]["wall_ms"]);
    EXPECT_EQ(r.body["clock"]["wall_ms"], 1772619453250LL);
    EXPECT_EQ(r.body["tick_size"], 0.01);  // the axis rounds to it
    EXPECT_EQ(rig.get("/dev/market/kline?category=linear&symbol=BTCUSDT&limit=2").body["tick_size"], 0.1);
}

// Tells apart four kinds of failure: input the route refuses itself, input the exchange refuses,
// no exchange configured (503), and an exchange that does not answer (502).
TEST(ConsoleRoutesTest, KlineRefusesBadInputAndReportsTheExchange) {
    Rig rig;
    // An empty field marks the cases that pass the route's own checks and are refused by the
    // exchange, such as interval 7. The encoded symbol decodes to BTC&limit=1, which must be
    // refused as a symbol and not read as a second parameter.
    const struct {
        const char* query;
        int status;
        const char* error;
        const char* field;
    } cases[] = {
        {"category=linear", 400, "invalid_param", "symbol"},
        {"symbol=btcusdt", 400, "invalid_param", "symbol"},
        {"symbol=BTC%26limit%3D1", 400, "invalid_param", "symbol"},
        {"symbol=BTCUSDT&category=inverse", 400, "invalid_param", "category"},
        {"symbol=BTCUSDT&interval=1%20", 400, "invalid_param", "interval"},
        {"symbol=BTCUSDT&limit=-1", 400, "invalid_param", "limit"},
        {"symbol=BTCUSDT&limit=12345", 400, "invalid_param", "limit"},
        {"symbol=DOGEUSDT", 400, "exchange_refused", ""},
        {"symbol=BTCUSDT&interval=7", 400, "exchange_refused", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = rig.get(std::string("/dev/market/kline?") + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body["error"], c.error) << c.query << " " << r.body.dump();
        if (*c.field != '\0') {
            EXPECT_EQ(r.body["field"], c.field) << c.query;
        } else {
            // The exchange's own code is passed on, so the console can show why the request was
            // refused.
            EXPECT_EQ(r.body["retCode"], 10001) << c.query;
        }
    }

    Rig none(false, false);
    EXPECT_EQ(none.get("/dev/market/kline?symbol=BTCUSDT").status, 503);
    EXPECT_EQ(none.get("/dev/market/positions").body["error"], "no_exchange");

    rig.sim.stop();  // an exchange that went away is not an empty market
    const auto gone = rig.get("/dev/market/kline?symbol=BTCUSDT");
    EXPECT_EQ(gone.status, 502);
    EXPECT_EQ(gone.body["error"], "exchange_unreachable");
}

TEST(ConsoleRoutesTest, FastClockMapsRealTimesOntoMarketTimes) {
    Rig rig(true);
    rig.clock->advance(10.0);  // ten real seconds are ten market minutes
    const auto r = rig.get("/dev/market/kline?symbol=BTCUSDT&interval=1&limit=20");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const auto& clock = r.body["clock"];
    EXPECT_EQ(clock["speed"], 60.0);
    const long long wall = clock["wall_ms"];
    const long long sim = clock["sim_ms"];
    EXPECT_EQ(wall, 1772619453250LL + 10'000);
    const long long expected = 1772619453250LL + 600'000;
    EXPECT_LE(std::llabs(sim - expected), 30'000) << sim - expected;
    // The newest candle is the one-minute window forming at the market's now: 10:27 UTC
    // (1772620020000), or 10:28 when the market clock ran up to 30 s ahead.
    const long long newest = r.body["candles"].back()[0];
    EXPECT_EQ(newest, sim / 60'000 * 60'000);
    EXPECT_TRUE(newest == 1772620020000LL || newest == 1772620080000LL) << newest;
}

TEST(ConsoleRoutesTest, PositionsShowTheExchangeStops) {
    Rig rig;
    testing::SimClient sim(rig.sim);
    EXPECT_EQ(rig.get("/dev/market/positions").body, (Json{{"positions", Json::array()}}));
    const auto order = sim.post("/v5/order/create", {{"category", "linear"},
                                                     {"symbol", "BTCUSDT"},
                                                     {"side", "Buy"},
                                                     {"orderType", "Market"},
                                                     {"qty", "0.01"}});
    ASSERT_EQ(order["retCode"], 0) << order.dump();
    const auto stops = sim.post("/v5/position/trading-stop", {{"category", "linear"},
                                                              {"symbol", "BTCUSDT"},
                                                              {"positionIdx", 0},
                                                              {"takeProfit", "70000"},
                                                              {"stopLoss", "60000"}});
    ASSERT_EQ(stops["retCode"], 0) << stops.dump();
    const auto rows = rig.get("/dev/market/positions").body["positions"];
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["symbol"], "BTCUSDT");
    EXPECT_EQ(rows[0]["takeProfit"], "70000.00");
    EXPECT_EQ(rows[0]["stopLoss"], "60000.00");

    // The exchange closes the position at its take-profit: the order it made itself is listed.
    testing::SimClient(rig.sim).admin("/sim/price",
                                      {{"symbol", "BTCUSDT"}, {"category", "linear"}, {"price", 71000}});
    EXPECT_TRUE(rig.get("/dev/market/positions").body["positions"].empty());
    const auto orders = rig.get("/dev/market/orders").body["orders"];
    ASSERT_EQ(orders.size(), 2u) << orders.dump();
    EXPECT_EQ(orders[1]["createType"], "CreateByTakeProfit");
    EXPECT_EQ(orders[1]["reduceOnly"], true);
    EXPECT_EQ(orders[1]["category"], "linear");
}

}  // namespace
}  // namespace zerva::sandbox
