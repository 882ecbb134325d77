// The backend link on its own: built over a context of the test's making (a fake clock, a folder,
// a device id and a last error held here), talking to the sandbox store and backend through a
// fault proxy, with no service around it.

#include "runner/backend/backend_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/settings.h"
#include "platform/files.h"
#include "support/backend_fault_proxy.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/loopback_server.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

using testing::BackendFaultProxy;

constexpr const char* DEVICE = "pc-link-test";
constexpr const char* RUNNER = "runner-link-test";

std::string closed_port_url() {
    testing::LoopbackServer gone;
    gone.start();
    std::string url = gone.url();
    gone.stop();
    return url;
}

class BackendLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = common::settings();
        for (const char* key : {"RUNNER_PAIRING_CODE", "DEVICE_ID", "RUNNER_BACKEND_URL"}) {
            s.erase(key);
        }
        testing::SandboxStackOptions options;
        options.exchange = false;
        stack = std::make_unique<testing::SandboxStack>(options);
        stack->apply_settings();
        proxy = std::make_unique<BackendFaultProxy>("127.0.0.1", stack->backend().port());
        link = std::make_unique<BackendLink>(context());
        link->set_backend_url(proxy->base_url());
    }
    void TearDown() override {
        link.reset();
        proxy.reset();
        stack.reset();
    }

    // A context as the service wires one, its answers and effects held here.
    BackendLinkContext context() {
        return BackendLinkContext{
            .clock = clock,
            .device_id_now = [this] { return device_id; },
            .derive_device_id =
                [this] {
                    ++derived;
                    device_id = DEVICE;
                    return device_id;
                },
            .runner_id = [] { return std::string(RUNNER); },
            .config_dir = [this] { return dir.path() / "config"; },
            .program_dir =
                [this] {
                    if (!program_dir) {
                        throw std::runtime_error("no program folder");
                    }
                    return *program_dir;
                },
            .set_last_error =
                [this](std::optional<std::string> error) { last_errors.push_back(std::move(error)); },
        };
    }
    void pair() { stack->dev().register_and_pair(DEVICE, RUNNER); }
    void fail_every_call(int status) {
        proxy->set_rule([status](const std::string&, const std::string&) {
            return std::optional<BackendFaultProxy::Canned>(BackendFaultProxy::Canned{status});
        });
    }

    testing::SettingsSnapshot settings;
    testing::TempDir dir;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::unique_ptr<testing::SandboxStack> stack;
    std::unique_ptr<BackendFaultProxy> proxy;
    std::unique_ptr<BackendLink> link;
    std::string device_id = DEVICE;
    int derived = 0;
    std::optional<std::filesystem::path> program_dir;
    std::vector<std::optional<std::string>> last_errors;
};

// Each call's failures, by reply status and by an unreachable backend, reach the service's last
// error under the call's own name; registration and the heartbeat leave it alone.
TEST_F(BackendLinkTest, EachCallsFailuresReachTheLastErrorUnderItsName) {
    struct Case {
        const char* name;
        std::function<bool(BackendLink&, const std::string& base)> call;  // true: the call succeeded
        std::optional<std::string> last_error;                            // the prefix; none left
    };
    const std::vector<Case> cases{
        {"next command",
         [](BackendLink& l, const std::string&) { return l.get_pending_command().has_value(); },
         "Errore next-command: "},
        {"consumed", [](BackendLink& l, const std::string&) { return l.mark_command_consumed("c1"); },
         "Errore ACK consumed: "},
        {"failed",
         [](BackendLink& l, const std::string&) { return l.mark_command_failed("c1", std::string("x")); },
         "Errore ACK failed: "},
        {"event", [](BackendLink& l, const std::string&) { return !l.write_event("BOT_TICK").is_null(); },
         "Errore invio evento: "},
        {"registration", [](BackendLink& l, const std::string&) { return l.refresh_runner_token(); },
         std::nullopt},
        {"heartbeat",
         [](BackendLink& l, const std::string& base) { return l.send_heartbeat(base, RUNNER, DEVICE); },
         std::nullopt},
    };
    pair();
    const std::string closed = closed_port_url();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // By status.
        fail_every_call(500);
        last_errors.clear();
        EXPECT_FALSE(c.call(*link, proxy->base_url()));
        if (c.last_error) {
            ASSERT_EQ(last_errors.size(), 1u);
            EXPECT_EQ(last_errors[0], *c.last_error + "HTTP 500");
        } else {
            EXPECT_TRUE(last_errors.empty());
        }
        // Unreachable.
        link->set_backend_url(closed);
        last_errors.clear();
        EXPECT_FALSE(c.call(*link, closed));
        if (c.last_error) {
            ASSERT_EQ(last_errors.size(), 1u);
            ASSERT_TRUE(last_errors[0].has_value());
            EXPECT_EQ(last_errors[0]->rfind(*c.last_error, 0), 0u) << *last_errors[0];
            EXPECT_EQ(last_errors[0]->find("HTTP"), std::string::npos) << *last_errors[0];
        } else {
            EXPECT_TRUE(last_errors.empty());
        }
        link->set_backend_url(proxy->base_url());
    }
}

// An empty device id is derived through the context once, and the derived id is what the backend
// is told.
TEST_F(BackendLinkTest, AnEmptyDeviceIdIsDerivedThroughTheContext) {
    pair();
    device_id.clear();
    const std::string id = stack->dev().queue_text(DEVICE, "/trade status");
    const auto command = link->get_pending_command();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->at("id"), id);
    EXPECT_EQ(derived, 1);
    EXPECT_FALSE(link->write_event("BOT_TICK").is_null());
    EXPECT_EQ(derived, 1);
    const Json events = stack->dev().events(DEVICE);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "BOT_TICK");
}

// The pairing code registration hands out lands in the context's configuration folder; a state
// file under the context's program folder gives its code first, and a program folder that cannot
// be found leaves the state file out.
TEST_F(BackendLinkTest, PairingCodeFilesFollowTheContextsFolders) {
    const auto code = link->force_refresh_pairing_code();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(platform::read_file(dir.path() / "config" / "pairing_code.txt"), *code);
    EXPECT_TRUE(link->runner_state_path().empty());

    program_dir = dir.path() / "program";
    const auto state = dir.path() / "program" / "memory" / "queue" / "runner_state.json";
    EXPECT_EQ(link->runner_state_path(), state);
    std::filesystem::create_directories(state.parent_path());
    platform::write_file_atomic(state, R"({"pairing_code": "424242"})");
    std::filesystem::remove(dir.path() / "config" / "pairing_code.txt");
    // A fresh link: the one above keeps the code it was handed in memory.
    BackendLink fresh(context());
    fresh.set_backend_url(proxy->base_url());
    EXPECT_EQ(fresh.get_pairing_code(), "424242");

    program_dir.reset();
    BackendLink without_program(context());
    without_program.set_backend_url(proxy->base_url());
    const auto registered = without_program.get_pairing_code();
    ASSERT_TRUE(registered.has_value());
    EXPECT_NE(*registered, "424242");
}

// A 429 with Retry-After holds the next request back on the context's clock, for at most a minute.
TEST_F(BackendLinkTest, RetryAfterHoldsTheNextCommandOnTheContextsClock) {
    struct Case {
        const char* retry_after;
        double held;
    };
    pair();
    for (const Case c : {Case{"7", 7.0}, Case{"3600", 60.0}}) {
        SCOPED_TRACE(c.retry_after);
        proxy->set_rule([&c](const std::string& path, const std::string&) {
            if (path != "/api/runner/next-command") {
                return std::optional<BackendFaultProxy::Canned>();
            }
            return std::optional<BackendFaultProxy::Canned>(BackendFaultProxy::Canned{
                429, R"({"detail":"slow down"})", {{"Retry-After", c.retry_after}}});
        });
        const double start = clock->monotonic_now();
        EXPECT_TRUE(link->next_command_due(start));
        EXPECT_EQ(link->get_pending_command(), std::nullopt);
        EXPECT_FALSE(link->next_command_due(start));
        EXPECT_FALSE(link->next_command_due(start + c.held - 0.5));
        EXPECT_TRUE(link->next_command_due(start + c.held));
        clock->advance(c.held);
    }
}

}  // namespace
}  // namespace zerva::runner
