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
#include <vector>

#include "common/json.h"
#include "platform/files.h"
#include "unit/runner/backend/backend_link_fixture.h"

namespace zerva::runner {
namespace {

using backend_test::BackendLinkTest;
using backend_test::closed_port_url;
using backend_test::DEVICE;
using backend_test::RUNNER;
using testing::BackendFaultProxy;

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
