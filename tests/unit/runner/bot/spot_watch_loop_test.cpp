// The poll loop itself watches a spot track while no bot runs: pass by pass on a manual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/settings.h"
#include "exchange/bybit_bridge.h"
#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/command_records.h"
#include "support/fake_clock.h"
#include "support/pass_clock.h"
#include "support/runner_probe.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

// Runs the real service loop against the sandbox and checks that it polls an armed spot track on
// its own schedule. The loop waits on a manual clock, so the test lets one pass through at a time,
// two seconds each, and counts log lines and device events in between. The track is written before
// start() and read after stop(), which keeps test and loop thread from touching it together.
class SpotWatchLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Cleared so that values left in the process settings cannot change what the service does
        // here.
        for (const char* key : {"DEMO_MODE", "SPOT_MIN_BASE_QTY_EPS", "DEVICE_ID", "RUNNER_PAIRING_CODE"}) {
            common::settings().erase(key);
        }
        stack.apply_settings();
        stack.dev().register_and_pair(device_id);
        const auto config = dir.path() / "appdata" / "ZervaRunner";
        std::filesystem::create_directories(config);
        std::ofstream env(config / ".env");
        for (const char* key : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RUNNER_BACKEND_URL",
                                "BYBIT_TESTNET_BASE_URL", "BYBIT_API_KEY", "BYBIT_API_SECRET"}) {
            // A setting that has no value is written as an empty entry, so each key is present in
            // the file.
            env << key << "=" << common::settings().get(key).value_or("") << "\n";
        }
        env << "DEVICE_ID=" << device_id << "\n";
        service = std::make_unique<RunnerService>(
            RunnerServiceOptions{clock, dir.path() / "appdata", dir.path() / "home", dir.path() / "prog"});
        // The adapter's pause after a sale passes at once; the loop's own time stays manual.
        service->exchange_adapter().set_clock(std::make_shared<testing::FakeClock>());
    }
    // A failed assert can leave the test with the loop still running, so the service is stopped
    // and destroyed here, before the clock and sandbox it uses. The captured log is printed only
    // on failure.
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : capture->lines()) {
                std::cerr << "  log " << line.message.substr(0, 300) << "\n";
            }
        }
        // Empty if SetUp ended before the service was created.
        if (service) {
            service->stop();
        }
        service.reset();
    }
    void set_spot_price(double price) {
        stack.exchange().admin("POST", "/sim/price",
                               Json{{"symbol", "ETHUSDT"},
                                    {"category", "spot"},
                                    {"price", price},
                                    {"bid", price},
                                    {"ask", price}});
    }
    std::size_t monitoring() { return capture->matching("[SPOT TPSL] monitoring symbol=ETHUSDT").size(); }
    std::size_t events(const std::string& type) {
        return testing::device_events_of_type(stack.dev(), device_id, type).size();
    }
    void step() { ASSERT_TRUE(clock->step(2.0)) << "pass never ended"; }

    // Declared first, so it is built before the other members and destroyed after them, the
    // sandbox included.
    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
    testing::SandboxStack stack;
    std::string device_id = "dev-spot-watch-loop";
    std::shared_ptr<testing::PassClock> clock = std::make_shared<testing::PassClock>(false);
    std::unique_ptr<RunnerService> service;
    testing::ScopedCapture capture;
};

TEST_F(SpotWatchLoopTest, TrackIsPolledAtTheFirstPassThenEveryTenSecondsWithoutPricePings) {
    // The coin must really be held: a poll that finds no holding clears the track and sells
    // nothing.
    stack.exchange().admin("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0.01}});
    set_spot_price(2000);
    // As a manual spot buy with levels leaves it.
    probe(service)._spot_track.tracked_position = Json{
        {"symbol", "ETHUSDT"},         {"entry_price", 2000.0},     {"qty", 0.01},
        {"take_profit_price", 2100.0}, {"stop_loss_price", 1900.0}, {"opened_at", "2026-01-01T00:00:00Z"},
        {"mode", "software"}};
    ASSERT_TRUE(service->start());
    // The loop's first wait marks the end of its first pass, so the count below is not a race with
    // the loop thread.
    ASSERT_TRUE(clock->await_waits(1));
    EXPECT_EQ(monitoring(), 1u);
    // Four steps of two seconds reach t = 8, short of the ten-second interval, so the count must
    // stay at one.
    for (int i = 0; i < 4; ++i) {
        step();  // t = 2 .. 8
    }
    EXPECT_EQ(monitoring(), 1u);

    // Changed while the loop is waiting, so the pass at t = 10 is the first that can see the
    // take-profit price.
    set_spot_price(2100);
    step();  // t = 10
    EXPECT_EQ(monitoring(), 2u);
    EXPECT_EQ(events("ORDER_CLOSE"), 1u);
    // The whole run has no bot, and price pings belong to a running bot even though the spot watch
    // does not.
    EXPECT_EQ(events("PRICE_PING"), 0u);
    step();
    // Ends the loop before the track and the wallet are read below.
    ASSERT_TRUE(service->stop());
    EXPECT_FALSE(probe(service)._spot_track.tracked_position);
    EXPECT_NEAR(service->exchange_adapter().get_spot_base_qty("ETHUSDT"), 0.0, 1e-9);
}

}  // namespace
}  // namespace zerva::runner
