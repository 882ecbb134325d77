// The bridge program under a bounded load from other processes on loopback: wrk for ten seconds
// beside 50 idle and 5 trickling connections. A legitimate request still answers within a
// second, the bridge's resident memory stays flat, and 200 concurrent key saves (verified by the
// exchange simulator) never lose or half-write a line of .env, checked after every one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/process_usage.h"
#include "support/sandbox_stack.h"
#include "support/temp_dir.h"

namespace zerva::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr const char* LISTENING = "[bridge] listening on http://127.0.0.1:";
constexpr const char* PING = R"({"action":"PING"})";
constexpr const char* SAVE_KEYS =
    R"({"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"sandbox-secret"})";
// What the user wrote in .env before any save: every save keeps all of it.
constexpr const char* USER_LINES = "# my settings\nSUPABASE_URL=http://127.0.0.1:9\nRUNNER_ID=mine\n";
constexpr const char* SAVED =
    "# my settings\nSUPABASE_URL=http://127.0.0.1:9\nRUNNER_ID=mine\n"
    "BYBIT_API_KEY=sandbox-key\nBYBIT_API_SECRET=sandbox-secret\nBYBIT_ENV=testnet\n";

bool ci_is_set() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string(ci) != "0" && std::string(ci) != "false";
}

std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        at = end + 1;
    }
    return {};
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that never finish a request: idle ones send nothing, trickling ones send a
// header one byte at a time. A connection the bridge closes is opened again at once, so the
// count stays held for the whole run.
class HostileConnections {
  public:
    HostileConnections(int port, int idle, int trickling) : _port(port) {
        for (int i = 0; i < idle + trickling; ++i) {
            _conns.push_back({-1, i >= idle, 0});
        }
        _thread = std::thread([this] { run(); });
    }
    ~HostileConnections() {
        _stop = true;
        _thread.join();
        for (auto& c : _conns) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
        }
    }
    long reopened() const { return _reopened; }

  private:
    struct Conn {
        int fd;
        bool trickles;
        std::size_t sent;
    };
    void run() {
        static const std::string head = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        while (!_stop) {
            for (auto& c : _conns) {
                if (c.fd >= 0 && closed_by_peer(c.fd)) {
                    ::close(c.fd);
                    c.fd = -1;
                    ++_reopened;
                }
                if (c.fd < 0) {
                    c.fd = connect_loopback(_port);
                    c.sent = 0;
                }
                if (c.fd >= 0 && c.trickles) {
                    const char byte = c.sent < head.size() ? head[c.sent] : 'a';
                    if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) == 1) {
                        ++c.sent;
                    }
                }
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    static bool closed_by_peer(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            return false;
        }
        char buf[256];
        return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
    }

    int _port;
    std::vector<Conn> _conns;
    std::atomic<bool> _stop{false};
    std::atomic<long> _reopened{0};
    std::thread _thread;
};

class BridgeLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wrk = find_tool("wrk");
        if (wrk.empty()) {
            if (ci_is_set()) {
                FAIL() << "wrk is not installed (scripts/bootstrap); CI is set, so a missing tool fails";
            }
            GTEST_SKIP() << "wrk is not installed (scripts/bootstrap)";
        }
        SandboxStackOptions options;
        options.store = false;
        options.backend = false;
        stack = std::make_unique<SandboxStack>(options);
        fs::create_directories(config());
        std::ofstream(config() / ".env") << USER_LINES;

        std::vector<std::string> env;
        for (const auto& e : inherited_env()) {
            if (!e.starts_with("APPDATA=") && !e.starts_with("BRIDGE_PORT=") &&
                !e.starts_with("BYBIT_TESTNET_BASE_URL=")) {
                env.push_back(e);
            }
        }
        env.push_back("APPDATA=" + tmp.path().string());
        env.emplace_back("BRIDGE_PORT=0");
        env.push_back("BYBIT_TESTNET_BASE_URL=" + stack->exchange_url());
        bridge = std::make_unique<ChildProcess>(build_program("src/bridge/zerva-command-bridge"),
                                                ChildOptions{{}, env, {}, tmp.path() / "bridge.log"});
        ASSERT_TRUE(eventually([&] { return port_from_log() > 0; }, milliseconds(10000), milliseconds(5)))
            << "the bridge did not start";
        port = port_from_log();
    }

    fs::path config() const { return tmp.path() / "ZervaRunner"; }
    int port_from_log() const {
        std::ifstream in(tmp.path() / "bridge.log");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(LISTENING)) {
                return std::atoi(line.c_str() + std::string(LISTENING).size());
            }
        }
        return 0;
    }
    // A request as a page would send it, timed from connect to answer in microseconds; -1 when
    // unanswered.
    long timed_request(const char* body, int& status) const {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(3, 0);
        c.set_read_timeout(10, 0);
        const auto began = Steady::now();
        const auto res = c.Post("/command", body, "application/json");
        status = res ? res->status : 0;
        return res ? std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - began).count()
                   : -1;
    }
    static long hostile_reopened(std::unique_ptr<HostileConnections> hostile) { return hostile->reopened(); }
    long bridge_rss() const { return ProcessUsage::of(bridge->pid()).rss_kib; }

    TempDir tmp;
    std::string wrk;
    std::unique_ptr<SandboxStack> stack;
    std::unique_ptr<ChildProcess> bridge;
    int port = 0;
};

TEST_F(BridgeLoadTest, UnderLoadAndHeldConnectionsRequestsAnswerInASecondAndKeySavesStayWhole) {
    // Warm the bridge up (threads, allocator arenas) before memory is first read.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        ASSERT_GE(timed_request(PING, status), 0);
        ASSERT_EQ(status, 200);
    }
    const long rss_before = bridge_rss();
    auto hostile = std::make_unique<HostileConnections>(port, 50, 5);

    const fs::path script = tmp.path() / "ping.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = '" << PING
                          << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
    const fs::path wrk_log = tmp.path() / "wrk.log";
    ChildProcess load(wrk, ChildOptions{{"-t2", "-c4", "-d10s", "--latency", "-s", script.string(),
                                         "http://127.0.0.1:" + std::to_string(port) + "/command"},
                                        inherited_env(),
                                        {},
                                        wrk_log});
    // Legitimate requests all through the load, a few a second.
    std::vector<long> latencies;
    while (!load.wait_for(milliseconds(200))) {
        int status = 0;
        const long us = timed_request(PING, status);
        EXPECT_EQ(status, 200);
        EXPECT_GE(us, 0) << "a legitimate request was not answered";
        EXPECT_LT(us, 1'000'000) << "a legitimate request waited a second or more";
        latencies.push_back(us);
    }
    ASSERT_GE(latencies.size(), 20u) << "wrk ended early";

    const long reopened = hostile_reopened(std::move(hostile));
    const long rss_after_load = bridge_rss();

    // 200 key saves from 20 clients at once (fewer than the bridge's connection cap, which the
    // held connections above would otherwise fill), .env read back after every answer and by
    // a reader all along: always the user's lines, whole, and after a save its keys too.
    constexpr int CLIENTS = 20;
    constexpr int SAVES_EACH = 10;
    std::atomic<int> saved{0};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::mutex note_mutex;
    std::string first_torn;
    std::string refused;
    const auto check_env = [&](bool after_save) {
        std::ifstream in(config() / ".env", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ++reads;
        if (text != SAVED && (after_save || text != USER_LINES)) {
            ++torn;
            std::lock_guard lock(note_mutex);
            first_torn = first_torn.empty() ? text : first_torn;
        }
    };
    std::atomic<bool> saving{true};
    std::thread reader([&] {
        while (saving) {
            check_env(false);
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < CLIENTS; ++t) {
        savers.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(30, 0);
            for (int i = 0; i < SAVES_EACH; ++i) {
                const auto res = c.Post("/command", SAVE_KEYS, "application/json");
                if (res && res->status == 200 && Json::parse(res->body, nullptr, false).value("ok", false)) {
                    ++saved;
                    check_env(true);
                } else {
                    std::lock_guard lock(note_mutex);
                    refused = refused.empty() ? (res ? std::to_string(res->status) + " " + res->body
                                                     : httplib::to_string(res.error()))
                                              : refused;
                }
            }
        });
    }
    for (auto& s : savers) {
        s.join();
    }
    saving = false;
    reader.join();
    const long rss_after = bridge_rss();

    std::string wrk_text;
    {
        std::ifstream in(wrk_log);
        wrk_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(latencies.begin(), latencies.end());
    std::cout << "[ figures  ] legitimate requests " << latencies.size() << ", median "
              << latencies[latencies.size() / 2] << " us, max " << latencies.back()
              << " us; hostile reopened " << reopened << "; bridge RSS " << rss_before << " -> "
              << rss_after_load << " after the load -> " << rss_after << " KiB after the saves; saves "
              << saved << "/" << CLIENTS * SAVES_EACH << ", reads of .env " << reads << ", torn " << torn
              << "\n"
              << wrk_text;
    EXPECT_NE(wrk_text.find("Requests/sec"), std::string::npos) << "wrk did not run";
    EXPECT_EQ(saved, CLIENTS * SAVES_EACH) << "first refused: " << refused;
    EXPECT_EQ(torn, 0) << "first read that was not whole:\n" << first_torn;
    EXPECT_GT(rss_before, 0);
    if (testing::RSS_IS_MEANINGFUL) {
        EXPECT_LT(rss_after_load - rss_before, 4 * 1024) << "the bridge's memory grew under the load";
        EXPECT_LT(rss_after - rss_before, 8 * 1024) << "the bridge's memory grew";
    }
}

}  // namespace
}  // namespace zerva::testing
