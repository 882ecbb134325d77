// The client's own CPU per request over a kept-alive loopback connection: what one HttpSession
// call costs the runner beyond the round trip. "CPU" is the calling thread's time (the server
// runs on threads of its own); the kernel's loopback delivery is partly charged to it.
// BM_RawRoundTripAfterPause is the floor under any HTTP client: the same request bytes written
// and the answer read on a bare socket, no library, no parsing beyond the answer's length.
//
//   bench_http_session_cpu [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/http_session.h"
#include "support/loopback_server.h"

namespace {

// An answer shaped like the exchange's: a few headers and a JSON body of about 600 bytes.
const std::string ANSWER_BODY =
    R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[{"symbol":"BTCUSDT","lastPrice":"65000.0",)"
    R"("indexPrice":"65001.2","markPrice":"65000.4","prevPrice24h":"64000.0","price24hPcnt":"0.015625",)"
    R"("highPrice24h":"65500.0","lowPrice24h":"63800.0","bid1Price":"64999.5","bid1Size":"1.2",)"
    R"("ask1Price":"65000.5","ask1Size":"0.8","volume24h":"1234.5","turnover24h":"80000000.0",)"
    R"("fundingRate":"0.0001","nextFundingTime":"1767225600000","openInterest":"5000"}]},)"
    R"("retExtInfo":{},"time":1767225600000})";

class Peer {
  public:
    Peer() {
        auto answer = [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Bapi-Limit", "10");
            res.set_header("X-Bapi-Limit-Status", "9");
            res.set_header("Traceid", "0123456789abcdef0123456789abcdef");
            res.set_content(ANSWER_BODY, "application/json");
        };
        _server.http().Get("/v5/market/tickers", answer);
        _server.http().Post("/v5/order/create", answer);
        _server.http().Get("/rest/v1/runner_tokens", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                R"([{"token":"0123456789abcdef0123456789abcdef","device_id":"bench","is_active":true}])",
                "application/json");
        });
        _server.start();
    }
    std::string url(const std::string& path) const { return _server.url() + path; }
    int port() const { return _server.port(); }

  private:
    zerva::testing::LoopbackServer _server;
};

Peer& peer() {
    static Peer p;
    return p;
}

zerva::net::Headers signed_headers() {
    return {{"X-BAPI-API-KEY", "sandbox-key"},
            {"X-BAPI-SIGN", "4c1bd7a5b8a1e2f1b3c9d0e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8"},
            {"X-BAPI-SIGN-TYPE", "2"},
            {"X-BAPI-TIMESTAMP", "1767225600000"},
            {"X-BAPI-RECV-WINDOW", "60000"}};
}

void BM_SignedGet(benchmark::State& state) {
    zerva::net::HttpSession session;
    zerva::net::HttpRequest req{"GET", peer().url("/v5/market/tickers?category=linear&symbol=BTCUSDT"),
                                signed_headers(), std::nullopt, 10.0};
    req.follow_redirects = false;
    for (auto _ : state) {
        auto r = session.request(req);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SignedGet)->Unit(benchmark::kMicrosecond);

// The same GET after the thread slept, as every request of a command does between round trips:
// caches, predictors and the idle core start cold. The argument is the pause in milliseconds.
void BM_SignedGetAfterPause(benchmark::State& state) {
    zerva::net::HttpSession session;
    zerva::net::HttpRequest req{"GET", peer().url("/v5/market/tickers?category=linear&symbol=BTCUSDT"),
                                signed_headers(), std::nullopt, 10.0};
    req.follow_redirects = false;
    const std::chrono::milliseconds pause(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(pause);
        state.ResumeTiming();
        auto r = session.request(req);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SignedGetAfterPause)->Arg(0)->Arg(2)->Arg(20)->Iterations(200)->Unit(benchmark::kMicrosecond);

// One kept-alive connection driven by hand: write the request, read the head, then the body
// its Content-Length names. Enough for the fixed answers above; nothing else is checked.
class RawConnection {
  public:
    explicit RawConnection(int port) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("RawConnection: cannot connect");
        }
    }
    ~RawConnection() { ::close(_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    std::size_t round_trip(const std::string& request) {
        if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("RawConnection: short send");
        }
        _in.clear();
        std::size_t head_end = std::string::npos;
        std::size_t total = 0;
        while (head_end == std::string::npos || _in.size() < total) {
            const ssize_t n = ::recv(_fd, _chunk, sizeof _chunk, 0);
            if (n <= 0) {
                throw std::runtime_error("RawConnection: closed");
            }
            _in.append(_chunk, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = _in.find("\r\n\r\n")) != std::string::npos) {
                const auto at = _in.find("Content-Length: ");
                total = head_end + 4 + (at < head_end ? std::stoul(_in.substr(at + 16)) : 0);
            }
        }
        return _in.size();
    }

  private:
    int _fd;
    std::string _in;
    char _chunk[16384];
};

void BM_RawRoundTripAfterPause(benchmark::State& state) {
    RawConnection conn(peer().port());
    std::string request =
        "GET /v5/market/tickers?category=linear&symbol=BTCUSDT HTTP/1.1\r\nHost: 127.0.0.1:" +
        std::to_string(peer().port()) + "\r\nAccept: */*\r\n";
    for (const auto& [name, value] : signed_headers()) {
        request.append(name).append(": ").append(value).append("\r\n");
    }
    request += "\r\n";
    const std::chrono::milliseconds pause(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(pause);
        state.ResumeTiming();
        benchmark::DoNotOptimize(conn.round_trip(request));
    }
}
BENCHMARK(BM_RawRoundTripAfterPause)->Arg(0)->Arg(2)->Arg(20)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_SignedPost(benchmark::State& state) {
    zerva::net::HttpSession session;
    auto headers = signed_headers();
    headers.emplace_back("Content-Type", "application/json");
    zerva::net::HttpRequest req{
        "POST", peer().url("/v5/order/create"), headers,
        std::string(
            R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Market","qty":"0.01"})"),
        10.0};
    req.follow_redirects = false;
    for (auto _ : state) {
        auto r = session.request(req);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SignedPost)->Unit(benchmark::kMicrosecond);

// The store's token lookup made before every backend call: the session's default headers only.
void BM_StoreLookup(benchmark::State& state) {
    zerva::net::HttpSession session;
    session.set_default_headers(
        {{"apikey", "sandbox-anon-key"}, {"Authorization", "Bearer sandbox-anon-key"}});
    const zerva::net::HttpRequest req{
        "GET",
        peer().url(
            "/rest/v1/runner_tokens?select=token%2C+device_id%2C+is_active&device_id=eq.bench&is_active=eq."
            "True&limit=1"),
        {},
        std::nullopt,
        10.0};
    for (auto _ : state) {
        auto r = session.request(req);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_StoreLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
