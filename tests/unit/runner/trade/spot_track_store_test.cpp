// The spot track's file: what is written and refused, and a restart of the service on the same
// configuration directory, driven pass by pass against the in-process sandbox.

#include "runner/spot/spot_track_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "support/eventually.h"
#include "support/pass_clock.h"
#include "support/runner_probe.h"
#include "support/text_file.h"
#include "trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

namespace fs = std::filesystem;
using trade::StoredSpotTrack;

constexpr const char* OPENED = "2026-01-01T00:00:00.000000Z";

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777u) : 0u;
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

Json stored_doc(const Json& changes = Json::object()) {
    Json doc{{"format_version", 1}, {"symbol", "ETHUSDT"},         {"entry_price", 3000.0},
             {"qty", 0.1},          {"take_profit_price", 3100.0}, {"stop_loss_price", 2900.0},
             {"opened_at", OPENED}, {"mode", "software"}};
    doc.update(changes);
    return doc;
}

// ---- the file on its own ----

TEST(SpotTrackFileTest, OnlyAFileFitForLogLinesAndOrdersComesBack) {
    testing::TempDir dir;
    const fs::path path = dir.path() / trade::SPOT_TRACK_FILE_NAME;
    EXPECT_EQ(trade::read_spot_track_file(path).state, StoredSpotTrack::State::absent);

    write_text(path, stored_doc().dump());
    const StoredSpotTrack good = trade::read_spot_track_file(path);
    ASSERT_EQ(good.state, StoredSpotTrack::State::ok) << good.error;
    Json expected = stored_doc();
    expected.erase("format_version");
    EXPECT_EQ(good.track, expected);

    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"cut short", stored_doc().dump().substr(0, 40)},
        {"not an object", "[1, 2]"},
        {"no format version",
         [] {
             Json d = stored_doc();
             d.erase("format_version");
             return d.dump();
         }()},
        {"a later format", stored_doc({{"format_version", 2}}).dump()},
        {"version as text", stored_doc({{"format_version", "1"}}).dump()},
        {"symbol with a line break", stored_doc({{"symbol", "ETH\nUSDT"}}).dump()},
        {"symbol with a path", stored_doc({{"symbol", "../ETHUSDT"}}).dump()},
        {"symbol with a blank", stored_doc({{"symbol", "ETH USDT"}}).dump()},
        {"empty symbol", stored_doc({{"symbol", ""}}).dump()},
        {"symbol too long", stored_doc({{"symbol", std::string(33, 'A')}}).dump()},
        {"symbol not text", stored_doc({{"symbol", 5}}).dump()},
        {"quantity as text", stored_doc({{"qty", "0.1"}}).dump()},
        {"quantity as a boolean", stored_doc({{"qty", true}}).dump()},
        {"zero quantity", stored_doc({{"qty", 0}}).dump()},
        {"negative stop", stored_doc({{"stop_loss_price", -1}}).dump()},
        {"infinite take-profit",
         R"({"format_version":1,"symbol":"ETHUSDT","entry_price":3000,"qty":0.1,)"
         R"("take_profit_price":1e400,"stop_loss_price":2900,"opened_at":"x","mode":"software"})"},
        {"entry price missing",
         [] {
             Json d = stored_doc();
             d.erase("entry_price");
             return d.dump();
         }()},
        {"control character in the time", stored_doc({{"opened_at", "2026-01-01\u001b[2J"}}).dump()},
        {"another mode", stored_doc({{"mode", "exchange"}}).dump()},
        {"bytes that are not UTF-8", "{\"format_version\":1,\"symbol\":\"ETH\xff\"}"},
        {"far too large", stored_doc().dump() + std::string(70000, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, c.text);
        const StoredSpotTrack read = trade::read_spot_track_file(path);
        EXPECT_EQ(read.state, StoredSpotTrack::State::bad) << c.name;
        EXPECT_FALSE(read.error.empty()) << c.name;
    }
}

TEST(SpotTrackFileTest, WalletAtStartKeepsAlignsOrDropsTheTrack) {
    struct Case {
        const char* name;
        double wallet, threshold;
        bool keep;
        double qty;
    };
    const double eps = 1e-08;
    const std::vector<Case> cases = {
        {"all there", 1.0, 1e-06, true, 1.0},
        {"fees only", 0.99, 1e-06, true, 1.0},
        {"a part sold elsewhere", 0.4, 1e-06, true, 0.4},
        {"more than tracked", 3.0, 1e-06, true, 1.0},
        {"sold elsewhere", 0.0, 1e-06, false, 0.0},
        {"dust no order can sell", 5e-07, 1e-06, false, 0.0},
        {"exactly the threshold", 1e-06, 1e-06, false, 0.0},
        {"just above the threshold", 2e-06, 1e-06, true, 2e-06},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = trade::spot_track_wallet_verdict(1.0, c.wallet, c.threshold, eps);
        EXPECT_EQ(v.keep, c.keep) << c.name;
        if (c.keep) {
            EXPECT_DOUBLE_EQ(v.qty, c.qty) << c.name;
            EXPECT_EQ(v.aligned, c.qty != 1.0) << c.name;
        }
    }
}

// ---- the file as the service writes it ----

class SpotTrackWriteTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_spot_price("ETHUSDT", 3000.0);
        set_wallet("ETH", 1.0);
        path = probe(service)._get_spot_track_path();
    }
    fs::path path;
};

TEST_F(SpotTrackWriteTest, ArmingWritesTheFileUserOnlyAndClearingRemovesIt) {
    probe(service)._start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 1.0, 2900.0, 3100.0, OPENED);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(mode_of(path), 0600u);
    const Json doc = Json::parse(testing::slurp(path));
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"format_version", "symbol", "entry_price", "qty", "take_profit_price",
                                        "stop_loss_price", "opened_at", "mode"}));
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(trade::read_spot_track_file(path).track, *probe(service)._spot_track.tracked_position);

    // A failed sale latches the track; the latch belongs to this run and stays out of the file.
    fault("/v5/order/create", 1, Json{{"retCode", 170131}, {"retMsg", "Insufficient balance."}});
    probe(service)._handle_spot_long_tpsl_software_poll(3200.0, OPENED);
    ASSERT_TRUE(probe(service)._spot_track.tracked_position->contains("_sw_tpsl_armed"));
    EXPECT_EQ(Json::parse(testing::slurp(path)), doc);

    // A buy of another symbol replaces the track, and so the file.
    set_wallet("BTC", 0.01);
    probe(service)._start_spot_long_tpsl_tracking("BTCUSDT", 65000.0, 0.01, 60000.0, 70000.0, OPENED);
    EXPECT_EQ(Json::parse(testing::slurp(path))["symbol"], "BTCUSDT");

    probe(service)._clear_spot_tpsl_tracking(std::string("ETHUSDT"), "sell_signal");
    EXPECT_TRUE(fs::exists(path));
    probe(service)._clear_spot_tpsl_tracking(std::string("BTCUSDT"), "sell_signal");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(capture->contains("track file not"));
}

TEST_F(SpotTrackWriteTest, ATrackThatCannotComeBackLeavesNoOlderFile) {
    probe(service)._start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 1.0, 2900.0, 3100.0, OPENED);
    ASSERT_TRUE(fs::exists(path));
    // An opening time a caller passed with a control character in it.
    probe(service)._start_spot_long_tpsl_tracking("ETHUSDT", 3000.0, 1.0, 2800.0, 3200.0, "2026\r\n");
    ASSERT_TRUE(probe(service)._spot_track.tracked_position.has_value());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(capture->contains(
        "[SPOT TPSL] track not saved, it would not survive a restart err=opened_at holds a control"));
}

// ---- a restart on the same configuration directory ----

class SpotTrackRestartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* key : {"DEMO_MODE", "SPOT_MIN_BASE_QTY_EPS", "BYBIT_ORDER_PRICE_MAX_MARK_DEV",
                                "BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX", "DEVICE_ID", "RUNNER_PAIRING_CODE"}) {
            common::settings().erase(key);
        }
        stack.apply_settings();
        stack.dev().register_and_pair(device_id);
        std::string env;
        for (const char* key : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RUNNER_BACKEND_URL",
                                "BYBIT_TESTNET_BASE_URL", "BYBIT_API_KEY", "BYBIT_API_SECRET"}) {
            env += std::string(key) + "=" + common::settings().get(key).value_or("") + "\n";
        }
        write_text(dir.path() / "appdata" / "ZervaRunner" / ".env", env + "DEVICE_ID=" + device_id + "\n");
        set_spot_price(3000.0);
        testing::set_linear_book(stack.exchange(), "ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        set_wallet("USDT", 10000.0);
        set_wallet("ETH", 0.0);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : capture->lines()) {
                std::cerr << "  log " << line.message.substr(0, 300) << "\n";
            }
        }
        if (HasFailure() && clock) {
            clock->advance(600.0);  // frees a pass blocked in a pause, so the stop can end it
        }
        end_run();
    }

    // A new service object on the same folders, as after a restart of the program; its first
    // pass has ended when this returns. Time moves only when the test says so, unless `auto_time`
    // lets every pause pass at once (an entry pauses between its exchange reads).
    void begin_run(bool auto_time = false) {
        end_run();
        clock = std::make_shared<testing::PassClock>(auto_time);
        service = std::make_unique<RunnerService>(
            RunnerServiceOptions{clock, dir.path() / "appdata", dir.path() / "home", dir.path() / "prog"});
        // The adapter's pause after a sale passes at once; the loop's own time stays manual.
        service->exchange_adapter().set_clock(std::make_shared<testing::FakeClock>());
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(clock->await_waits(1)) << "first pass never ended";
    }
    void end_run() {
        if (service) {
            service->stop();
            service.reset();
        }
    }
    // The first run: a spot buy with both levels through the backend's queue; returns the file.
    Json first_run_buys(double tp = 3100.0, double sl = 2900.0) {
        fs::remove(track_path());  // a track left by an earlier case would refuse the buy
        const std::size_t executed = events("COMMAND_EXECUTED").size();
        stack.dev().queue_payload(device_id, Json{{"action", "TRADE_OPEN"},
                                                  {"symbol", "ETHUSDT"},
                                                  {"qty", 0.1},
                                                  {"market_type", "spot"},
                                                  {"stop_loss", sl},
                                                  {"take_profit", tp}});
        begin_run(true);
        EXPECT_TRUE(testing::eventually([&] { return events("COMMAND_EXECUTED").size() > executed; },
                                        std::chrono::milliseconds(30000), std::chrono::milliseconds(10)));
        end_run();
        EXPECT_TRUE(fs::exists(track_path()));
        return Json::parse(testing::slurp(track_path()));
    }
    // Passes of 2 s until `seconds` have gone by.
    void run_for(double seconds) {
        for (double t = 0; t < seconds; t += 2.0) {
            ASSERT_TRUE(clock->step(2.0)) << "pass never ended";
        }
    }

    fs::path track_path() const {
        return dir.path() / "appdata" / "ZervaRunner" / trade::SPOT_TRACK_FILE_NAME;
    }
    const std::optional<Json>& track() const { return probe(service)._spot_track.tracked_position; }
    std::vector<Json> events(const std::string& type) {
        return testing::device_events_of_type(stack.dev(), device_id, type);
    }
    std::size_t sells() {
        std::size_t n = 0;
        for (const auto& r : testing::sim_requests_to(stack.exchange(), "/v5/order/create")) {
            const Json& b = r["body"];
            n += (b.is_string() ? Json::parse(b.get<std::string>()) : b)["side"] == "Sell" ? 1 : 0;
        }
        return n;
    }
    void set_spot_price(double price) {
        stack.exchange().admin("POST", "/sim/price",
                               Json{{"symbol", "ETHUSDT"},
                                    {"category", "spot"},
                                    {"price", price},
                                    {"bid", price},
                                    {"ask", price}});
    }
    void set_wallet(const std::string& coin, double amount) {
        stack.exchange().admin("POST", "/sim/wallet", Json{{"coin", coin}, {"amount", amount}});
    }
    void fault_wallet_once() {
        stack.exchange().admin("POST", "/sim/fault",
                               Json{{"path", "/v5/account/wallet-balance"},
                                    {"count", 1},
                                    {"retCode", 10016},
                                    {"retMsg", "Server error"}});
    }

    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
    testing::SandboxStack stack;
    std::string device_id = "dev-spot-track-restart";
    std::shared_ptr<testing::PassClock> clock;
    std::unique_ptr<RunnerService> service;
    testing::ScopedCapture capture;
};

TEST_F(SpotTrackRestartTest, TheStopOfTheLastRunSellsAfterARestart) {
    const Json saved = first_run_buys();
    EXPECT_EQ(saved["symbol"], "ETHUSDT");
    EXPECT_EQ(saved["stop_loss_price"], 2900.0);
    const double qty = saved["qty"].get<double>();

    begin_run();
    ASSERT_TRUE(track().has_value());
    EXPECT_TRUE(capture->contains(
        "[SPOT TPSL] tracking restored from the last run symbol=ETHUSDT qty=" + common::text_float(qty) +
        " entry=" + common::text_float(saved["entry_price"].get<double>()) + " tp=3100.0 sl=2900.0"));
    // Only the track comes back: the bot waits for its next start, the position record stays empty.
    EXPECT_FALSE(probe(service)._bot.running);
    EXPECT_FALSE(probe(service)._position.open);
    EXPECT_TRUE(events("ORDER_CLOSE").empty());

    set_spot_price(2850.0);
    run_for(10.0);
    const auto closes = events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["payload"]["close_reason"], "stop_loss");
    EXPECT_EQ(closes[0]["payload"]["exit_price"], 2900.0);
    EXPECT_EQ(closes[0]["payload"]["qty"], qty);
    EXPECT_EQ(closes[0]["payload"]["position_opened_at"], saved["opened_at"]);
    EXPECT_FALSE(track().has_value());
    EXPECT_FALSE(fs::exists(track_path()));
    EXPECT_EQ(sells(), 1u);
}

TEST_F(SpotTrackRestartTest, TheWalletAtStartDecidesWhatComesBack) {
    struct Case {
        const char* name;
        double share;  // of the tracked quantity left in the wallet between the runs
        double dust;   // and a fixed amount on top
        bool restored;
        bool aligned;
    };
    const std::vector<Case> cases = {
        {"sold elsewhere", 0.0, 0.0, false, false},
        // Above the empty-wallet amount, below what any order can sell.
        {"only dust left", 0.0, 5e-07, false, false},
        {"most of it sold elsewhere", 0.6, 0.0, true, true},
        {"all still there", 1.0, 0.0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_wallet("ETH", 0.0);
        const double qty = first_run_buys()["qty"].get<double>();
        const double wallet = c.share * qty + c.dust;
        set_wallet("ETH", wallet);
        capture->reset();

        begin_run();
        EXPECT_EQ(track().has_value(), c.restored) << c.name;
        EXPECT_EQ(fs::exists(track_path()), c.restored) << c.name;
        EXPECT_EQ(capture->contains("[SPOT TPSL] track from the last run dropped symbol=ETHUSDT "
                                    "reason=no_holding"),
                  !c.restored)
            << c.name;
        if (c.restored) {
            const double tracked = c.aligned ? wallet : qty;
            EXPECT_DOUBLE_EQ((*track())["qty"].get<double>(), tracked) << c.name;
            EXPECT_DOUBLE_EQ(Json::parse(testing::slurp(track_path()))["qty"].get<double>(), tracked)
                << c.name;
            EXPECT_EQ(capture->contains("[SPOT MODE] TP/SL software qty aligned to wallet"), c.aligned)
                << c.name;
        }
        EXPECT_EQ(sells(), 0u) << c.name;
        end_run();
    }
}

TEST_F(SpotTrackRestartTest, AWalletFaultAtStartKeepsTheTrackForTheNextReading) {
    const Json saved = first_run_buys();
    const double qty = saved["qty"].get<double>();
    // Half of it sold elsewhere meanwhile, and the wallet does not answer at the start.
    set_wallet("ETH", qty / 2);
    fault_wallet_once();

    begin_run();
    EXPECT_TRUE(capture->contains("[SPOT TPSL] tracking restored from the last run symbol=ETHUSDT qty=" +
                                  common::text_float(qty)));
    EXPECT_TRUE(capture->contains(
        "[SPOT TPSL] wallet not read for the restored track symbol=ETHUSDT "
        "err=Bybit API error: Server error (code: 10016); checked again at the next reading"));
    EXPECT_FALSE(capture->contains("dropped"));
    // The first pass's reading answered: the track now follows what the wallet holds.
    ASSERT_TRUE(track().has_value());
    EXPECT_DOUBLE_EQ((*track())["qty"].get<double>(), qty / 2);
    EXPECT_DOUBLE_EQ(Json::parse(testing::slurp(track_path()))["qty"].get<double>(), qty / 2);
    EXPECT_FALSE(probe(service)._spot_track.wallet_check_pending);

    set_spot_price(2800.0);
    run_for(10.0);
    const auto closes = events("ORDER_CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["payload"]["close_reason"], "stop_loss");
    EXPECT_DOUBLE_EQ(closes[0]["payload"]["qty"].get<double>(), qty / 2);
    EXPECT_FALSE(fs::exists(track_path()));
}

TEST_F(SpotTrackRestartTest, AnUnreadableFileIsSetAsideAndTheServiceStarts) {
    const std::string garbage = "{\"format_version\":1,\"symbol\":\"ETHUSDT\",\"qty\":";
    write_text(track_path(), garbage);
    begin_run();
    EXPECT_FALSE(track().has_value());
    EXPECT_FALSE(fs::exists(track_path()));
    fs::path aside = track_path();
    aside += ".bad";
    EXPECT_EQ(testing::slurp(aside), garbage);
    EXPECT_TRUE(capture->contains("[SPOT TPSL] track file from the last run unreadable, renamed aside to " +
                                  aside.string() + " err="));
    run_for(12.0);
    EXPECT_TRUE(service->is_running());
    EXPECT_FALSE(stack.dev().heartbeats(device_id).empty());

    // A later buy is saved as usual beside the file set aside.
    end_run();
    const Json saved = first_run_buys();
    EXPECT_EQ(saved["symbol"], "ETHUSDT");
    EXPECT_EQ(testing::slurp(aside), garbage);
}

}  // namespace
}  // namespace zerva::runner::trade_test
