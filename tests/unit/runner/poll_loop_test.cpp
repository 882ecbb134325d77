// The service's lifecycle and poll loop against the sandbox backend and store over loopback,
// with time driven pass by pass through a manual fake clock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "runner/runner_service.h"
#include "support/backend_fault_proxy.h"
#include "support/capture_sink.h"
#include "support/eventually.h"
#include "support/pass_clock.h"
#include "support/proxied_backend_test.h"
#include "support/runner_probe.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"

namespace zerva::runner {
namespace {

using testing::BackendFaultProxy;
using testing::eventually;
using testing::PassClock;
using testing::SandboxStack;

// Drives a RunnerService through start, single passes, stop and restart, and checks its log, its
// own state and what the sandbox backend received. start() and step() return once the poll thread
// is waiting on the fake clock again, so a check made between them sees a finished pass. The
// service's backend calls go through a proxy that can hold or fail them, while the tests read the
// results directly from the sandbox. Settings reach the service through the .env that write_env()
// writes. The last tests run the separate service program in real time and judge it by its
// standard error and exit status.
constexpr double START = 1000.0;

std::size_t count_matching(testing::CaptureSink& sink, const std::string& needle) {
    return sink.matching(needle).size();
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// because the search moves on by its length.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

class PollLoopTest : public testing::ProxiedBackendTest {
  protected:
    void SetUp() override {
        start_backend();
        common::settings().erase("RUNNER_PAIRING_CODE");

        static std::atomic<int> counter{0};
        // A new id for each test in this process keeps the heartbeats, events and
        // acknowledgements, which are looked up by device, apart from those of earlier tests.
        device_id = "dev-poll-" + std::to_string(++counter);
        std::filesystem::create_directories(dir / "appdata" / "ZervaRunner");
        write_env(proxy->base_url());
        clock = std::make_shared<PassClock>(false, START);
        service = std::make_unique<RunnerService>(
            RunnerServiceOptions{clock, dir / "appdata", dir / "home", dir / "prog"});
    }
    void TearDown() override {
        // A call still held by the proxy would keep the poll thread blocked, so it is let go
        // before the backend stops.
        proxy->release();
        stop_backend();
        // A reload copies the file's values into the settings shared by the whole process, so this
        // test's id has to be taken out again.
        common::settings().erase("DEVICE_ID");
    }

    // The service's .env: the file wins over the process settings at every reload.
    void write_env(const std::string& backend_url, const std::string& extra = "",
                   const std::optional<std::string>& supabase_url = std::nullopt) {
        // Each call replaces the whole file. Lines passed as extra earlier are gone unless they
        // are passed again.
        std::ofstream out(dir / "appdata" / "ZervaRunner" / ".env", std::ios::trunc);
        // Blank exchange keys leave trading disabled, which the start-up log test expects to be
        // reported.
        out << "BYBIT_API_KEY=\nBYBIT_API_SECRET=\n"
            << "SUPABASE_URL=" << supabase_url.value_or(stack->store_url()) << "\n"
            << "SUPABASE_ANON_KEY=sandbox-anon-key\n"
            << "RUNNER_BACKEND_URL=" << backend_url << "\n"
            << "DEVICE_ID=" << device_id << "\n"
            << extra;
    }
    testing::PairResult pair() { return stack->dev().register_and_pair(device_id); }

    // Starts the service and lets the start-up sequence and the first pass (t = 0) run.
    void start() {
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(clock->await_waits(1)) << "first pass never ended";
    }
    // Moves time on by one poll interval and lets exactly one pass run.
    void step(double seconds = 2.0) { ASSERT_TRUE(clock->step(seconds)) << "pass never ended"; }
    double t() { return clock->elapsed(); }
    std::size_t heartbeats() { return stack->dev().heartbeats(device_id).size(); }

    std::shared_ptr<PassClock> clock;
};

struct StartUpCase {
    const char* name;
    bool paired;
    const char* supabase_path;  // appended to the store's address; nullptr: no SUPABASE_URL at all
    bool client;
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const StartUpCase& c, std::ostream* os) {
    *os << c.name;
}

class StartUpTest : public PollLoopTest, public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(StartUpTest, LogsTheSequenceInOrderAndNamesThePollThread) {
    const StartUpCase& c = GetParam();
    std::string token_prefix = "MISSING";
    if (c.paired) {
        // The start-up line shows only the first six characters of the token.
        token_prefix = pair().token.substr(0, 6);
    }
    std::string supabase_url;
    std::string supabase_shown = "MISSING";
    if (c.supabase_path != nullptr) {
        supabase_url = stack->store_url() + c.supabase_path;
        // The log cuts the address at 50 characters; a shorter one stays whole. The dots that
        // follow are printed in either case, so a missing address reads "MISSING...".
        supabase_shown = supabase_url.substr(0, 50);
    }
    // Without a store path, supabase_url is an empty string and not nullopt, so the file gets a
    // blank SUPABASE_URL instead of the sandbox store's address.
    write_env(proxy->base_url(), "RUNNER_ID=rid-startup\n", supabase_url);
    // Planted so that the paired case can show that a good first pass clears an old error.
    probe(service)._set_last_error(std::string("left from an earlier run"));
    testing::ScopedCapture capture;
    start();

    const std::vector<std::string> expected = {
        "Runner service avviato",
        "[CONFIG] BYBIT keys mancanti -> trading disabilitato, pairing consentito",
        "[RUNNER][SUPABASE_DIAG] source likely = AppData env file",
        "[INIT] device_id=" + device_id,
        "Using device_id=" + device_id + " (source=env)",
        "[POLL_LOOP] CONFIG START - RUNNER_BACKEND_URL=" + proxy->base_url() + " DEVICE_ID=" + device_id +
            " RUNNER_TOKEN prefix=" + token_prefix + " SUPABASE_URL=" + supabase_shown +
            "... runner_id=rid-startup",
        std::string("[RUNNER][SUPABASE_DIAG] supabase_client_initialized=") + (c.client ? "True" : "False"),
        "[CMD_POLL] started",
    };
    // Matches the expected lines as an ordered subsequence: next moves on only when the line it
    // points to turns up, and other lines in between are ignored. If the fourth line never follows
    // the third, next stays at 3 and the failure message names expected[3].
    std::size_t next = 0;
    for (const auto& line : capture->lines()) {
        if (next < expected.size() && line.message == expected[next]) {
            ++next;
        }
    }
    EXPECT_EQ(next, expected.size()) << "missing or out of order: "
                                     << (next < expected.size() ? expected[next] : "");
    // One line from start() and one from the loop's own start-up.
    EXPECT_EQ(capture->matching("Runner service avviato").size(), 2u);
    EXPECT_EQ(probe(service)._device_id_now(), device_id);
    EXPECT_EQ(probe(service)._current_client() != nullptr, c.client);
    if (c.paired) {
        EXPECT_FALSE(service->get_last_error().has_value());
    }

    char name[64] = {};
    {
        // The thread object is read under its mutex, and the service must still be running here,
        // since the name can only be asked of a thread that has not been joined.
        std::lock_guard lock(probe(service)._thread_mutex);
        ASSERT_TRUE(probe(service)._thread);
        ASSERT_EQ(pthread_getname_np(probe(service)._thread->native_handle(), name, sizeof name), 0);
    }
    // Linux allows thread names of at most 15 characters; this one has 13 and is therefore kept
    // whole.
    EXPECT_STREQ(name, "RunnerService");
    EXPECT_TRUE(service->stop());
}

// The long path alone has 45 characters, so together with the store's address it passes the
// 50-character cut.
INSTANTIATE_TEST_SUITE_P(Configurations, StartUpTest,
                         ::testing::Values(StartUpCase{"paired", true, "", true},
                                           StartUpCase{"not_paired", false, "", true},
                                           StartUpCase{"long_store_url", false,
                                                       "/a-store-address-well-beyond-fifty-characters", true},
                                           StartUpCase{"no_store_url", false, nullptr, false}),
                         [](const ::testing::TestParamInfo<StartUpCase>& p) {
                             return std::string(p.param.name);
                         });

// A process killed between writing a temporary and renaming it leaves a copy of the file (for
// .env, the secret) that nothing else would ever remove.
TEST_F(PollLoopTest, StartRemovesTheTemporariesAnEarlierProcessLeft) {
    namespace fs = std::filesystem;
    const fs::path config = dir / "appdata" / "ZervaRunner";
    const fs::path state = dir / "prog" / "memory" / "queue";
    fs::create_directories(state);
    const std::vector<fs::path> stale = {config / ".env.tmp-0123abcd", config / ".device_id.txt.tmp-00ff00ff",
                                         state / ".runner_state.json.tmp-89abcdef"};
    for (const auto& p : stale) {
        std::ofstream(p) << "BYBIT_API_SECRET=left-behind\n";
        fs::last_write_time(p, platform::process_start_file_time() - std::chrono::minutes(1));
    }
    const fs::path in_flight = config / ".pairing_code.txt.tmp-fedcba98";  // this process's own
    std::ofstream(in_flight) << "123456";
    testing::ScopedCapture capture;
    start();
    for (const auto& p : stale) {
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    EXPECT_TRUE(fs::exists(in_flight));
    EXPECT_TRUE(fs::exists(config / ".env"));
    EXPECT_TRUE(
        capture->contains("[CONFIG] Rimossi 2 file temporanei rimasti in: " + platform::path_text(config)));
    EXPECT_TRUE(
        capture->contains("[CONFIG] Rimossi 1 file temporanei rimasti in: " + platform::path_text(state)));
    EXPECT_TRUE(service->stop());
}

struct DemoModeCase {
    const char* name;
    const char* process;   // DEMO_MODE in the process settings before start; nullptr: unset
    bool init_first;       // the programs fix the adapter's mode before the service starts
    const char* env_line;  // appended to .env; nullptr: none
    bool demo;             // the mode in effect after start
    const char* warning;   // expected line; nullptr: none
};

class DemoModeStartTest : public PollLoopTest, public ::testing::WithParamInterface<DemoModeCase> {};

TEST_P(DemoModeStartTest, AnEnvLineThatCannotTakeEffectIsWarnedAtStart) {
    const DemoModeCase& c = GetParam();
    testing::SettingsSnapshot restore;
    if (c.process != nullptr) {
        common::settings().set("DEMO_MODE", c.process);
    } else {
        common::settings().erase("DEMO_MODE");
    }
    if (c.init_first) {
        service->exchange_adapter().init();
    }
    write_env(proxy->base_url(), c.env_line != nullptr ? std::string(c.env_line) + "\n" : "");
    testing::ScopedCapture capture;
    start();
    EXPECT_EQ(service->exchange_adapter().DEMO_MODE(), c.demo);
    if (c.warning != nullptr) {
        EXPECT_TRUE(capture->contains(c.warning));
        EXPECT_EQ(capture->matching("in .env not applied").size(), 1u);
    } else {
        EXPECT_TRUE(capture->matching("in .env not applied").empty());
    }
    EXPECT_TRUE(service->stop());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoModeStartTest,
    ::testing::Values(
        DemoModeCase{
            "env_on_default_off", nullptr, true, "DEMO_MODE=true", false,
            "[CONFIG] DEMO_MODE='true' in .env not applied: demo mode is off, fixed at start from the "
            "default (DEMO_MODE not set); set DEMO_MODE in the process environment and restart to "
            "change it"},
        DemoModeCase{
            "env_off_process_on", "TRUE", true, "DEMO_MODE=false", true,
            "[CONFIG] DEMO_MODE='false' in .env not applied: demo mode is on, fixed at start from the "
            "process environment (DEMO_MODE='TRUE')"},
        DemoModeCase{"last_line_counts", "false", true, "DEMO_MODE=false\nDEMO_MODE=True", false,
                     "[CONFIG] DEMO_MODE='True' in .env not applied: demo mode is off"},
        DemoModeCase{"unprintable_value", "true", true, "DEMO_MODE=\x1b[31moff", true,
                     "[CONFIG] DEMO_MODE=(not shown) in .env not applied: demo mode is on"},
        DemoModeCase{"same_mode", "false", true, "DEMO_MODE=False", false, nullptr},
        DemoModeCase{"no_line", "true", true, nullptr, true, nullptr},
        DemoModeCase{"read_after_load", nullptr, false, "DEMO_MODE=true", true, nullptr}),
    [](const ::testing::TestParamInfo<DemoModeCase>& p) { return std::string(p.param.name); });

TEST_F(PollLoopTest, HeartbeatEveryTwelveSecondsAndReloadEveryThirty) {
    pair();
    write_env(proxy->base_url(), "H6_RELOAD_MARK=first\n");
    testing::ScopedCapture capture;
    start();
    // The first pass sends no heartbeat; the first one is due after a full interval, at t=12.
    EXPECT_EQ(heartbeats(), 0u);
    EXPECT_EQ(common::settings().get("H6_RELOAD_MARK"), "first");
    EXPECT_FALSE(service->get_last_heartbeat().has_value());
    while (t() < 48.0) {
        step();
        // Comparing doubles with == is exact here, because time moves in whole steps of 2.0.
        if (t() == 10.0) {
            // A new backend address in the file is reloaded but not used before the next start.
            write_env("http://127.0.0.1:1", "H6_RELOAD_MARK=second\n");
        }
        SCOPED_TRACE("t=" + std::to_string(t()));
        // The cast drops the fraction: t=10 gives 0, t=12 gives 1, t=26 gives 2 and t=48 gives 4.
        // The heartbeats at 36 and 48 come after the reload at 30, so they also show that the old
        // backend address is still in use.
        EXPECT_EQ(heartbeats(), static_cast<std::size_t>(t() / 12.0));
        // The file changes at t=10, but the new mark is seen only from the reload at t=30.
        EXPECT_EQ(common::settings().get("H6_RELOAD_MARK"), t() < 30.0 ? "first" : "second");
    }
    EXPECT_EQ(service->get_last_heartbeat(), clock->wall_seconds());  // the one sent at t=48
    EXPECT_EQ(count_matching(*capture, "[PRICE_PING]"), 0u);          // the bot is not running
    EXPECT_TRUE(service->stop());
}

TEST_F(PollLoopTest, WithoutTokenEveryPassSaysSoAndHeartbeatsGoOn) {
    testing::ScopedCapture capture;
    const std::string no_token = "[RUNNER ERROR] runner_token NON trovato";
    const std::string critical = "[CRITICAL] runner_token mancante da più tentativi consecutivi";

    ::testing::internal::CaptureStdout();
    start();  // pass 1
    step();   // pass 2
    // Fetching the captured output also ends the capture, so a second one is opened for passes 3
    // and 4.
    const std::string first_two = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(first_two, no_token), 2u);
    EXPECT_EQ(count_of(first_two, critical), 0u);

    ::testing::internal::CaptureStdout();
    step();  // pass 3
    step();  // pass 4
    const std::string next_two = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(next_two, no_token), 2u);
    // The critical line begins with the third pass in a row without a token and is then repeated:
    // once in pass 3 and once in pass 4.
    EXPECT_EQ(count_of(next_two, critical), 2u);

    while (t() < 24.0) {
        step();
    }
    // Sent at t=12 and t=24, although the device was never paired.
    EXPECT_EQ(heartbeats(), 2u);
    // The not-yet-paired line comes once for the whole stretch without a token.
    EXPECT_EQ(count_matching(*capture, "Runner non ancora collegato. In attesa pairing..."), 1u);
    EXPECT_TRUE(service->stop());
}

// A 429 from next-command holds the next request back as long as its Retry-After says, at most
// a minute; heartbeats keep their own pace meanwhile. Without a readable Retry-After the poll
// keeps its 2 s.
TEST_F(PollLoopTest, RetryAfterOnA429HoldsTheNextCommandPollBack) {
    pair();
    std::atomic<bool> armed{false};
    std::optional<std::string> retry_after;
    std::mutex rule_mutex;
    proxy->set_rule(
        [&](const std::string& path, const std::string&) -> std::optional<BackendFaultProxy::Canned> {
            std::lock_guard lock(rule_mutex);
            if (path != "/api/runner/next-command" || !armed.exchange(false)) {
                return std::nullopt;
            }
            BackendFaultProxy::Canned canned{429, R"({"detail":"slow down"})"};
            if (retry_after) {
                canned.headers.emplace_back("Retry-After", *retry_after);
            }
            return canned;
        });
    const auto next_command_calls = [&] {
        const auto paths = proxy->paths();
        return std::count(paths.begin(), paths.end(), "/api/runner/next-command");
    };
    const auto http_date = [&](double seconds_ahead) {
        const auto at = std::chrono::system_clock::to_time_t(
            clock->wall_now() + std::chrono::seconds(static_cast<long long>(seconds_ahead)));
        std::tm tm{};
        gmtime_r(&at, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    };
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> header;
        double gap;  // seconds from the 429 to the next next-command request
    };
    const std::vector<Case> cases = {
        {"seconds", [] { return std::string("7"); }, 8.0},
        {"capped at a minute", [] { return std::string("600"); }, 60.0},
        // Written now, answered at the next pass, 2 s on: 9 s after the 429.
        {"HTTP date", [&] { return http_date(11.0); }, 10.0},
        {"no header", [] { return std::nullopt; }, 2.0},
        {"unreadable", [] { return std::string("soon"); }, 2.0},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(rule_mutex);
            retry_after = c.header();
        }
        armed = true;
        const auto before = next_command_calls();
        step();
        ASSERT_FALSE(armed) << "the 429 was not asked for";
        ASSERT_EQ(next_command_calls(), before + 1);
        const double refused_at = t();
        const std::size_t heartbeats_then = heartbeats();
        while (next_command_calls() == before + 1 && t() - refused_at < 90.0) {
            step();
        }
        EXPECT_DOUBLE_EQ(t() - refused_at, c.gap);
        if (c.gap >= 60.0) {
            EXPECT_GE(heartbeats(), heartbeats_then + 4) << "heartbeats go on during the pause";
        }
    }
    EXPECT_TRUE(service->stop());
}

TEST_F(PollLoopTest, BotJobsRunAtOnceThenOnTheirOwnIntervals) {
    // The bot's fields are set before start(), while no poll thread exists that could be reading
    // them.
    probe(service)._bot.running = true;
    probe(service)._bot.symbol = "BTCUSDT";
    start();
    struct Due {
        double at;                          // elapsed time of the pass
        double price_ping, loop_log, tick;  // last run of each job, as elapsed time
    };
    // The rows follow from intervals of 10, 60 and 300 seconds, all counted from the run at t=0.
    // At t=298 the last price ping was at 290, the last loop log at 240, and the tick has not yet
    // run again.
    const Due checks[] = {{0, 0, 0, 0},    {8, 0, 0, 0},       {10, 10, 0, 0},      {58, 50, 0, 0},
                          {60, 60, 60, 0}, {298, 290, 240, 0}, {300, 300, 300, 300}};
    for (const Due& d : checks) {
        // Passes fall on even seconds only, so each at value must be even and the rows must be in
        // rising order, or the loop would end on a different time.
        while (t() < d.at) {
            step();
        }
        SCOPED_TRACE("t=" + std::to_string(t()));
        // The stored times are clock readings, which begin at START: a ping at t=50 is stored as
        // 1050.
        EXPECT_EQ(probe(service)._bot.last_price_log_ts, START + d.price_ping);
        EXPECT_EQ(probe(service)._bot.last_loop_log_ts, START + d.loop_log);
        EXPECT_EQ(probe(service)._bot.last_tick_ts, START + d.tick);
    }
    EXPECT_TRUE(service->stop());
}

struct PickUpCase {
    const char* name;
    bool fail_consumed_ack;
    std::vector<std::pair<std::string, Json>> acks;  // (status, error_message)
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const PickUpCase& c, std::ostream* os) {
    *os << c.name;
}

class PickUpTest : public PollLoopTest, public ::testing::WithParamInterface<PickUpCase> {};

TEST_P(PickUpTest, AcknowledgesAndAnnouncesBeforeProcessing) {
    const PickUpCase& c = GetParam();
    pair();
    if (c.fail_consumed_ack) {
        // The flag is shared with the rule because the rule stays in the proxy after this block
        // ends.
        auto failed_once = std::make_shared<std::atomic<bool>>(false);
        proxy->set_rule([failed_once](const std::string& path,
                                      const std::string& body) -> std::optional<BackendFaultProxy::Canned> {
            // exchange(true) returns the old value, so the first matching call is refused and
            // later ones pass. It stands last in the condition so that calls to other paths or
            // with another status do not use up the single failure.
            if (path == "/api/runner/ack" && body.find("\"consumed\"") != std::string::npos &&
                !failed_once->exchange(true)) {
                return BackendFaultProxy::Canned{};
            }
            return std::nullopt;
        });
    }
    // Queued before start(), so the first pass picks it up and all its events are there when
    // start() returns.
    const std::string id = stack->dev().queue_text(device_id, "/runner ping");
    testing::ScopedCapture capture;
    start();

    std::vector<std::string> types;
    Json consumed_payload;
    for (const auto& e : stack->dev().events(device_id)) {
        if (e["command_id"] == id) {
            types.push_back(e["type"]);
            if (e["type"] == "COMMAND_CONSUMED") {
                consumed_payload = e["payload"];
            }
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"COMMAND_CONSUMED", "COMMAND_RECEIVED", "COMMAND_EXECUTED"}));
    EXPECT_EQ(consumed_payload.dump(),
              Json({{"device_id", device_id}, {"debug", "Command picked up from pending queue"}}).dump());

    std::vector<std::pair<std::string, Json>> acks;
    for (const auto& a : stack->dev().acks(device_id)) {
        if (a["command_id"] == id) {
            acks.emplace_back(a["status"].get<std::string>(), a["error_message"]);
        }
    }
    // The first entry is written at pick-up and the second after processing. When the pick-up
    // acknowledgement is refused, the backend never records it and gets "failed" in its place, yet
    // the command is still processed and ends as "consumed".
    EXPECT_EQ(acks, c.acks);
    EXPECT_EQ(
        capture->contains("[POLL] Failed to mark command as consumed, marking as failed: command_id=" + id),
        c.fail_consumed_ack);
    EXPECT_EQ(capture->contains("[CMD_ACK] command consumed id=" + id), !c.fail_consumed_ack);
    EXPECT_TRUE(capture->contains("[POLL] Processing command: command_id=" + id));
    EXPECT_TRUE(capture->contains("[RUNNER] END cmd_id=" + id + " success=True"));
    // The manual clock has not moved since the pass, so an exact comparison holds.
    EXPECT_EQ(service->get_last_command_time(), clock->wall_seconds());
    EXPECT_FALSE(service->get_last_error().has_value());
    EXPECT_TRUE(service->stop());
}

INSTANTIATE_TEST_SUITE_P(
    Acknowledgement, PickUpTest,
    ::testing::Values(
        PickUpCase{"consumed_at_pick_up", false, {{"consumed", nullptr}, {"consumed", nullptr}}},
        PickUpCase{"consumed_refused",
                   true,
                   {{"failed", "Failed to update status to consumed"}, {"consumed", nullptr}}}),
    [](const ::testing::TestParamInfo<PickUpCase>& p) { return std::string(p.param.name); });

TEST_F(PollLoopTest, StopDuringHangingCallReturnsAfterFiveSecondsAndRestartWaitsForTheOldLoop) {
    pair();
    proxy->hold("/api/runner/next-command");
    testing::ScopedCapture capture;
    // Calls the service directly: the fixture's start() waits for the first pass to end, and this
    // pass is stuck in the held call.
    ASSERT_TRUE(service->start());
    ASSERT_TRUE(proxy->wait_for_held_call());
    EXPECT_TRUE(service->is_running());

    const double before = t();
    // stop() waits on the fake clock, which this thread has to move, so it runs on a thread of its
    // own.
    auto stopped = std::async(std::launch::async, [&] { return service->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The running flag drops as soon as stop() begins, not when its wait is over.
    EXPECT_FALSE(service->is_running());
    clock->advance(4.9);
    // 4.9 of the 5.0 seconds have passed on the fake clock; the 50 milliseconds here are real time
    // in which a stop() that gave up early would show.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(0.1);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_DOUBLE_EQ(t() - before, 5.0);
    EXPECT_EQ(count_matching(*capture, "Runner service fermato"), 1u);  // from stop(); the loop still runs
    EXPECT_FALSE(probe(service)._poll_thread_ended());
    // The service already counts as stopped, so a second call reports that there was nothing to
    // do, even though the old thread is still alive.
    EXPECT_FALSE(service->stop());

    // A start now must not run a second loop beside the one still finishing its pass.
    auto restarted = std::async(std::launch::async, [&] { return service->start(); });
    EXPECT_EQ(restarted.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(count_matching(*capture, "[CMD_POLL] started"), 1u);
    // Has to come before release(), or the new loop's first next-command call could be held as
    // well.
    proxy->hold("/api/runner/none");  // later next-command calls pass
    proxy->release();
    ASSERT_EQ(restarted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(restarted.get());
    // start() returns before the new thread has logged its start-up lines, so the second one is
    // waited for.
    ASSERT_TRUE(eventually([&] { return count_matching(*capture, "[CMD_POLL] started") == 2; }));

    // The old loop ended (its own "fermato" line) before the new start-up sequence began.
    std::vector<std::string> order;
    for (const auto& line : capture->lines()) {
        if (line.message == "Runner service fermato" || line.message == "[CMD_POLL] started") {
            order.push_back(line.message);
        }
    }
    // The first stop line comes from stop() giving up its wait, the second from the old loop
    // itself. Both must come before the second start.
    EXPECT_EQ(order, (std::vector<std::string>{"[CMD_POLL] started", "Runner service fermato",
                                               "Runner service fermato", "[CMD_POLL] started"}));
    EXPECT_TRUE(service->is_running());
    EXPECT_FALSE(service->start());
    EXPECT_TRUE(capture->contains("Runner service già in esecuzione"));
    EXPECT_TRUE(service->stop());
    ASSERT_TRUE(eventually([&] { return probe(service)._poll_thread_ended(); }));
    // The store client is dropped by the time the poll thread has ended.
    EXPECT_EQ(probe(service)._current_client(), nullptr);
}

TEST_F(PollLoopTest, FailedPassIsReportedThenPausesFiveSecondsAndTheLoopGoesOn) {
    pair();
    testing::ScopedCapture capture;
    start();
    clock->fail_next_reading();
    const int before = clock->waits();
    clock->advance(2.0);
    ASSERT_TRUE(
        eventually([&] { return capture->contains("Errore nel loop di polling: clock unavailable"); }));
    EXPECT_EQ(service->get_last_error(), "Errore polling: clock unavailable");
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(4.9);
    // Still in the pause, with a tenth of a second of it left, and no pass ended meanwhile.
    EXPECT_EQ(clock->sleepers(), 1);
    EXPECT_NEAR(clock->sleep_left(), 0.1, 1e-9);
    EXPECT_EQ(clock->waits(), before);
    clock->advance(0.1);
    ASSERT_TRUE(eventually([&] { return clock->waits() > before; }));

    // The next passes run as before: a command queued now is processed.
    const std::string id = stack->dev().queue_text(device_id, "/runner ping");
    step();
    EXPECT_TRUE(capture->contains("[RUNNER] END cmd_id=" + id + " success=True"));
    EXPECT_FALSE(service->get_last_error().has_value());
    EXPECT_TRUE(service->stop());
}

TEST_F(PollLoopTest, FailedStartUpClearsTheRunningFlagSoStartCanRetry) {
    testing::ScopedCapture capture;
    clock->fail_next_reading();  // the start-up sequence's timer start
    // Still true, because the clock fails later, on the poll thread, and start() does not wait for
    // that.
    ASSERT_TRUE(service->start());
    ASSERT_TRUE(eventually([&] { return probe(service)._poll_thread_ended(); }));
    EXPECT_TRUE(capture->contains("[POLL_LOOP] Avvio del servizio fallito: clock unavailable"));
    EXPECT_FALSE(capture->contains("[CMD_POLL] started"));
    EXPECT_FALSE(service->is_running());
    EXPECT_FALSE(service->stop());

    // Only one reading was set to fail, so the same service object can start normally now.
    start();
    EXPECT_TRUE(service->is_running());
    EXPECT_TRUE(capture->contains("[CMD_POLL] started"));
    EXPECT_TRUE(service->stop());
}

TEST_F(PollLoopTest, StatusReportsConfigurationAndTokenLookup) {
    pair();
    {
        // The service is never started in this test, so the device id is filled in by hand, under
        // the mutex that guards the field.
        std::lock_guard lock(probe(service)._fields_mutex);
        probe(service)._device_id = device_id;
    }
    common::settings().set("BYBIT_API_KEY", "k");
    // A secret of blanks only counts as not set: its entry is false, and so is
    // exchange_configured, although the key is there.
    common::settings().set("BYBIT_API_SECRET", " ");
    const Json up = service->get_status();
    const Json expected_up = {{"running", false},
                              {"device_id", device_id},
                              {"last_heartbeat", nullptr},
                              {"last_error", nullptr},
                              {"last_command_time", nullptr},
                              {"config",
                               {{"supabase_url", true},
                                {"supabase_anon_key", true},
                                {"runner_token", true},
                                {"bybit_api_key", true},
                                {"bybit_api_secret", false}}},
                              {"exchange_configured", false}};
    EXPECT_EQ(up.dump(), expected_up.dump());

    testing::ScopedCapture capture;
    // The token is looked up in the store on each status call, so it turns false once the store is
    // down. The supabase_url entry only says that an address is configured and stays true.
    stack->store().stop();
    const Json down = service->get_status();
    EXPECT_EQ(down["config"]["runner_token"], false);
    EXPECT_EQ(down["config"]["supabase_url"], true);
    EXPECT_TRUE(capture->contains("[RUNNER] Failed to resolve runner token from runner_tokens"));
    // The settings belong to the whole process, so the test key is blanked for the tests that
    // follow.
    common::settings().set("BYBIT_API_KEY", "");
    common::settings().set("BYBIT_API_SECRET", "");
}

// The zerva-runner-service program next to this test program's build folder.
std::filesystem::path service_program() {
    // The link gives this program's full path (Linux only). The first parent_path() drops the file
    // name and the second its folder: build/tests/prog leads to
    // build/src/runner/zerva-runner-service.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "runner" /
           "zerva-runner-service";
}

// Reads the child's output until `needle` shows up, the stream ends or the real-time limit passes.
bool read_until(int fd, std::string& out, const std::string& needle, std::chrono::milliseconds limit) {
    // One deadline covers the whole call; each poll below gets only the time left, so a slow
    // trickle of output cannot stretch the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    // The search covers all the text gathered so far, so a needle split over two reads is found,
    // and one already read by an earlier call succeeds at once. An empty needle means reading to
    // the end of the stream.
    while (needle.empty() || out.find(needle) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            // The end of the stream is success only when the end was what the caller waited for.
            return needle.empty();
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// The zerva-runner-service program run as a child with its standard error on a pipe.
class StandaloneProgramTest : public PollLoopTest {
  protected:
    void TearDown() override {
        // Still set only if the test ended before the child was waited for; killing and reaping it
        // keeps it from outliving the test.
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_fd >= 0) {
            ::close(_fd);
        }
        // Comes last, so the backend is taken down only after the child that talks to it is gone.
        PollLoopTest::TearDown();
    }

    void spawn() {
        const auto program = service_program();
        ASSERT_TRUE(std::filesystem::exists(program)) << program;
        const std::string appdata = "APPDATA=" + (dir / "appdata").string();
        const std::string home = "HOME=" + (dir / "home").string();
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        // The child gets these two variables and nothing else, so settings in the test's own
        // environment cannot reach it.
        char* const envp[] = {const_cast<char*>(appdata.c_str()), const_cast<char*>(home.c_str()), nullptr};
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Puts the pipe's write end in place of standard error, where read_until() looks for the
        // log lines.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int spawned = posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // With this process's copy of the write end closed, only the child holds one, so the
        // stream ends when the child does. The descriptor is stored before the assertion below so
        // that TearDown() closes it even if the spawn failed.
        _fd = fds[0];
        ASSERT_EQ(spawned, 0);
        // Waiting for this line means a signal sent afterwards meets a running poll loop.
        ASSERT_TRUE(read_until(_fd, out, "[CMD_POLL] started", std::chrono::seconds(10))) << out;
    }

    // Sends `signal` and waits for the child's end; the real seconds from signal to end.
    double interrupt_and_wait(int signal) {
        const auto sent = std::chrono::steady_clock::now();
        ::kill(_pid, signal);
        // Drains the pipe before waiting for the child, which could otherwise block on a full pipe
        // and never exit.
        read_until(_fd, out, "", std::chrono::seconds(20));  // to the end of its output
        EXPECT_EQ(::waitpid(_pid, &status, 0), _pid);
        // Once reaped, the process id may be given to another process, so TearDown() must not
        // signal it.
        _pid = -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    }

    void expect_clean_exit() {
        // False if the signal itself killed the child, that is, if the program did not handle it.
        // Call interrupt_and_wait() first, since it fills in status.
        EXPECT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        const auto interrupted = out.find("[INFO] Interruzione ricevuta, fermando servizio...");
        EXPECT_NE(interrupted, std::string::npos) << out;
        // The search starts at the interrupt line, so a stop message logged before it does not
        // count.
        EXPECT_NE(out.find("[INFO] Runner service fermato", interrupted), std::string::npos) << out;
        // Sanitizer builds report on standard error.
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    std::string out;
    int status = 0;

  private:
    pid_t _pid = -1;
    int _fd = -1;
};

struct SignalCase {
    const char* name;
    int signal;
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class StandaloneSignalTest : public StandaloneProgramTest,
                             public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StandaloneSignalTest, InterruptStopsTheServiceAndExitsCleanly) {
    pair();
    spawn();
    const double seconds = interrupt_and_wait(GetParam().signal);
    expect_clean_exit();
    EXPECT_NE(out.find("] RunnerService avviato. In esecuzione..."), std::string::npos) << out;
    // The standalone line form carries no logger name.
    EXPECT_EQ(out.find("runner_service:"), std::string::npos) << out;
    // Idle, the poll thread leaves its wait at once; a generous bound against a loaded machine.
    EXPECT_LT(seconds, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StandaloneSignalTest,
                         ::testing::Values(SignalCase{"sigint", SIGINT}, SignalCase{"sigterm", SIGTERM},
                                           SignalCase{"sighup", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(StandaloneProgramTest, SigtermDuringAHeldBackendCallEndsAfterStopsWaitOnly) {
    pair();
    // Set before the child is spawned, so its very first request for a command is held.
    proxy->hold("/api/runner/next-command");
    spawn();
    ASSERT_TRUE(proxy->wait_for_held_call(std::chrono::seconds(10))) << out;
    const double seconds = interrupt_and_wait(SIGTERM);
    expect_clean_exit();
    // stop() gives the held pass 5.0 s; then the process ends around the still-blocked thread
    // instead of waiting again while destroying the service.
    EXPECT_LT(seconds, 7.0) << out;
}

}  // namespace
}  // namespace zerva::runner
