// Kept-alive connections and requests that must not be repeated: a peer of our own that closes
// connections when the test says so, and counts every request and every connection it accepted.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_session.h"
#include "net/request_once.h"
#include "support/checked.h"
#include "support/fake_clock.h"

namespace zerva::net {
namespace {

// A minimal HTTP/1.1 peer over raw sockets, so the moment a connection closes is the test's
// choice (a library server closes on its own timers).
class ClosingPeer {
  public:
    // close_once: read the next request to the path, close without a reply, then answer again.
    enum class Action { reply, close_once, redirect_307 };
    struct Seen {
        int connection;
        std::string method;
        std::string path;
        std::string body;
    };

    ClosingPeer() {
        _listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(_listen_fd, 16) != 0) {
            throw std::runtime_error("ClosingPeer: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _acceptor = std::thread([this] { accept_loop(); });
    }
    ~ClosingPeer() {
        ::shutdown(_listen_fd, SHUT_RDWR);
        _acceptor.join();
        close_idle_connections();
        ::close(_listen_fd);
    }
    ClosingPeer(const ClosingPeer&) = delete;
    ClosingPeer& operator=(const ClosingPeer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }
    void set_action(const std::string& path, Action action) {
        std::lock_guard lock(_mutex);
        _actions[path] = action;
    }
    // Closes every open connection now and returns once the peer's side is closed.
    void close_idle_connections() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(_mutex);
            for (const int fd : _open_fds) {
                ::shutdown(fd, SHUT_RDWR);
            }
            threads.swap(_workers);
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(_mutex);
        return _seen;
    }
    int count(const std::string& path) {
        std::lock_guard lock(_mutex);
        int n = 0;
        for (const auto& s : _seen) {
            n += s.path == path ? 1 : 0;
        }
        return n;
    }
    int connections_accepted() {
        std::lock_guard lock(_mutex);
        return _accepted;
    }

  private:
    void accept_loop() {
        while (true) {
            const int fd = ::accept(_listen_fd, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::lock_guard lock(_mutex);
            const int index = _accepted++;
            _open_fds.push_back(fd);
            _workers.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    // Reads one request (headers and a Content-Length body); false when the client closed.
    static bool read_request(int fd, std::string& buffer, Seen& out) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string head = buffer.substr(0, end);
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        out.method = head.substr(0, sp1);
        out.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        const auto cl = head.find("Content-Length: ");
        if (cl != std::string::npos) {
            length = std::stoul(head.substr(cl + 16));
        }
        while (buffer.size() < end + 4 + length) {
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        out.body = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        return true;
    }

    void serve(int fd, int index) {
        std::string buffer;
        Seen request;
        while (read_request(fd, buffer, request)) {
            request.connection = index;
            Action action = Action::reply;
            {
                std::lock_guard lock(_mutex);
                _seen.push_back(request);
                if (const auto it = _actions.find(request.path); it != _actions.end()) {
                    action = it->second;
                    if (action == Action::close_once) {
                        _actions.erase(it);
                    }
                }
            }
            if (action == Action::close_once) {
                break;
            }
            const std::string body = "ok " + request.path;
            std::string reply = action == Action::redirect_307
                                    ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: /target\r\n"
                                    : "HTTP/1.1 200 OK\r\n";
            reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
        std::lock_guard lock(_mutex);
        std::erase(_open_fds, fd);
        ::close(fd);
    }

    int _listen_fd = -1;
    int _port = 0;
    std::thread _acceptor;
    std::mutex _mutex;
    std::vector<std::thread> _workers;
    std::vector<int> _open_fds;
    std::map<std::string, Action> _actions;
    std::vector<Seen> _seen;
    int _accepted = 0;
};

HttpRequest post(const std::string& url, const std::string& body = "{\"qty\":\"0.01\"}") {
    return {"POST", url, {{"Content-Type", "application/json"}}, body, 5.0};
}

class ConnectionReuseTest : public ::testing::Test {
  protected:
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(false);
    HttpSession session{clock};
    ClosingPeer peer;

    // A GET that opens the connection, as the pre-flight reads do before an order.
    void warm_up() { ASSERT_EQ(session.request({"GET", peer.url("/warm"), {}, {}, 5.0}).status, 200); }
};

TEST_F(ConnectionReuseTest, PostsRideTheWarmConnection) {
    warm_up();
    for (int i = 0; i < 5; ++i) {
        clock->advance(1.0);
        EXPECT_EQ(session.request(post(peer.url("/v5/order/create"))).status, 200);
    }
    EXPECT_EQ(peer.count("/v5/order/create"), 5);
    EXPECT_EQ(peer.connections_accepted(), 1);
}

TEST_F(ConnectionReuseTest, PostAfterALongIdleTakesAFreshConnectionAndKeepsOnlyThatOne) {
    warm_up();
    clock->advance(UNSAFE_REUSE_MAX_IDLE_SECONDS + 0.5);
    EXPECT_EQ(session.request(post(peer.url("/v5/order/create"))).status, 200);
    EXPECT_EQ(peer.connections_accepted(), 2);
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection, 1) << "the idle connection must not carry the order";
    // The stale connection was dropped, not kept beside the new one: the next calls stay on it.
    EXPECT_EQ(session.request({"GET", peer.url("/after"), {}, {}, 5.0}).status, 200);
    EXPECT_EQ(session.request(post(peer.url("/v5/order/create"))).status, 200);
    EXPECT_EQ(peer.connections_accepted(), 2);
    EXPECT_EQ(testing::last_of(peer.seen()).connection, 1);
}

TEST_F(ConnectionReuseTest, GetsReuseAnIdleConnectionWhateverItsAge) {
    warm_up();
    clock->advance(60.0);
    EXPECT_EQ(session.request({"GET", peer.url("/v5/market/tickers"), {}, {}, 5.0}).status, 200);
    EXPECT_EQ(peer.connections_accepted(), 1);
}

TEST_F(ConnectionReuseTest, ConnectionClosedWhileIdleIsReplacedAndThePostSentOnce) {
    warm_up();
    peer.close_idle_connections();
    EXPECT_EQ(session.request(post(peer.url("/v5/order/create"))).status, 200);
    EXPECT_EQ(peer.count("/v5/order/create"), 1);
    EXPECT_EQ(peer.connections_accepted(), 2);
}

// The peer reads the request and closes without a word, as a server that crashed or timed the
// connection out while the request was on its way. Whether the request was acted on cannot be
// known, so a request that is not safe to repeat fails instead of going out a second time.
TEST_F(ConnectionReuseTest, PeerClosingAfterTheRequestNeverGetsAnUnsafeRequestTwice) {
    struct Case {
        const char* method;
        bool reused;  // the request went out on the kept-alive connection
    };
    const Case cases[] = {{"POST", true}, {"POST", false}, {"PATCH", true}, {"DELETE", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.reused ? " on a reused connection" : " on a new one"));
        ClosingPeer fresh_peer;
        HttpSession fresh_session(clock);
        if (c.reused) {
            ASSERT_EQ(fresh_session.request({"GET", fresh_peer.url("/warm"), {}, {}, 5.0}).status, 200);
        }
        fresh_peer.set_action("/v5/order/create", ClosingPeer::Action::close_once);
        HttpRequest req = post(fresh_peer.url("/v5/order/create"));
        req.method = c.method;
        try {
            fresh_session.request(req);
            ADD_FAILURE() << "expected a connection error";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.kind(), ConnectionError::Kind::other);
            EXPECT_FALSE(std::string(e.reason()).empty());
            // The peer got the request once: whoever placed an order must ask what became of it.
            EXPECT_TRUE(e.request_sent());
        }
        EXPECT_EQ(fresh_peer.count("/v5/order/create"), 1);
        // The session is usable afterwards, on a new connection.
        EXPECT_EQ(fresh_session.request(post(fresh_peer.url("/v5/order/create"))).status, 200);
        EXPECT_EQ(fresh_peer.count("/v5/order/create"), 2);
    }
}

// libcurl's own resend stays for reads: the same situation heals a GET without the caller
// noticing, which also shows the resend that the unsafe methods are kept from.
TEST_F(ConnectionReuseTest, ReadIsResentOnAFreshConnectionWhenTheReusedOneDies) {
    warm_up();
    peer.set_action("/v5/position/list", ClosingPeer::Action::close_once);
    const auto r = session.request({"GET", peer.url("/v5/position/list"), {}, {}, 5.0});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(peer.count("/v5/position/list"), 2);
}

TEST_F(ConnectionReuseTest, RedirectedPostIsFollowedOnce) {
    warm_up();
    peer.set_action("/moved", ClosingPeer::Action::redirect_307);
    const auto r = session.request(post(peer.url("/moved"), "{\"a\":1}"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok /target");
    EXPECT_EQ(peer.count("/moved"), 1);
    ASSERT_EQ(peer.count("/target"), 1);
    EXPECT_EQ(testing::last_of(peer.seen()).body, "{\"a\":1}");
}

TEST(ReplaySafeMethods, OnlyGetAndHead) {
    for (const char* m : {"GET", "HEAD"}) {
        EXPECT_TRUE(is_replay_safe(m)) << m;
    }
    for (const char* m : {"POST", "PATCH", "PUT", "DELETE", "OPTIONS"}) {
        EXPECT_FALSE(is_replay_safe(m)) << m;
    }
}

}  // namespace
}  // namespace zerva::net
