// The link's event writer: the order the backend sees, failures that change nothing, the queue's
// bound, the drain at the end, and the fetched command's token serving its events and
// acknowledgements.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "runner/backend/backend_link.h"
#include "runner/backend/data_store.h"
#include "support/capture_sink.h"
#include "support/eventually.h"
#include "unit/runner/backend/backend_link_fixture.h"

namespace zerva::runner {
namespace {

using backend_test::closed_port_url;
using backend_test::DEVICE;
using testing::BackendFaultProxy;

class EventWriterTest : public backend_test::BackendLinkTest {
  protected:
    // The types of the device's events as the backend holds them, in its order.
    std::vector<std::string> event_types() {
        std::vector<std::string> out;
        for (const auto& e : stack->dev().events(DEVICE)) {
            out.push_back(e["type"].get<std::string>());
        }
        return out;
    }
    // The runner calls the backend received (through the proxy), in arrival order.
    std::vector<std::string> backend_paths() { return proxy->paths(); }
    static std::vector<std::string> numbered(const std::string& prefix, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(prefix + std::to_string(i));
        }
        return out;
    }
};

// A posted event returns while the backend still holds the first one; the acknowledgement after
// them reaches the backend only once every event before it has, and the events keep their order.
TEST_F(EventWriterTest, EventsReachTheBackendInOrderBeforeTheAcknowledgement) {
    pair();
    const std::string id = stack->dev().queue_text(DEVICE, "/trade status");
    ASSERT_TRUE(link->get_pending_command().has_value());
    proxy->hold("/api/runner/event");
    link->post_event("E0", id);
    ASSERT_TRUE(proxy->wait_for_held_call());
    link->post_event("E1", id);
    link->post_event("E2", id, Json{{"n", 2}});
    std::atomic<bool> acked{false};
    std::thread ack([&] { acked = link->mark_command_consumed(id); });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(20));  // the acknowledgement's turn, were it not held back
    const auto seen_while_held = backend_paths();
    proxy->release();
    ack.join();

    EXPECT_TRUE(acked);
    EXPECT_EQ(std::count(seen_while_held.begin(), seen_while_held.end(), "/api/runner/ack"), 0);
    const std::vector<std::string> expected{"/api/runner/next-command", "/api/runner/event",
                                            "/api/runner/event", "/api/runner/event", "/api/runner/ack"};
    EXPECT_EQ(backend_paths(), expected);
    EXPECT_EQ(event_types(), (std::vector<std::string>{"E0", "E1", "E2"}));
    // An awaited event after them gives its id, and is the last the backend holds.
    const Json last = link->write_event("E3", id);
    ASSERT_FALSE(last.is_null());
    EXPECT_EQ(stack->dev().events(DEVICE).back()["event_id"], last);
}

// A posted event the backend refuses is logged and sets the last error as a written one does;
// the events after it and the acknowledgement go out as if nothing had happened.
TEST_F(EventWriterTest, AFailedPostedEventChangesNothingElse) {
    pair();
    const std::string id = stack->dev().queue_text(DEVICE, "/trade status");
    ASSERT_TRUE(link->get_pending_command().has_value());
    proxy->set_rule([](const std::string& path, const std::string& body) {
        if (path == "/api/runner/event" && body.find("\"BAD\"") != std::string::npos) {
            return std::optional<BackendFaultProxy::Canned>(BackendFaultProxy::Canned{});
        }
        return std::optional<BackendFaultProxy::Canned>();
    });
    testing::ScopedCapture capture;
    link->post_event("E0", id);
    link->post_event("BAD", id);
    link->post_event("E1", id);
    EXPECT_TRUE(link->mark_command_consumed(id));

    EXPECT_EQ(event_types(), (std::vector<std::string>{"E0", "E1"}));
    EXPECT_TRUE(capture->contains("[EVENT] _write_event HTTPError URL=" + proxy->base_url() +
                                  "/api/runner/event status=500 type=BAD command_id=" + id +
                                  " body={\"detail\":\"injected\"}"));
    ASSERT_FALSE(last_errors.empty());
    EXPECT_EQ(last_errors.front(), "Errore invio evento: HTTP 500");
    EXPECT_EQ(stack->dev().acks(DEVICE).size(), 1u);
}

// While the backend holds the event being sent, the queue takes MAX_QUEUED_EVENTS more and the
// next caller waits; once the backend answers, every event arrives, none dropped, in order.
TEST_F(EventWriterTest, AFullQueueMakesTheCallerWaitAndDropsNothing) {
    pair();
    const int total = static_cast<int>(BackendLink::MAX_QUEUED_EVENTS) + 2;
    proxy->hold("/api/runner/event");
    std::atomic<int> returned{0};
    std::thread poster([&] {
        for (const auto& type : numbered("Q", total)) {
            link->post_event(type);
            ++returned;
        }
    });
    ASSERT_TRUE(proxy->wait_for_held_call());
    const int queued = total - 1;  // one in flight, the queue full
    ASSERT_TRUE(testing::eventually([&] { return returned.load() >= queued; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(returned.load(), queued);
    proxy->release();
    poster.join();
    link->flush_events();
    EXPECT_EQ(event_types(), numbered("Q", total));
}

// Stopping the link sends what its writer still holds before it ends.
TEST_F(EventWriterTest, StoppingTheLinkSendsWhatItHolds) {
    pair();
    proxy->hold("/api/runner/event");
    for (const auto& type : numbered("S", 5)) {
        link->post_event(type);
    }
    ASSERT_TRUE(proxy->wait_for_held_call());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the stop under way first
        proxy->release();
    });
    link.reset();
    releaser.join();
    EXPECT_EQ(event_types(), numbered("S", 5));
}

// The fetched command's events and acknowledgements use the token it was fetched with: with the
// store gone after the fetch they still go out; outside the command scope they need the store.
TEST_F(EventWriterTest, AFetchedCommandsCallsUseTheTokenItWasFetchedWith) {
    pair();
    const std::string id = stack->dev().queue_text(DEVICE, "/trade status");
    ASSERT_TRUE(link->get_pending_command().has_value());
    const auto gone = std::make_shared<SimpleSupabaseClient>(closed_port_url(), stack->options().anon_key);
    {
        const BackendLink::CommandScope scope(*link);
        link->replace_client(gone);
        link->post_event("E0", id);
        EXPECT_FALSE(link->write_event("E1", id).is_null());
        EXPECT_TRUE(link->mark_command_consumed(id));
        EXPECT_TRUE(link->mark_command_failed(id, std::string("x")));
    }
    EXPECT_EQ(event_types(), (std::vector<std::string>{"E0", "E1"}));
    EXPECT_EQ(stack->dev().acks(DEVICE).size(), 2u);
    // After the command: a lookup each, which the unreachable store fails.
    EXPECT_TRUE(link->write_event("E2").is_null());
    EXPECT_FALSE(link->mark_command_consumed(id));
    EXPECT_EQ(link->get_pending_command(), std::nullopt);
    EXPECT_EQ(stack->dev().acks(DEVICE).size(), 2u);
}

}  // namespace
}  // namespace zerva::runner
