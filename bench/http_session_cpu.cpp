// The client's own CPU per request over a kept-alive loopback connection: what one HttpSession
// call costs the runner beyond the round trip. "CPU" is the calling thread's time (the server
// runs on threads of its own); the kernel's loopback delivery is partly charged to it.
//
//   bench_http_session_cpu [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <benchmark/benchmark.h>

#include <string>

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
