// The spot tracker on its own: built over a context of the test's making (the simulator's
// exchange, a fake clock, a folder, recorded events), with no service around it.

#include "runner/spot/spot_tracker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text_forms.h"
#include "runner/spot/spot_track_store.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/sandbox_stack.h"
#include "support/temp_dir.h"
#include "unit/exchange/exchange_test_util.h"

namespace zerva::runner {
namespace {

constexpr const char* OPENED = "2026-01-01T00:00:00.000000Z";

struct WrittenEvent {
    std::string type;
    Json payload;
};

testing::SandboxStackOptions exchange_only() {
    testing::SandboxStackOptions options;
    options.store = false;
    options.backend = false;
    return options;
}

class SpotTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scope.adapter.set_clock(clock);
        stack.apply_settings();
        set_spot_price(3000.0);
        sim("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 10000.0}});
        sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 1.0}});
    }

    Json sim(const std::string& method, const std::string& path, const Json& body) {
        return stack.exchange().admin(method, path, body);
    }
    void set_spot_price(double price) {
        sim("POST", "/sim/price",
            Json{{"symbol", "ETHUSDT"},
                 {"category", "spot"},
                 {"price", price},
                 {"bid", price},
                 {"ask", price}});
    }

    // A tracker as the service builds one, its answers and effects recorded here.
    std::unique_ptr<SpotTracker> make_tracker() {
        return std::make_unique<SpotTracker>(SpotTrackerContext{
            .clock = clock,
            .exchange = scope.adapter,
            .bridge_available = [] { return true; },
            .exchange_configured = [this] { return exchange_configured; },
            .config_dir = [this] { return dir.path() / "config"; },
            .write_event =
                [this](const std::string& type, const Json& payload) {
                    events.push_back({type, payload});
                },
            .bot_symbol = [] { return Json(); },
            .track_cleared = [this](const std::string& symbol) { cleared.push_back(symbol); },
        });
    }

    testing::AdapterScope scope;
    testing::SandboxStack stack{exchange_only()};
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    testing::TempDir dir;
    testing::ScopedCapture capture;
    bool exchange_configured = true;
    std::vector<WrittenEvent> events;
    std::vector<std::string> cleared;
};

TEST_F(SpotTrackerTest, WatchSellsAtALevelAndReportsThroughItsContext) {
    struct Case {
        const char* name;
        bool configured;
        double price;
        const char* reason;  // null: the track stays and nothing is written
    };
    const std::vector<Case> cases = {
        {"take-profit", true, 3150.0, "take_profit"},
        {"stop-loss", true, 2850.0, "stop_loss"},
        {"between the levels", true, 3000.0, nullptr},
        {"exchange not configured", false, 3150.0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 1.0}});
        set_spot_price(3000.0);
        events.clear();
        cleared.clear();
        exchange_configured = c.configured;
        auto tracker = make_tracker();
        tracker->start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 1.0, 2900.0, 3100.0, OPENED);
        const auto path = tracker->get_spot_track_path();
        ASSERT_TRUE(std::filesystem::exists(path));

        set_spot_price(c.price);
        const std::string now = common::iso_utc_z(clock->wall_now());
        tracker->do_spot_track_watch();

        if (c.reason == nullptr) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(cleared.empty());
            EXPECT_TRUE(tracker->tracked_position().has_value());
            EXPECT_TRUE(std::filesystem::exists(path));
            tracker->clear_spot_tpsl_tracking(std::nullopt, "test_end");
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "ORDER_CLOSE");
        EXPECT_EQ(events[0].payload["close_reason"], c.reason);
        EXPECT_EQ(events[0].payload["symbol"], "ETHUSDT");
        EXPECT_EQ(events[0].payload["position_opened_at"], OPENED);
        // The tracker's time is the context's clock.
        EXPECT_EQ(events[0].payload["ts_iso"], now);
        EXPECT_EQ(cleared, std::vector<std::string>{"ETHUSDT"});
        EXPECT_FALSE(tracker->tracked_position().has_value());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(SpotTrackerTest, ANewTrackerTakesBackTheTrackOfTheLastOneFromItsFile) {
    auto first = make_tracker();
    first->start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 1.0, 2900.0, 3100.0, OPENED);
    const Json armed = *first->tracked_position();
    first.reset();

    auto second = make_tracker();
    EXPECT_FALSE(second->tracked_position().has_value());
    second->restore_spot_tpsl_track();
    ASSERT_TRUE(second->tracked_position().has_value());
    EXPECT_EQ(*second->tracked_position(), armed);
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking restored from the last run symbol=ETHUSDT qty=1.0"));

    // The wallet emptied meanwhile: the next one drops the file's track and the file with it.
    second.reset();
    sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0.0}});
    auto third = make_tracker();
    third->restore_spot_tpsl_track();
    EXPECT_FALSE(third->tracked_position().has_value());
    EXPECT_FALSE(std::filesystem::exists(third->get_spot_track_path()));
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace zerva::runner
