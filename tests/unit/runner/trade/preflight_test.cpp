// The live-price pre-flight and the leverage / margin step, against the exchange simulator.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exchange/bybit_bridge.h"
#include "support/adapter_probe.h"
#include "support/loopback_server.h"
#include "support/runner_probe.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

using Strings = std::vector<std::string>;

// Gives the tests a linear ETHUSDT market with last and mark at 3000 and a spread of one around
// them. Some tests send whole commands and read the events, others call the pre-flight or the
// leverage step directly through the probe.
class PreflightTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
    }
};

TEST_F(PreflightTest, RefusalsStopTheOpenBeforeAnyOrder) {
    struct Case {
        const char* name;
        // Kept in the order in which set_linear_book takes them.
        double last, mark, bid, ask;
        Json payload;
        std::string detail;
    };
    // Each row trips a different check. The first reference is |3400 - 3000| / 3000 = 0.133333
    // from the mark, over 0.05. The third is just 0.0333 away and passes that check, but lies
    // about 10.7% above the ask of 2800. The reference can come from close or price, as a number
    // or as text.
    const std::vector<Case> cases = {
        {"reference beyond the limit", 3000, 3000, 2999.5, 3000.5,
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0.05}, {"close", 3400}},
         "reference_too_far_from_mark dev=0.133333 max=0.05 ref=3400.0 mark=3000.0"},
        {"crossed book", 3000, 3000, 3001, 3000,
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0.05}},
         "orderbook_crossed_bid_gt_ask"},
        {"reference above the buy range", 3000, 3000, 2790, 2800,
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0.05}, {"price", "3100"}},
         "buy_reference_above_live_range ref=3100.0 ask1=2800.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance(60.0);  // a fresh minute: every case writes its SIGNAL_EVAL
        set_linear_book("ETHUSDT", c.last, c.mark, c.bid, c.ask);
        const std::string id = run_payload(c.payload);
        // ORDER_INTENT is already written when the refusal is reported, so an intent in the event
        // stream does not mean that an order was sent.
        EXPECT_EQ(types_of(id), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT",
                                         "ORDER_OPEN_FAILED", "COMMAND_FAILED"}))
            << c.name;
        const Json failed = event(id, "ORDER_OPEN_FAILED");
        EXPECT_EQ(keys_of(failed),
                  (Strings{"symbol", "side", "reason", "detail", "live_prices", "qty", "reference_price"}))
            << c.name;
        EXPECT_EQ(failed["reason"], "preflight_failed") << c.name;
        EXPECT_EQ(failed["detail"], c.detail) << c.name;
        // The refusal carries the prices it was based on, including the index both as received and
        // after alignment to the mark.
        EXPECT_EQ(keys_of(failed["live_prices"]),
                  (Strings{"symbol", "last_price", "mark_price", "index_price", "index_price_raw",
                           "index_price_aligned_to_mark", "bid1", "ask1"}))
            << c.name;
        // The same text must appear in the event detail, the failure reason and the
        // acknowledgement, so whoever reads just one of them still learns the cause.
        EXPECT_EQ(event(id, "COMMAND_FAILED")["reason"], c.detail) << c.name;
        EXPECT_EQ(ack_of(id)["error_message"], c.detail) << c.name;
    }
    EXPECT_TRUE(requests_to("/v5/order/create").empty());
}

TEST_F(PreflightTest, LogLineSnapshotAndChecksOfTheDirectCall) {
    // A quantity of 0.0 is accepted and logged as "pending", and a missing reference is logged as
    // None, so the check can run before the size is known.
    auto ok = probe(service)._bybit_preflight_linear_market_order("ETHUSDT", "Buy", 0.0);
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.mark_price, 3000.0);
    EXPECT_FALSE(ok.reason.has_value());
    ASSERT_TRUE(ok.live_prices.has_value());
    EXPECT_EQ((*ok.live_prices)["symbol"], "ETHUSDT");
    EXPECT_EQ((*ok.live_prices)["ask1"], 3000.5);
    EXPECT_EQ(
        capture
            ->matching("[ORDER_PREFLIGHT] symbol=ETHUSDT side=Buy qty=pending last=3000.0000 "
                       "mark=3000.0000 index=3000.0000 bid1=2999.5000 ask1=3000.5000 ref_stale_check=None")
            .size(),
        1u);

    // The side is trimmed before use, as the log line shows. With values given, the quantity is
    // printed with eight decimals and the reference with six.
    ok = probe(service)._bybit_preflight_linear_market_order("ETHUSDT", " Sell ", 0.05, 3000.0);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(capture->matching("side=Sell qty=0.05000000 ").size(), 1u);
    EXPECT_EQ(capture->matching("ref_stale_check=3000.000000").size(), 1u);

    // The mark moved since the anchor was taken.
    auto drift =
        probe(service)._bybit_preflight_linear_market_order("ETHUSDT", "Buy", 0.05, std::nullopt, 2900.0);
    // The drift is measured against the anchor, not the current mark: |3000 - 2900| / 2900 =
    // 0.034483, over the limit of 0.02. Dividing by the mark would give 0.033333.
    EXPECT_FALSE(drift.ok);
    EXPECT_EQ(drift.reason, "mark_drift_before_submit drift=0.034483 max=0.02");
    // A refusal after the ticker was read still returns the snapshot, but no mark price. Callers
    // must check ok before they use mark_price.
    EXPECT_TRUE(drift.live_prices.has_value());
    EXPECT_FALSE(drift.mark_price.has_value());
    // Anchor and reference of 0 skip their checks.
    EXPECT_TRUE(probe(service)._bybit_preflight_linear_market_order("ETHUSDT", "Buy", 0.05, 0.0, 0.0).ok);

    // last far from mark only warns.
    set_linear_book("ETHUSDT", 4000.0, 3000.0, 2999.5, 3000.5);
    // Last is a third above the mark, yet the call succeeds, because the gap between the two is
    // logged and not enforced.
    EXPECT_TRUE(probe(service)._bybit_preflight_linear_market_order("ETHUSDT", "Buy", 0.05).ok);
    EXPECT_EQ(capture
                  ->matching("[ORDER_PREFLIGHT] last_vs_mark_wide symbol=ETHUSDT last=4000.0 mark=3000.0 "
                             "(verificare feed/testnet)")
                  .size(),
              1u);
}

// The simulator always quotes both book sides; an empty side needs a scripted ticker. Every
// POST is answered with success and recorded, so an order that slipped through would show.
class OneSidedBook {
  public:
    OneSidedBook() {
        // The answer is built anew for each request, so a later quote() takes effect at once. The
        // handler runs on a server thread while the test changes the prices, hence the lock.
        // Prices are strings because an empty side is sent as "".
        _server.http().Get("/v5/market/tickers", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            const Json row{{"symbol", "ETHUSDT"},  {"lastPrice", "3000"}, {"markPrice", "3000"},
                           {"indexPrice", "3000"}, {"bid1Price", _bid},   {"ask1Price", _ask}};
            const Json answer{{"retCode", 0},
                              {"retMsg", "OK"},
                              {"result", {{"category", "linear"}, {"list", Json::array({row})}}}};
            res.set_content(answer.dump(), "application/json");
        });
        // The pattern matches any path, so leverage and order calls alike are answered and
        // recorded.
        _server.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            _posts.push_back(req.path);
            res.set_content(R"({"retCode":0,"retMsg":"OK","result":{}})", "application/json");
        });
        // Started after both handlers are registered, so no request can arrive before its route
        // exists.
        _server.start();
    }

    std::string url() const { return _server.url(); }
    // Both sides change under one lock, so a ticker request cannot see the new bid with the old
    // ask.
    void quote(const std::string& bid, const std::string& ask) {
        std::lock_guard lock(_mutex);
        _bid = bid;
        _ask = ask;
    }
    // Returns a copy, so the caller can loop over it without holding the lock while the server may
    // still add to the list.
    std::vector<std::string> posts() {
        std::lock_guard lock(_mutex);
        return _posts;
    }

  private:
    // Guards the quotes and the recorded paths, which the test thread and the server threads
    // share.
    std::mutex _mutex;
    std::string _bid = "2999.5";
    std::string _ask = "3000.5";
    std::vector<std::string> _posts;
    // Last, so it stops before the state its handlers use goes.
    zerva::testing::LoopbackServer _server;
};

TEST_F(PreflightTest, EmptyBookSideRefusesTheMarketOrder) {
    // A local of the test, so the server is already gone when the fixture is torn down.
    OneSidedBook book;
    common::settings().set("BYBIT_TESTNET_BASE_URL", book.url());
    // Comes after the URL change, so that the next request goes to the scripted server and not
    // over a session opened for the simulator.
    service->exchange_adapter().reset_http_session();

    struct Case {
        const char* name;
        std::string bid, ask;
        Json payload;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"buy without ask", "2999.5", "",
         Json{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0.05}},
         "ask1_missing_market_buy_needs_book"},
        {"sell without bid", "0", "3000.5",
         Json{{"action", "TRADE_OPEN_SHORT"}, {"symbol", "ETHUSDT"}, {"qty", 0.05}},
         "bid1_missing_market_sell_needs_book"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        book.quote(c.bid, c.ask);
        const std::string id = run_payload(c.payload);
        EXPECT_EQ(types_of(id), (Strings{"COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT",
                                         "ORDER_OPEN_FAILED", "COMMAND_FAILED"}))
            << c.name;
        EXPECT_EQ(event(id, "ORDER_OPEN_FAILED")["detail"], c.detail) << c.name;
        // The row's empty ask decides which side to look at: ask1 for the buy, bid1 for the sell.
        // An empty string and "0" must both be reported as 0.0.
        EXPECT_EQ(event(id, "ORDER_OPEN_FAILED")["live_prices"][c.ask.empty() ? "ask1" : "bid1"], 0.0)
            << c.name;
        EXPECT_EQ(event(id, "COMMAND_FAILED")["reason"], c.detail) << c.name;
        clock->advance(60.0);
    }
    // Other POSTs are allowed here, so the paths are checked one by one instead of expecting an
    // empty list.
    for (const auto& path : book.posts()) {
        EXPECT_NE(path, "/v5/order/create");
    }

    // A buy only needs the ask; a side that is neither Buy nor Sell skips the book-side checks.
    book.quote("0", "3000.5");
    EXPECT_TRUE(probe(service)._bybit_preflight_linear_market_order("ETHUSDT", "Buy", 0.05).ok);
    book.quote("", "");
    // Both sides are empty now, but the reference equals the mark and "Hold" has no book side to
    // check. The Sell that follows is refused on the same quotes.
    EXPECT_TRUE(probe(service)._bybit_preflight_linear_market_order("ETHUSDT", "Hold", 0.05, 3000.0).ok);
    EXPECT_EQ(probe(service)._bybit_preflight_linear_market_order("ETHUSDT", "Sell", 0.05).reason,
              "bid1_missing_market_sell_needs_book");
}

TEST_F(PreflightTest, TickerFailureGivesItsReasonWithoutSnapshot) {
    const auto r = probe(service)._bybit_preflight_linear_market_order("NOPEUSDT", "Buy", 0.05);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.reason.has_value());
    // Just the prefix is fixed, since the rest is the error text of the failed request.
    EXPECT_EQ(r.reason->rfind("ticker_fetch_failed:", 0), 0u) << *r.reason;
    // Without a ticker there are no prices to report, unlike a refusal by one of the price checks.
    EXPECT_FALSE(r.live_prices.has_value());
    EXPECT_EQ(capture->matching("[ORDER_PREFLIGHT] ticker fetch failed symbol=NOPEUSDT err=").size(), 1u);
}

TEST_F(PreflightTest, ClampedLimitsFromSettings) {
    struct Case {
        const char* value;
        double dev, drift;
    };
    // Both limits read the same text but have their own default and bounds: 0.05 within 0.001 to
    // 0.5, and 0.02 within 0.0005 to 0.2. So "0.9" gives 0.5 and 0.2. Unset, blank or unreadable
    // text gives the defaults. "0" and "-1" give the lower bounds, so zero does not switch a check
    // off.
    const std::vector<Case> cases = {
        {nullptr, 0.05, 0.02}, {"0.9", 0.5, 0.2}, {"0", 0.001, 0.0005},  {"abc", 0.05, 0.02},
        {"  ", 0.05, 0.02},    {"0.1", 0.1, 0.1}, {"-1", 0.001, 0.0005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
        // A null row must erase the keys, since storing blank text is a different case with its
        // own row.
        if (c.value == nullptr) {
            common::settings().erase("BYBIT_ORDER_PRICE_MAX_MARK_DEV");
            common::settings().erase("BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX");
        } else {
            common::settings().set("BYBIT_ORDER_PRICE_MAX_MARK_DEV", c.value);
            common::settings().set("BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX", c.value);
        }
        EXPECT_DOUBLE_EQ(probe(service)._bybit_max_mark_rel_dev(), c.dev) << (c.value ? c.value : "unset");
        EXPECT_DOUBLE_EQ(probe(service)._bybit_submit_mark_drift_max(), c.drift)
            << (c.value ? c.value : "unset");
    }
    // A widened limit lets the far reference through.
    common::settings().set("BYBIT_ORDER_PRICE_MAX_MARK_DEV", "0.2");
    // The reference is 0.1333 from the mark, now under 0.2. It is also about 13.3% above the ask,
    // so the accepted range around the book has to widen with the same setting. The drift limit
    // left over from the last row plays no part, as no anchor is passed.
    EXPECT_TRUE(probe(service)._bybit_preflight_linear_market_order("ETHUSDT", "Buy", 0.05, 3400.0).ok);
}

TEST_F(PreflightTest, LeverageAndMarginBeforeTheOrder) {
    struct Case {
        const char* name;
        Json command;
        std::function<void()> setup;
        bool ok;
        std::optional<std::string> error;  // prefix of the error text
        Strings sent;                      // leverage / margin calls, in order
        const char* log;                   // a line that must appear
    };
    const std::string margin_path = "/v5/position/switch-isolated";
    const std::string leverage_path = "/v5/position/set-leverage";
    const std::vector<Case> cases = {
        {"margin then leverage",
         Json{{"leverage", 3}, {"margin", " Isolated"}},
         [] {},
         true,
         std::nullopt,
         {margin_path, leverage_path},
         "[SET_MARGIN_MODE] symbol=ETHUSDT mode=isolated tradeMode=1"},
        {"demo mode",
         Json{{"leverage", 3}, {"margin", "cross"}},
         [&] { probe(service->exchange_adapter())._set_demo_mode(true); },
         true,
         std::nullopt,
         {},
         "[SET_LEVERAGE] symbol=ETHUSDT leverage=3 demo_skip=true"},
        {"non-futures market",
         Json{{"market_type", "margin"}, {"leverage", 3}},
         [] {},
         true,
         std::nullopt,
         {},
         "[SET_LEVERAGE] symbol=ETHUSDT skipped non-futures market_type"},
        {"spot market",
         Json{{"market_type", "spot"}},
         [] {},
         true,
         std::nullopt,
         {},
         "[SET_LEVERAGE] symbol=ETHUSDT skipped non-futures market_type"},
        {"not modified answer",
         Json{{"leverage", 4}},
         [this, leverage_path] {
             fault(leverage_path, 1, Json{{"retCode", 110043}, {"retMsg", "leverage not modified"}});
         },
         true,
         std::nullopt,
         {leverage_path},
         "Leverage già impostata, continuo"},
        {"leverage refused",
         Json{{"leverage", 4}},
         [this, leverage_path] {
             fault(leverage_path, 1, Json{{"retCode", 10001}, {"retMsg", "params error"}});
         },
         false,
         std::string("set_leverage: params error"),
         {leverage_path},
         "[SET_LEVERAGE] symbol=ETHUSDT leverage=4 retCode=10001 retMsg=params error"},
        {"margin refused stops the entry",
         Json{{"leverage", 4}, {"margin_mode", "isolated"}},
         [this, margin_path] {
             fault(margin_path, 1, Json{{"retCode", 10001}, {"retMsg", "params error"}});
         },
         false,
         std::string("switch_margin_mode: params error"),
         {margin_path},
         "[SET_MARGIN_MODE] symbol=ETHUSDT mode=isolated tradeMode=1 retCode=10001 retMsg=params error"},
        {"margin call fails",
         Json{{"leverage", 4}, {"margin_mode", "isolated"}},
         [this, margin_path] {
             fault(margin_path, 1, Json{{"drop", true}});
         },
         false,
         std::string(""),
         {margin_path},
         "[SET_LEVERAGE] symbol=ETHUSDT leverage=4 exception="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe(service->exchange_adapter())._set_demo_mode(false);
        sim("POST", "/sim/reset");
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        capture->reset();
        c.setup();
        const auto r = probe(service)._bybit_apply_entry_leverage_margin_before_order("ETHUSDT", c.command);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        if (c.error) {
            ASSERT_TRUE(r.error.has_value()) << c.name;
            EXPECT_EQ(r.error->rfind(*c.error, 0), 0u) << c.name << ": " << *r.error;
        } else {
            EXPECT_FALSE(r.error.has_value()) << c.name;
        }
        Strings sent;
        for (const auto& p : request_paths()) {
            if (p == margin_path || p == leverage_path) {
                sent.push_back(p);
            }
        }
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_TRUE(capture->contains(c.log)) << c.name << "\n"
                                              << ::testing::PrintToString(capture->matching("SET_"));
    }
}

}  // namespace
}  // namespace zerva::runner::trade_test
