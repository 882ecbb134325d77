#include "bridge/bridge_http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/command_queue.h"
#include "bridge/env_file.h"
#include "bridge_fixture.h"
#include "raw_http.h"
#include "support/capture_sink.h"
#include "support/eventually.h"

namespace zerva::bridge {
namespace {

using testing::post_request;
using testing::raw_exchange;
using testing::RawConnection;
using namespace std::chrono_literals;

constexpr const char* ANSWER_OK = "{\"ok\": true}";
constexpr const char* ANSWER_INTERNAL = "{\"ok\": false, \"error\": \"internal\"}";

// The bridge with chosen connection limits, its console kept quiet.
class BridgeConnections : public ::testing::Test {
  protected:
    void start(ConnectionLimits limits) {
        settings.set("BRIDGE_ALLOWED_ORIGIN", testing::ALLOWED_ORIGIN);
        BridgeOptions o;
        o.app_data_base = tmp.path();
        o.console = [](const std::string&) {};
        o.limits = limits;
        server = std::make_unique<BridgeServer>(o);
        port = server->start(0);
    }
    void TearDown() override {
        if (server) {
            server->stop();
        }
    }
    std::size_t queued() {
        const auto text = platform::read_file(commands_file(tmp.path()));
        return text ? split_lines(*text).size() : 0;
    }
    bool open_count_is(std::size_t n) {
        return testing::eventually([&] { return server->open_connections() == n; }, 10s);
    }

    testing::SettingsGuard settings;
    testing::TempDir tmp;
    std::unique_ptr<BridgeServer> server;
    int port = 0;
};

// Sends `head` a byte at a time, every `every`, until it is all out, the peer closes or stop.
class Trickler {
  public:
    Trickler(int port, std::string head, std::chrono::milliseconds every)
        : _conn(port), _thread([this, head = std::move(head), every] {
              for (char c : head) {
                  if (_stop || !_conn.send(std::string(1, c))) {
                      break;
                  }
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~Trickler() {
        _stop = true;
        _thread.join();
    }
    RawConnection& connection() { return _conn; }

  private:
    RawConnection _conn;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

const std::string SLOW_HEAD =
    "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
    "2\r\n\r\n{}";

// Idle and trickling clients each hold only their own connection: a complete request is read and
// answered while they are all still open. (Deadlines far beyond the test, so none of them ends
// before the request; the exact figure is the benchmark's.)
TEST_F(BridgeConnections, StalledClientsDoNotDelayACompleteRequest) {
    start({.first_byte_timeout = 60s, .header_timeout = 60s, .request_timeout = 60s, .max_connections = 64});
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port));
    }
    std::vector<std::unique_ptr<Trickler>> tricklers;
    for (int i = 0; i < 3; ++i) {
        tricklers.push_back(std::make_unique<Trickler>(port, SLOW_HEAD, 50ms));
    }
    ASSERT_TRUE(open_count_is(23));

    const auto began = std::chrono::steady_clock::now();
    const auto answer = raw_exchange(port, post_request("/command", R"({"action":"PING"})"), 20000);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, ANSWER_OK);
    EXPECT_EQ(queued(), 1u);
    // Generous: one read time-out per stalled connection ahead of it would be minutes.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(server->open_connections(), 23u);
}

TEST_F(BridgeConnections, StalledRequestsEndAtTheirDeadlines) {
    start({.header_timeout = 300ms, .request_timeout = 600ms, .max_connections = 64});
    bool timed_out = false;

    // Never a byte: closed at the header deadline, unanswered.
    RawConnection idle(port);
    EXPECT_EQ(idle.read_to_end(10000, timed_out), "");
    EXPECT_FALSE(timed_out);

    // Header bytes that keep coming, each long before a per-read time-out would end them.
    Trickler header_trickler(port, SLOW_HEAD, 40ms);
    EXPECT_EQ(header_trickler.connection().read_to_end(10000, timed_out), "");
    EXPECT_FALSE(timed_out);

    // Headers in, body stalled: the request deadline ends the body and the 500 answer is tried.
    RawConnection body_staller(port);
    body_staller.send("POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n{\"action\":");
    const std::string stalled = body_staller.read_to_end(10000, timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(stalled.substr(0, 12), "HTTP/1.1 500") << stalled;
    EXPECT_TRUE(stalled.ends_with(ANSWER_INTERNAL)) << stalled;

    // A body shorter than announced, then the client's close: the 500 answer at once.
    RawConnection short_body(port);
    short_body.send(
        "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n{\"action\":\"PING\"}");
    short_body.close_writing();
    const std::string cut = short_body.read_to_end(10000, timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(cut.substr(0, 12), "HTTP/1.1 500") << cut;
    EXPECT_NE(cut.find("Access-Control-Allow-Origin: "), std::string::npos) << cut;
    EXPECT_TRUE(cut.ends_with(ANSWER_INTERNAL)) << cut;

    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(open_count_is(0));
}

// When every slot is taken, a new connection takes the place of the oldest one that has not
// finished its request; the others keep theirs.
TEST_F(BridgeConnections, WhenFullTheOldestUnfinishedConnectionMakesRoom) {
    start({.first_byte_timeout = 60s, .header_timeout = 60s, .request_timeout = 60s, .max_connections = 4});
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(open_count_is(static_cast<std::size_t>(i) + 1));
    }
    const auto served = raw_exchange(port, post_request("/command", R"({"action":"PING"})"), 10000);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, ANSWER_OK);
    EXPECT_EQ(queued(), 1u);

    bool timed_out = false;
    EXPECT_EQ(idle[0]->read_to_end(10000, timed_out), "");
    EXPECT_FALSE(timed_out) << "the oldest silent connection is the one closed";
    EXPECT_TRUE(open_count_is(3));
    for (std::size_t i = 1; i < idle.size(); ++i) {
        EXPECT_TRUE(idle[i]->send(" "));
    }
}

// A connection that says nothing is closed at the first-byte deadline; one whose request has
// begun has the header deadline.
TEST_F(BridgeConnections, ASilentConnectionEndsAtTheFirstByteDeadline) {
    start({.first_byte_timeout = 150ms, .header_timeout = 60s, .request_timeout = 60s, .max_connections = 8});
    RawConnection started(port);
    ASSERT_TRUE(started.send("POST /command HTTP/1.1\r\n"));
    RawConnection silent(port);
    bool timed_out = false;
    EXPECT_EQ(silent.read_to_end(10000, timed_out), "");
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(open_count_is(1));
    ASSERT_TRUE(started.send("Host: 127.0.0.1\r\nContent-Length: 17\r\n\r\n{\"action\":\"PING\"}"));
    started.close_writing();
    const std::string answer = started.read_to_end(10000, timed_out);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
}

// Hundreds of held connections (silent, stalled mid-header, trickling, stalled mid-body) do not
// keep a page's request from being answered within a second.
TEST_F(BridgeConnections, ALegitimateRequestIsAnsweredUnderHostileLoad) {
    start({});
    std::vector<std::unique_ptr<RawConnection>> hostile;
    for (int i = 0; i < 100; ++i) {
        hostile.push_back(std::make_unique<RawConnection>(port));
        hostile.push_back(std::make_unique<RawConnection>(port));
        hostile.back()->send("POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-");
        hostile.push_back(std::make_unique<RawConnection>(port));
        hostile.back()->send("POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\n{\"a");
    }
    std::vector<std::unique_ptr<Trickler>> tricklers;
    for (int i = 0; i < 5; ++i) {
        tricklers.push_back(std::make_unique<Trickler>(port, SLOW_HEAD, 50ms));
    }
    const auto began = std::chrono::steady_clock::now();
    const auto answer = raw_exchange(port, post_request("/command", R"({"action":"PING"})"), 5000);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, ANSWER_OK);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(queued(), 1u);
    EXPECT_LE(server->open_connections(), ConnectionLimits{}.max_connections);
}

TEST_F(BridgeConnections, StopEndsConnectionsStillBeingRead) {
    start({.first_byte_timeout = 60s, .header_timeout = 60s, .request_timeout = 60s, .max_connections = 8});
    RawConnection idle(port);
    Trickler trickler(port, SLOW_HEAD, 50ms);
    ASSERT_TRUE(open_count_is(2));
    const auto began = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    bool timed_out = false;
    EXPECT_EQ(idle.read_to_end(10000, timed_out), "");
    EXPECT_FALSE(timed_out);
}

// A body nested far past the depth limit (48 KB, within the size limit) is refused like any
// unreadable body, and the bridge goes on answering; an action with control characters is
// logged escaped, on one line.
TEST_F(BridgeConnections, HostileBodiesAreRefusedAndLoggedOnOneLine) {
    start({});
    testing::ScopedCapture capture;
    const std::string deep = R"({"action": )" + std::string(24000, '[') + std::string(24000, ']') + "}";
    const auto refused = raw_exchange(port, post_request("/command", deep));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, ANSWER_INTERNAL);

    const auto queued_answer = raw_exchange(
        port,
        post_request("/command",
                     R"({"action":"PING\r\n2027-01-03 08:00:00 [INFO] ZervaRunner: forged\u001b[2J"})"));
    EXPECT_EQ(queued_answer.status, 200);
    EXPECT_EQ(queued(), 1u);
    EXPECT_TRUE(capture->contains(
        "[BRIDGE] action=PING\\r\\n2027-01-03 08:00:00 [INFO] ZervaRunner: forged\\x1b[2J"));
    for (const auto& line : capture->lines()) {
        if (line.message.find("Traceback") == std::string::npos) {
            EXPECT_EQ(line.message.find_first_of("\r\n\x1b"), std::string::npos) << line.message;
        }
    }
}

// Whichever waiter wakes first, turns go in the order the places were taken.
TEST(ArrivalOrder, TurnsFollowTheOrderOfArrival) {
    ArrivalOrder order;
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < 6; ++i) {
        tickets.push_back(order.arrive());
    }
    std::mutex mutex;
    std::vector<std::uint64_t> served;
    std::vector<std::thread> waiters;
    // Started last-first, so a lock without an order would likely let a later one in first.
    for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) {
        waiters.emplace_back([&, ticket = *it] {
            const auto turn = order.wait_turn(ticket);
            std::lock_guard lock(mutex);
            served.push_back(ticket);
        });
        std::this_thread::sleep_for(2ms);
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(served, tickets);
}

}  // namespace
}  // namespace zerva::bridge
