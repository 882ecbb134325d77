// A command the backend delivers again: answered with the outcome it had, never run twice, also
// after a restart. Against the sandbox backend (behind the fault proxy, whose acknowledgements
// answer 500 so the backend would deliver again) and the exchange simulator.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings.h"
#include "runner/dispatch/recent_commands.h"
#include "runner/runner_service.h"
#include "support/backend_fault_proxy.h"
#include "support/capture_sink.h"
#include "support/command_records.h"
#include "support/eventually.h"
#include "support/pass_clock.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/sim_records.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

namespace fs = std::filesystem;
using testing::BackendFaultProxy;
using testing::eventually;

// What the proxy does to the runner's calls: every acknowledgement answers 500, and after the
// backend's own first delivery the same command is delivered `replays` more times.
struct Redelivery {
    std::mutex mutex;
    Json command;
    int replays = 0;
    int next_command_calls = 0;
    bool fail_acks = true;
    std::vector<Json> acks;  // bodies, in order

    int calls() {
        std::lock_guard lock(mutex);
        return next_command_calls;
    }
    std::vector<Json> ack_bodies() {
        std::lock_guard lock(mutex);
        return acks;
    }
};

class RedeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* key : {"DEMO_MODE", "DEVICE_ID", "RUNNER_PAIRING_CODE",
                                "BYBIT_ORDER_PRICE_MAX_MARK_DEV", "BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX"}) {
            common::settings().erase(key);
        }
        stack = std::make_unique<testing::SandboxStack>();
        stack->apply_settings();
        proxy = std::make_unique<BackendFaultProxy>("127.0.0.1", stack->backend().port());
        device_id =
            "dev-redelivery-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(config_dir());
        std::ofstream(config_dir() / ".env") << "RUNNER_BACKEND_URL=" << proxy->base_url() << "\n"
                                             << "DEVICE_ID=" << device_id << "\n";
        stack->dev().register_and_pair(device_id);
        testing::set_linear_book(stack->exchange(), "ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        proxy->set_rule([s = script](const std::string& path,
                                     const std::string& body) -> std::optional<BackendFaultProxy::Canned> {
            std::lock_guard lock(s->mutex);
            if (path == "/api/runner/ack") {
                s->acks.push_back(Json::parse(body));
                return s->fail_acks ? std::optional(BackendFaultProxy::Canned{}) : std::nullopt;
            }
            if (path == "/api/runner/next-command" && ++s->next_command_calls > 1 && s->replays > 0) {
                --s->replays;
                return BackendFaultProxy::Canned{200, s->command.dump()};
            }
            return std::nullopt;
        });
    }
    void TearDown() override {
        service.reset();
        proxy.reset();
        stack.reset();
    }

    fs::path config_dir() const { return tmp.path() / "appdata" / "ZervaRunner"; }
    void make_service() {
        service = std::make_unique<RunnerService>(
            RunnerServiceOptions{std::make_shared<testing::PassClock>(true), tmp.path() / "appdata",
                                 tmp.path() / "home", tmp.path() / "prog"});
    }
    // Queues the text and sets the proxy to deliver it `replays` more times after the first.
    std::string queue(const std::string& text, int replays) {
        std::string id = stack->dev().queue_text(device_id, text);
        std::lock_guard lock(script->mutex);
        script->command = Json{{"id", id}, {"text", text}};
        script->replays = replays;
        return id;
    }
    // Runs the service until `deliveries` more next-command calls have been answered and the pass
    // after them has begun, so the last delivery has been fully handled.
    void run_for(int calls) {
        const int until = script->calls() + calls + 1;
        make_service();
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(eventually([&] { return script->calls() >= until; })) << "the poll loop stalled";
        EXPECT_TRUE(service->stop());
        service.reset();
    }
    std::size_t orders() { return testing::sim_requests_to(stack->exchange(), "/v5/order/create").size(); }
    std::size_t events_of(const std::string& id, const std::string& type) {
        std::size_t n = 0;
        for (const auto& t : testing::command_event_types(stack->dev(), device_id, id)) {
            n += t == type ? 1 : 0;
        }
        return n;
    }
    static Json consumed(const std::string& id) { return Json{{"command_id", id}, {"status", "consumed"}}; }
    static Json failed(const std::string& id, const std::string& message) {
        return Json{{"command_id", id}, {"status", "failed"}, {"error_message", message}};
    }

    testing::SettingsSnapshot settings_guard;
    testing::TempDir tmp;
    std::shared_ptr<Redelivery> script = std::make_shared<Redelivery>();
    std::unique_ptr<testing::SandboxStack> stack;
    std::unique_ptr<BackendFaultProxy> proxy;
    std::unique_ptr<RunnerService> service;
    std::string device_id;
};

TEST_F(RedeliveryTest, AnOrderDeliveredThreeTimesIsSentOnceAlsoAcrossARestart) {
    testing::ScopedCapture capture;
    const std::string id = queue("/trade open long ETHUSDT 0.05", 1);
    run_for(2);  // the first delivery and one redelivery
    {
        std::lock_guard lock(script->mutex);
        script->replays = 1;
    }
    run_for(1);  // a new service over the same folder: one more redelivery

    EXPECT_EQ(orders(), 1u);
    EXPECT_EQ(events_of(id, "COMMAND_RECEIVED"), 1u);
    EXPECT_EQ(events_of(id, "ORDER_RESULT"), 1u);
    EXPECT_EQ(events_of(id, "COMMAND_CONSUMED"), 1u);
    // The first delivery's three acknowledgements, then each redelivery answered as it ended.
    EXPECT_EQ(script->ack_bodies(),
              (std::vector<Json>{consumed(id), failed(id, "Failed to update status to consumed"),
                                 consumed(id), consumed(id), consumed(id)}));
    EXPECT_EQ(
        capture
            ->matching("[POLL] Comando gia' ricevuto, non rieseguito: command_id='" + id + "' success=True")
            .size(),
        2u);
}

TEST_F(RedeliveryTest, AFailedCommandDeliveredAgainGetsItsFailureAgainAndNoNewEvents) {
    const std::string id = queue("/trade open long", 2);
    run_for(3);
    EXPECT_EQ(events_of(id, "COMMAND_FAILED"), 1u);
    EXPECT_EQ(events_of(id, "COMMAND_RECEIVED"), 1u);
    const Json refused = failed(id, "Comando non riconosciuto");
    EXPECT_EQ(script->ack_bodies(),
              (std::vector<Json>{consumed(id), failed(id, "Failed to update status to consumed"), refused,
                                 refused, refused}));
}

// A stop in the middle of a command (the process killed while the order was out) leaves it
// remembered as running: the next delivery is not run, and its outcome is not claimed.
TEST_F(RedeliveryTest, ACommandInterruptedByAStopIsNotRunAgain) {
    const std::string id = queue("/trade open long ETHUSDT 0.05", 0);
    RecentCommands(config_dir() / RECENT_COMMANDS_FILE_NAME)
        .remember(CommandRecord{id, CommandRecord::State::running, {}});
    {
        std::lock_guard lock(script->mutex);
        script->fail_acks = false;
    }
    run_for(1);
    EXPECT_EQ(orders(), 0u);
    EXPECT_TRUE(testing::command_event_types(stack->dev(), device_id, id).empty());
    const auto acks = testing::command_acks(stack->dev(), device_id, id);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["status"], "failed");
    EXPECT_EQ(acks[0]["error_message"],
              "Esito sconosciuto: il runner si e' fermato durante il comando, che non viene rieseguito");
}

class RecentCommandsFile : public ::testing::Test {
  protected:
    fs::path file() const { return tmp.path() / "ZervaRunner" / RECENT_COMMANDS_FILE_NAME; }
    testing::TempDir tmp;
};

TEST_F(RecentCommandsFile, KeepsTheNewestWithinItsCapacityAcrossAReload) {
    {
        RecentCommands memory(file(), 4);
        for (int i = 0; i < 6; ++i) {
            memory.remember(CommandRecord{"c" + std::to_string(i), CommandRecord::State::succeeded, {}});
        }
        memory.remember(CommandRecord{"c3", CommandRecord::State::failed, std::string("no")});
        // Beyond the capacity the oldest are forgotten; a record changed is the newest.
        EXPECT_FALSE(memory.find("c1"));
        EXPECT_EQ(memory.find("c3")->state, CommandRecord::State::failed);
    }
    RecentCommands reloaded(file(), 4);
    for (const char* gone : {"c0", "c1"}) {
        EXPECT_FALSE(reloaded.find(gone)) << gone;
    }
    const auto c3 = reloaded.find("c3");
    ASSERT_TRUE(c3);
    EXPECT_EQ(c3->state, CommandRecord::State::failed);
    EXPECT_EQ(c3->error, "no");
    for (const char* kept : {"c2", "c4", "c5"}) {
        ASSERT_TRUE(reloaded.find(kept)) << kept;
        EXPECT_EQ(reloaded.find(kept)->state, CommandRecord::State::succeeded);
    }
    // A new record after the reload pushes out the oldest kept, c2.
    reloaded.remember(CommandRecord{"c6", CommandRecord::State::running, {}});
    EXPECT_FALSE(RecentCommands(file(), 4).find("c2"));
    EXPECT_EQ(RecentCommands(file(), 4).find("c6")->state, CommandRecord::State::running);
}

TEST_F(RecentCommandsFile, LongIdsAndErrorsStayBoundedAndAnUnreadableFileIsAWarning) {
    const std::string long_id(100000, 'x');
    {
        RecentCommands memory(file());
        memory.remember(CommandRecord{long_id, CommandRecord::State::failed, std::string(100000, 'e')});
    }
    EXPECT_LT(fs::file_size(file()), 2000u);
    RecentCommands reloaded(file());
    ASSERT_TRUE(reloaded.find(long_id));
    EXPECT_FALSE(reloaded.find(std::string(100000, 'y')));

    std::ofstream(file(), std::ios::trunc) << "{\"commands\": [";
    testing::ScopedCapture capture;
    RecentCommands broken(file());
    EXPECT_FALSE(broken.find(long_id));
    EXPECT_EQ(capture->matching("[CMD_MEMORY]").size(), 1u);
    broken.remember(CommandRecord{"next", CommandRecord::State::succeeded, {}});
    EXPECT_TRUE(RecentCommands(file()).find("next"));
}

}  // namespace
}  // namespace zerva::runner
