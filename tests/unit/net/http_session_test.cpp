#include "net/http_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/loopback_server.h"

namespace zerva::net {
namespace {

// A cpp-httplib server on an ephemeral loopback port, recording the client ports it saw.
class TestServer {
  public:
    TestServer() {
        auto& s = _loop.http();
        // Both keep-alive limits lie well above what a test needs (the busiest sends 40 requests).
        // If the server hung up by itself, the client would reconnect from another port and the
        // reuse tests would count two connections.
        s.set_keep_alive_max_count(1000);
        s.set_keep_alive_timeout(30);
        // Runs for each parsed request before a route is chosen, so requests to all routes are
        // recorded in one place.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(_mutex);
            _ports.insert(req.remote_port);
            // Unhandled lets the normal routing go on; Handled would end the request here and no
            // route would run.
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }

    httplib::Server& server() { return _loop.http(); }

    void start() { _loop.start(); }
    void stop() { _loop.stop(); }
    std::string url(const std::string& path) const { return _loop.url() + path; }
    // Counts distinct client ports, not requests: 20 requests over one connection give 1. A
    // connection that never delivers a request is not counted.
    std::size_t distinct_connections() {
        std::lock_guard lock(_mutex);
        return _ports.size();
    }

  private:
    std::mutex _mutex;
    std::set<int> _ports;
    // Last, so it stops before the state its handlers use goes.
    testing::LoopbackServer _loop;
};

class HttpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = srv.server();
        s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            if (res.status != 204) {
                res.set_content("body-" + std::string(req.matches[1]), "text/plain");
            }
        });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Method", req.method);
            res.set_header("X-Seen-Token", req.get_header_value("x-runner-token"));
            res.set_header("X-Seen-Apikey", req.get_header_value("apikey"));
            res.set_header("X-Seen-Expect", req.has_header("Expect") ? "yes" : "no");
            res.set_content(req.body, "application/json");
        };
        s.Get("/echo", echo);
        s.Post("/echo", echo);
        s.Patch("/echo", echo);
        s.Delete("/echo", echo);
        s.Options("/echo", echo);
        s.Put("/echo", echo);
        s.Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
            // "caf\xC3\xA9" is valid; the lone 0xFF, the truncated 0xE2 0x82 and the overlong 0xC0 0xAF are
            // not.
            res.set_content(std::string("caf\xC3\xA9\xFF-\xE2\x82-\xC0\xAF-ok"), "text/plain");
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            res.set_content("late", "text/plain");
        });
        s.Get("/redirect",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/status/200"); });
        // N bytes, announced by Content-Length ("sized") or sent in chunks with no length given.
        s.Get("/bytes/(sized|chunked)/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            const auto body = std::make_shared<std::string>(std::stoul(req.matches[2]), 'x');
            if (req.matches[1] == "sized") {
                res.set_content(*body, "text/plain");
                return;
            }
            res.set_chunked_content_provider("text/plain", [body](std::size_t offset,
                                                                  httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body->data() + offset, std::min<std::size_t>(16384, body->size() - offset));
            });
        });
        srv.start();
    }

    // Members are destroyed in reverse order, so the session goes before the server it talks to.
    TestServer srv;
    HttpSession session;
};

// request() hands back 4xx and 5xx replies like any other; only request_checked() turns them into
// exceptions.
TEST_F(HttpSessionTest, StatusReasonAndBodyForEachStatus) {
    struct Case {
        long status;
        const char* reason;
        const char* body;
    };
    const Case cases[] = {
        {200, "OK", "body-200"},
        {201, "Created", "body-201"},
        {202, "Accepted", "body-202"},
        {204, "No Content", ""},
        {401, "Unauthorized", "body-401"},
        {404, "Not Found", "body-404"},
        {500, "Internal Server Error", "body-500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto r = session.request({"GET", srv.url("/status/" + std::to_string(c.status)), {}, {}, 5.0});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.body, c.body);
    }
}

// The first loop sends no body, the second a JSON body that the echo must return unchanged. Header
// names are looked up in another case than the server wrote them, which must still match.
TEST_F(HttpSessionTest, EveryMethodSendsItsBodyAndHeaders) {
    for (const std::string method : {"GET", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const auto r = session.request({method, srv.url("/echo"), {{"x-runner-token", "tok-9"}}, {}, 5.0});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("x-method"), method);
        EXPECT_EQ(r.header("X-SEEN-TOKEN"), "tok-9");
    }
    for (const std::string method : {"POST", "PATCH", "DELETE", "PUT"}) {
        SCOPED_TRACE(method);
        // The raw string stops after the opening quote of the method value, so POST yields
        // {"device_id":"dev-1","method":"POST"}.
        const std::string body = R"({"device_id":"dev-1","method":")" + method + "\"}";
        const auto r = session.request({method,
                                        srv.url("/echo"),
                                        {{"Content-Type", "application/json"}, {"x-runner-token", "tok-123"}},
                                        body,
                                        5.0});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("x-method"), method);
        EXPECT_EQ(r.header("X-SEEN-TOKEN"), "tok-123");
        EXPECT_EQ(r.body, body);
    }
    // nullopt means no body at all, as opposed to an empty string. The POST must still complete
    // instead of waiting for data.
    const auto no_body = session.request({"POST", srv.url("/echo"), {}, std::nullopt, 5.0});
    EXPECT_EQ(no_body.status, 200);
    EXPECT_EQ(no_body.body, "");
}

// libcurl may announce a large body with "Expect: 100-continue" and by default waits up to a
// second for the go-ahead. The 900 ms bound lies just under that wait, and the echoed
// X-Seen-Expect shows that the header was not sent.
TEST_F(HttpSessionTest, LargePostDoesNotWaitForContinue) {
    const std::string body(200000, 'x');
    const auto start = std::chrono::steady_clock::now();
    const auto r =
        session.request({"POST", srv.url("/echo"), {{"Content-Type", "application/json"}}, body, 5.0});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_EQ(r.header("X-Seen-Expect"), "no");
    EXPECT_LT(took, std::chrono::milliseconds(900));
}

TEST_F(HttpSessionTest, DefaultHeadersAreSentAndRequestHeadersWin) {
    session.set_default_headers({{"apikey", "anon"}, {"x-runner-token", "default-token"}});
    auto r = session.request({"GET", srv.url("/echo"), {}, {}, 5.0});
    EXPECT_EQ(r.header("X-Seen-Apikey"), "anon");
    EXPECT_EQ(r.header("X-Seen-Token"), "default-token");
    // The name differs from the default only in case, and still replaces it: "own" arrives, while
    // the untouched apikey default is sent as before.
    r = session.request({"GET", srv.url("/echo"), {{"X-Runner-Token", "own"}}, {}, 5.0});
    EXPECT_EQ(r.header("X-Seen-Apikey"), "anon");
    EXPECT_EQ(r.header("X-Seen-Token"), "own");
}

TEST_F(HttpSessionTest, HeaderLinesWithCrLfOrNulAreRefusedAndNothingIsSent) {
    struct Case {
        const char* name;
        Headers headers;
    };
    // The explicit length 18 (13 characters, the NUL, 4 more) keeps the NUL and the tail in the
    // string; built from the bare literal it would end before the NUL.
    const std::vector<Case> cases = {
        {"smuggled header lines", {{"X-BAPI-API-KEY", "k\r\nX-BAPI-SIGN: forged-secret\r\nX-Other: 1"}}},
        {"LF alone", {{"apikey", "forged-secret\nX-Other: 1"}}},
        {"CR alone", {{"apikey", "forged-secret\rX-Other: 1"}}},
        {"NUL cuts the line", {{"apikey", std::string("forged-secret\0tail", 18)}}},
        {"break in the name", {{"X-A\r\nX-Other", "v"}}},
        {"after a clean header", {{"Content-Type", "application/json"}, {"x-runner-token", "t\r\n\r\n{}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            session.request({"POST", srv.url("/echo"), c.headers, "{}", 5.0});
            // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL
            // would leave the test.
            ADD_FAILURE() << c.name << ": sent";
        } catch (const RequestError& e) {
            // Header values can be credentials, so the error text must not quote the refused one.
            EXPECT_EQ(std::string(e.what()).find("forged-secret"), std::string::npos) << c.name;
        }
    }
    // Default headers are checked when they are set, not at the first request that would use them.
    EXPECT_THROW(session.set_default_headers({{"apikey", "a\r\nX-Other: 1"}}), RequestError);
    // Zero ports means that not one of the refused requests reached the server.
    EXPECT_EQ(srv.distinct_connections(), 0u);
    // The refused default headers were not kept; the session still works.
    const auto r = session.request({"GET", srv.url("/echo"), {}, {}, 5.0});
    EXPECT_EQ(r.status, 200);
    // The echo route sets this header in any case, so it is present but empty. A default that had
    // been kept would show its value here.
    EXPECT_EQ(r.header("X-Seen-Apikey"), "");
    // A tab inside a value is allowed.
    EXPECT_EQ(session.request({"GET", srv.url("/echo"), {{"X-Tab", "a\tb"}}, {}, 5.0}).status, 200);
}

TEST_F(HttpSessionTest, HeaderLookupIsCaseInsensitiveAndAbsentIsEmpty) {
    const auto r = session.request({"GET", srv.url("/echo"), {}, {}, 5.0});
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
    // An absent header gives an empty optional, which callers can tell from a header whose value
    // is "".
    EXPECT_FALSE(r.header("X-Not-There").has_value());
}

// Only the bad bytes go, without a replacement character. The three dashes that stood between the
// bad sequences end up side by side, and the valid two-byte character stays.
TEST_F(HttpSessionTest, InvalidUtf8BytesAreDropped) {
    const auto r = session.request({"GET", srv.url("/bad-utf8"), {}, {}, 5.0});
    EXPECT_EQ(r.body, std::string("caf\xC3\xA9---ok"));
}

TEST_F(HttpSessionTest, RedirectsAreFollowed) {
    const auto r = session.request({"GET", srv.url("/redirect"), {}, {}, 5.0});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.body, "body-200");
    EXPECT_FALSE(r.header("Location").has_value()) << "headers of the redirect reply must not leak";
}

// Following is the default, as the test above relies on; switched off, the caller gets the 302
// itself with its Location.
TEST_F(HttpSessionTest, RedirectsCanBeRefusedPerRequest) {
    HttpRequest req{"GET", srv.url("/redirect"), {}, {}, 5.0};
    req.follow_redirects = false;
    const auto r = session.request(req);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location").value_or(""), "/status/200");
}

// A body past the cap fails the call as a transport error, whether its length was announced or
// not; one at the cap is read whole.
TEST_F(HttpSessionTest, ReplyBodiesPastTheCapFailAsConnectionErrors) {
    struct Case {
        const char* framing;
        std::size_t size;
        bool fits;
    };
    constexpr std::size_t cap = 64 * 1024;
    const Case cases[] = {
        {"sized", cap, true},
        {"chunked", cap, true},
        {"sized", cap + 1, false},
        {"chunked", cap + 1, false},
        {"sized", 8 * 1024 * 1024, false},
        {"chunked", 8 * 1024 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.framing) + " " + std::to_string(c.size));
        HttpRequest req{
            "GET", srv.url("/bytes/" + std::string(c.framing) + "/" + std::to_string(c.size)), {}, {}, 5.0};
        req.max_body_bytes = cap;
        if (c.fits) {
            EXPECT_EQ(session.request(req).body.size(), c.size);
            continue;
        }
        try {
            session.request(req);
            ADD_FAILURE() << "a body past the cap must fail the call";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.kind(), ConnectionError::Kind::other);
            EXPECT_NE(std::string(e.reason()).find("larger than 65536 bytes"), std::string::npos)
                << e.reason();
        }
    }
    // The session goes on working after a refused body.
    EXPECT_EQ(session.request({"GET", srv.url("/status/200"), {}, {}, 5.0}).body, "body-200");
}

TEST(RetryAfter, DeltaSecondsOrAnHttpDate) {
    // Sun, 06 Nov 1994 08:49:37 GMT, the date of RFC 9110's examples.
    const auto now = std::chrono::system_clock::from_time_t(784111777);
    struct Case {
        std::optional<std::string> header;
        std::optional<double> seconds;
    };
    const std::vector<Case> cases = {
        {"7", 7.0},
        {" 120 ", 120.0},
        {"0", 0.0},
        {"99999999999999", 1e9},
        {"Sun, 06 Nov 1994 08:50:07 GMT", 30.0},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0.0},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<absent>"));
        HttpResponse r;
        r.status = 429;
        if (c.header) {
            r.headers.emplace_back("retry-after", *c.header);
        }
        EXPECT_EQ(retry_after_seconds(r, now), c.seconds);
    }
}

TEST_F(HttpSessionTest, TimeoutThrowsConnectionErrorOfKindTimeout) {
    try {
        session.request({"GET", srv.url("/slow"), {}, {}, 0.05});
        FAIL() << "expected a time-out";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.kind(), ConnectionError::Kind::timeout);
        // "imed out" matches both "Timed out" and "timed out".
        EXPECT_NE(std::string(e.reason()).find("imed out"), std::string::npos) << e.reason();
    }
    // The session stays usable after a failure.
    EXPECT_EQ(session.request({"GET", srv.url("/status/200"), {}, {}, 5.0}).status, 200);
}

TEST(HttpSessionErrors, AnAddressThatCannotBeUsedIsNoConnectionFailure) {
    // The backend protocol logs connection failures apart from every other failure.
    const char* urls[] = {
        "/api/runner/next-command",    // an empty base address
        "gopher-x://127.0.0.1/api",    // unsupported protocol
        "http://[::1/api",             // malformed
        "http://127.0.0.1:99999/api",  // port out of range
    };
    HttpSession session;
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        try {
            session.request({"POST", url, {}, std::string("{}"), 2.0});
            // Comes before the RequestError handler, so a connection failure is reported as a test
            // failure and not accepted as an ordinary request error.
            ADD_FAILURE() << "expected a failure";
        } catch (const ConnectionError& e) {
            ADD_FAILURE() << "taken for a connection failure: " << e.reason();
        } catch (const RequestError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

TEST(HttpSessionErrors, RefusedPortThrowsConnectionErrorOfKindRefused) {
    // Bind a port and close it again: nothing accepts there afterwards.
    const int port = zerva::testing::unused_port();
    HttpSession session;
    try {
        session.request({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, 2.0});
        FAIL() << "expected a refused connection";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.kind(), ConnectionError::Kind::refused);
        EXPECT_FALSE(std::string(e.reason()).empty());
    }
}

TEST(HttpSessionErrors, DroppedConnectionThrowsConnectionErrorOfKindOther) {
    // A peer that accepts and closes without a word.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // accept() blocks until the request below connects, so it needs a thread of its own. The port
    // was left at 0 in bind(), which lets the kernel pick one; getsockname() reads it back.
    std::thread closer([fd] {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
            ::close(c);
        }
    });
    HttpSession session;
    try {
        session.request(
            {"GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, {}, 2.0});
        ADD_FAILURE() << "expected a dropped connection";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.kind(), ConnectionError::Kind::other);
        EXPECT_FALSE(std::string(e.reason()).empty());
    }
    // Joined before the listening socket is closed, because the thread still uses that descriptor.
    closer.join();
    ::close(fd);
}

// 400 is the first status that throws. The /status/302 reply carries no Location, so there is
// nothing to follow and the 302 is returned as it is.
TEST_F(HttpSessionTest, RequestCheckedThrowsOnlyFrom400) {
    EXPECT_EQ(session.request_checked({"GET", srv.url("/status/204"), {}, {}, 5.0}).status, 204);
    EXPECT_EQ(session.request_checked({"GET", srv.url("/status/302"), {}, {}, 5.0}).status, 302);
    for (const long status : {400L, 401L, 503L}) {
        SCOPED_TRACE(status);
        try {
            session.request_checked({"GET", srv.url("/status/" + std::to_string(status)), {}, {}, 5.0});
            FAIL() << "expected HttpStatusError";
        } catch (const HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(e.body(), "body-" + std::to_string(status));
            EXPECT_FALSE(e.reason().empty());
            // For 401 the text is "HTTP Error 401: Unauthorized".
            EXPECT_EQ(std::string(e.what()), "HTTP Error " + std::to_string(status) + ": " + e.reason());
        }
    }
}

TEST_F(HttpSessionTest, RequestsReuseOneConnection) {
    for (int i = 0; i < 20; ++i) {
        // Odd rounds POST and even rounds GET, so the one connection has to serve both methods in
        // turn.
        ASSERT_EQ(
            session.request({i % 2 ? "POST" : "GET", srv.url("/echo"), {}, std::string("{}"), 5.0}).status,
            200);
    }
    EXPECT_EQ(srv.distinct_connections(), 1u);
}

TEST_F(HttpSessionTest, ConcurrentCallsOnOneSessionAreSerialised) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Each body is unique, such as "t2-7", so a reply handed to the wrong caller fails
                // the comparison. All 4 x 10 calls must match, and one port shows that they took
                // turns on a single connection.
                const std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
                const auto r = session.request({"POST", srv.url("/echo"), {}, body, 5.0});
                if (r.status == 200 && r.body == body) {
                    ++ok;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(ok.load(), 40);
    EXPECT_EQ(srv.distinct_connections(), 1u);
}

// Encoding works byte by byte with upper-case hex digits: a space becomes %20, not "+", and the
// two-byte character becomes %C3%A9.
TEST(UrlEncode, KeepsUnreservedAndEncodesTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {"eq.True", "eq.True"},
        {"a b", "a%20b"},
        {"token, device_id", "token%2C%20device_id"},
        {"x&y=z?#/+", "x%26y%3Dz%3F%23%2F%2B"},
        {"'\";", "%27%22%3B"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(url_encode(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace zerva::net
