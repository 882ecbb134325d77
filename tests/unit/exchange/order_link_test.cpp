// Our orderLinkId on every order, and what the adapter makes of an order whose answer was lost:
// the ids themselves, then the lookup against the exchange simulator over loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/bybit_bridge.h"
#include "net/http_session.h"
#include "sandbox/exchange/exchange_server.h"
#include "support/capture_sink.h"
#include "support/checked.h"
#include "support/fake_clock.h"
#include "support/free_port.h"
#include "unit/exchange/exchange_test_util.h"

namespace zerva::exchange {
namespace {

using zerva::testing::AdapterScope;
using zerva::testing::ScopedCapture;

bool is_hex(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(OrderLinkId, NamesTheCommandAndCountsItsOrders) {
    struct Case {
        std::string command_id;
        std::string first;  // the scope's first id
    };
    const std::vector<Case> cases = {
        {"550e8400-e29b-41d4-a716-446655440000", "zr-550e8400-e29b-41d4-a716-1"},
        {"abc", "zr-abc-1"},
        {"abc-", "zr-abc-1"},
        {"cmd 1/\xc3\xbc:x_", "zr-cmd1x-1"},
        {std::string(60, 'Z'), "zr-" + std::string(23, 'Z') + "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_id);
        OrderContext context(c.command_id);
        EXPECT_EQ(_next_order_link_id(), c.first) << c.command_id;
        const std::string second = _next_order_link_id();
        EXPECT_EQ(second, c.first.substr(0, c.first.size() - 1) + "2") << c.command_id;
        EXPECT_TRUE(_is_valid_order_link_id(second)) << second;
    }
}

TEST(OrderLinkId, ScopesNestAndOrdersOutsideAnyGetFreshIds) {
    const auto fallback_ok = [](const std::string& id) {
        return id.size() == 31 && id.rfind("zr-a-", 0) == 0 && is_hex(id.substr(5, 24)) &&
               id.substr(29) == "-1";
    };
    const std::string a = _next_order_link_id();
    const std::string b = _next_order_link_id();
    EXPECT_TRUE(fallback_ok(a)) << a;
    EXPECT_TRUE(fallback_ok(b)) << b;
    EXPECT_NE(a, b);
    {
        OrderContext outer("outer");
        EXPECT_EQ(_next_order_link_id(), "zr-outer-1");
        {
            OrderContext inner("inner");
            EXPECT_EQ(_next_order_link_id(), "zr-inner-1");
        }
        EXPECT_EQ(_next_order_link_id(), "zr-outer-2");
    }
    EXPECT_TRUE(fallback_ok(_next_order_link_id()));
    {
        // Nothing usable in the command id: still valid, and not shared with another such command.
        std::string first;
        {
            OrderContext empty("///");
            first = _next_order_link_id();
        }
        OrderContext again("///");
        const std::string second = _next_order_link_id();
        EXPECT_TRUE(_is_valid_order_link_id(first)) << first;
        EXPECT_NE(first, second);
    }
}

TEST(OrderLinkId, StaysWithinTheExchangeLimitsForManyOrders) {
    OrderContext context(std::string(40, 'q'));
    std::string id;
    for (int i = 0; i < 12000; ++i) {
        id = _next_order_link_id();
        ASSERT_TRUE(_is_valid_order_link_id(id)) << id;
    }
    EXPECT_EQ(id.substr(id.size() - 6), "-12000");
    for (const std::string& bad :
         {std::string(), std::string(37, 'a'), std::string("a b"), std::string("a.b")}) {
        EXPECT_FALSE(_is_valid_order_link_id(bad)) << bad;
    }
}

class LostOrderAnswer : public ::testing::Test {
  protected:
    void SetUp() override {
        scope.adapter.set_clock(clock);
        ASSERT_GT(sim.start("127.0.0.1", 0), 0);
        scope.settings().set("BYBIT_TESTNET_BASE_URL", sim.base_url());
        scope.settings().set("BYBIT_API_KEY", "sandbox-key");
        scope.settings().set("BYBIT_API_SECRET", "sandbox-secret");
        sim.admin("POST", "/sim/price",
                  Json{{"symbol", "BTCUSDT"}, {"category", "linear"}, {"price", 65000.0}});
        sim.admin("POST", "/sim/price", Json{{"symbol", "ETHUSDT"}, {"category", "spot"}, {"price", 3000.0}});
        sim.admin("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 1000000.0}});
    }
    void TearDown() override { sim.stop(); }
    void fault(const std::string& path, Json extra) {
        extra["path"] = path;
        sim.admin("POST", "/sim/fault", extra);
    }
    Json orders() { return sim.admin("GET", "/sim/orders")["orders"]; }
    size_t requests_to(const std::string& path) {
        size_t n = 0;
        const Json all = sim.admin("GET", "/sim/requests");
        for (const Json& r : all["requests"]) {
            n += r.value("path", "") == path ? 1 : 0;
        }
        return n;
    }
    size_t lookups() { return requests_to("/v5/order/realtime") + requests_to("/v5/order/history"); }
    static BybitClientOptions sandbox_keys() {
        BybitClientOptions o;
        o.api_key = "sandbox-key";
        o.api_secret = "sandbox-secret";
        return o;
    }
    static Json linear_order(const std::string& link_id) {
        return Json{{"category", "linear"},  {"symbol", "BTCUSDT"}, {"side", "Buy"},
                    {"orderType", "Market"}, {"qty", "0.01"},       {"orderLinkId", link_id}};
    }

    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    AdapterScope scope;
    sandbox::ExchangeSimulator sim{sandbox::ExchangeOptions{}};
};

TEST_F(LostOrderAnswer, FoundAtTheExchangeTheAnswerIsRebuiltFromItsRow) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Json>> faults;
    };
    const std::vector<Case> cases = {
        {"open orders answer", {{"/v5/order/create", Json{{"drop_after", true}}}}},
        {"open orders refused, history answers",
         {{"/v5/order/create", Json{{"drop_after", true}}},
          {"/v5/order/realtime", Json{{"retCode", 10016}, {"retMsg", "Server error."}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [path, extra] : c.faults) {
            fault(path, extra);
        }
        ScopedCapture capture;
        OrderContext context(std::string("cmd-") + std::to_string(orders().size()));
        const auto answer = scope.adapter.open_long("BTCUSDT", 0.01);
        ASSERT_TRUE(answer.has_value()) << c.name;
        const Json placed = testing::last_of(orders());
        EXPECT_EQ((*answer)["retCode"], 0) << c.name;
        EXPECT_EQ((*answer)["result"]["orderId"], placed["orderId"]) << c.name;
        EXPECT_EQ((*answer)["result"]["orderLinkId"], placed["orderLinkId"]) << c.name;
        EXPECT_EQ((*answer)["result"]["orderStatus"], "Filled") << c.name;
        EXPECT_EQ((*answer)["result"]["avgPrice"], placed["avgPrice"]) << c.name;
        EXPECT_TRUE(capture->contains("[ORDER_RECOVERY] risposta recuperata dall'exchange orderLinkId=" +
                                      placed["orderLinkId"].get<std::string>() +
                                      " orderId=" + placed["orderId"].get<std::string>() + " status=Filled"))
            << c.name;
    }
    EXPECT_EQ(requests_to("/v5/order/create"), orders().size());
}

TEST(OrderLinkId, AFoundOrderCountsAsPlacedOnlyWhenItHoldsSomething) {
    struct Case {
        const char* status;
        const char* executed;
        bool placed;
    };
    const Case cases[] = {
        {"Filled", "0.01", true},           {"New", "0", true},
        {"PartiallyFilled", "0.005", true}, {"PartiallyFilledCanceled", "0.005", true},
        {"Cancelled", "0.004", true},       {"Rejected", "0", false},
        {"Cancelled", "0", false},          {"Deactivated", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const Json row{{"orderId", "77"},
                       {"orderLinkId", "zr-x-1"},
                       {"orderStatus", c.status},
                       {"avgPrice", "65000.5"},
                       {"cumExecQty", c.executed}};
        const Json answer = _answer_from_order_row(row, "zr-x-1");
        EXPECT_EQ(answer["retCode"] == 0, c.placed) << c.status << " " << c.executed;
        EXPECT_EQ(answer["result"]["orderId"], "77") << c.status;
        EXPECT_EQ(answer["result"]["orderStatus"], c.status);
        EXPECT_EQ(answer["result"]["avgPrice"], "65000.5");
        if (!c.placed) {
            EXPECT_NE(answer["retMsg"].get<std::string>().find("zr-x-1"), std::string::npos) << c.status;
        }
    }
}

TEST_F(LostOrderAnswer, NeverConnectedFailsAsItIsWithoutALookup) {
    BybitClientOptions o;
    o.api_key = "sandbox-key";
    o.api_secret = "sandbox-secret";
    scope.settings().set("BYBIT_TESTNET_BASE_URL",
                         "http://127.0.0.1:" + std::to_string(testing::unused_port()));
    BybitClient dead(o);
    const Json params{{"category", "linear"},  {"symbol", "BTCUSDT"}, {"side", "Buy"},
                      {"orderType", "Market"}, {"qty", "0.01"},       {"orderLinkId", "zr-dead-1"}};
    try {
        place_order_once(dead, params, *clock);
        FAIL() << "expected a connection error";
    } catch (const OrderOutcomeError& e) {
        FAIL() << "looked up an order that never left: " << e.what();
    } catch (const net::ConnectionError& e) {
        EXPECT_FALSE(e.request_sent());
        EXPECT_EQ(e.kind(), net::ConnectionError::Kind::refused);
    }
}

TEST_F(LostOrderAnswer, ASpotSellOutGoesOnFromARecoveredAnswer) {
    sim.admin("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0.5}});
    fault("/v5/order/create", Json{{"drop_after", true}});
    OrderContext context("sell-out");
    const auto answer = scope.adapter.spot_market_sell_wallet_qty("ETHUSDT");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["retCode"], 0) << answer->dump();
    ASSERT_EQ(orders().size(), 1u);
    EXPECT_EQ(orders()[0]["orderLinkId"], "zr-sell-out-1");
    EXPECT_EQ(requests_to("/v5/order/create"), 1u);
}

TEST_F(LostOrderAnswer, AnOrderHeldByTheGatewayIsFoundOnALaterRound) {
    // Each answer that may hide a placed order; the gateway lets the order in only after three
    // look-ups, so the first round misses it and the second, a second later, finds it.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"HTTP 502", Json{{"http_status", 502}}},
        {"body not JSON", Json{{"garbage", true}}},
        {"server timeout", Json{{"retCode", 10000}, {"retMsg", "Server Timeout"}}},
        {"server error", Json{{"retCode", 10016}, {"retMsg", "Server error."}}},
        {"connection cut", Json{{"drop", true}}},
    };
    for (const auto& [name, extra] : cases) {
        SCOPED_TRACE(name);
        Json f = extra;
        f["hold_lookups"] = 3;
        fault("/v5/order/create", f);
        const double started = clock->elapsed();
        const size_t lookups_before = lookups();
        const size_t sent_before = requests_to("/v5/order/create");
        ScopedCapture capture;
        OrderContext context(std::string("held-") + std::to_string(orders().size()));
        const auto answer = scope.adapter.open_long("BTCUSDT", 0.01);
        ASSERT_TRUE(answer.has_value()) << name;
        EXPECT_EQ((*answer)["retCode"], 0) << name << ": " << answer->dump();
        const Json placed = orders().back();
        EXPECT_EQ((*answer)["result"]["orderLinkId"], placed["orderLinkId"]) << name;
        EXPECT_EQ((*answer)["result"]["orderId"], placed["orderId"]) << name;
        EXPECT_EQ(requests_to("/v5/order/create"), sent_before + 1) << name << ": never sent twice";
        EXPECT_EQ(lookups() - lookups_before, 4u) << name;
        EXPECT_EQ(clock->elapsed() - started, ORDER_LOOKUP_PAUSE_SEC) << name << ": one pause, on the clock";
        EXPECT_TRUE(capture->contains("[ORDER_RECOVERY] ordine non ancora trovato, nuova ricerca 2/4"));
    }
}

TEST_F(LostOrderAnswer, NotFoundAfterEveryRoundTheFailureStands) {
    BybitClientOptions raising = sandbox_keys();
    raising.raise_on_rejection = true;
    BybitClient raising_client(raising);
    BybitClient plain_client(sandbox_keys());
    struct Case {
        const char* name;
        Json fault;
        bool raising;
        const char* outcome;  // "answer", "rejected", "not placed"
    };
    const std::vector<Case> cases = {
        {"server error answer", Json{{"retCode", 10016}, {"retMsg", "Server error."}}, false, "answer"},
        {"server error raised", Json{{"retCode", 10016}, {"retMsg", "Server error."}}, true, "rejected"},
        {"held past every round", Json{{"retCode", 10000}, {"hold_lookups", 100}}, false, "answer"},
        {"HTTP 503", Json{{"http_status", 503}}, false, "not placed"},
        {"body not JSON", Json{{"garbage", true}}, false, "not placed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fault("/v5/order/create", c.fault);
        const std::string link_id = "zr-gone-" + std::to_string(++n);
        const double started = clock->elapsed();
        const size_t lookups_before = lookups();
        BybitClient& client = c.raising ? raising_client : plain_client;
        const std::string outcome = c.outcome;
        try {
            const Json answer = place_order_once(client, linear_order(link_id), *clock);
            EXPECT_EQ(outcome, "answer") << c.name;
            EXPECT_EQ(answer["retCode"], c.fault["retCode"]) << c.name;
        } catch (const RequestRejectedError& e) {
            EXPECT_EQ(outcome, "rejected") << c.name;
            EXPECT_EQ(e.status_code(), 10016) << c.name;
        } catch (const OrderOutcomeError& e) {
            EXPECT_EQ(outcome, "not placed") << c.name << ": " << e.what();
            EXPECT_TRUE(e.outcome_known()) << c.name;
            EXPECT_EQ(e.order_link_id(), link_id);
            EXPECT_NE(std::string(e.what()).find("l'exchange non ha alcun ordine con orderLinkId=" + link_id),
                      std::string::npos)
                << e.what();
        } catch (const FailedRequestError& e) {
            FAIL() << c.name << ": not looked up: " << e.what();
        }
        EXPECT_EQ(lookups() - lookups_before, 2u * ORDER_LOOKUP_ROUNDS) << c.name;
        EXPECT_EQ(clock->elapsed() - started, (ORDER_LOOKUP_ROUNDS - 1) * ORDER_LOOKUP_PAUSE_SEC) << c.name;
    }
    EXPECT_TRUE(orders().empty());
}

TEST_F(LostOrderAnswer, AnswersThatSayNothingWentInAreNotLookedUp) {
    BybitClient plain_client(sandbox_keys());
    const std::vector<std::pair<const char*, Json>> cases = {
        {"HTTP 403", Json{{"http_status", 403}}},
        {"parameter error", Json{{"retCode", 10001}, {"retMsg", "params error"}}},
        {"balance", Json{{"retCode", 110007}, {"retMsg", "ab not enough for new order"}}},
        {"rate limit", Json{{"retCode", 10006}, {"retMsg", "Too many visits!"}}},
    };
    for (const auto& [name, extra] : cases) {
        SCOPED_TRACE(name);
        fault("/v5/order/create", extra);
        try {
            const Json answer = place_order_once(plain_client, linear_order("zr-no-1"), *clock);
            EXPECT_EQ(answer["retCode"], extra["retCode"]) << name;
        } catch (const FailedRequestError& e) {
            EXPECT_EQ(e.status_code(), 403) << name;
        }
    }
    EXPECT_EQ(lookups(), 0u);
    EXPECT_EQ(clock->elapsed(), 0.0);
}

}  // namespace
}  // namespace zerva::exchange
