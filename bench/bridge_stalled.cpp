// The bridge with stalled clients: 50 connections that send nothing and 5 that trickle header
// bytes, all open, then one complete request. Its latency (connect to the end of the answer) is
// the figure; the bridge runs with its production limits.
//
//   bench_bridge_stalled [--runs N] [--idle N] [--trickling N]
//
// Exit code 1 and FAIL when the median latency is 1 s or more.

#include <spdlog/sinks/null_sink.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/command_bridge.h"
#include "common/logging.h"
#include "support/temp_dir.h"
#include "unit/bridge/raw_http.h"

namespace {

using namespace std::chrono_literals;
using zerva::testing::RawConnection;

const std::string HEAD =
    "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
    "2\r\n\r\n{}";

struct Trickle {
    std::unique_ptr<RawConnection> conn;
    std::thread thread;
};

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One complete request; the milliseconds from connect to the end of the answer.
double timed_request(int port) {
    const auto began = std::chrono::steady_clock::now();
    const auto answer = zerva::testing::raw_exchange(
        port, zerva::testing::post_request("/command", R"({"action":"PING"})"), 60000);
    const double ms = ms_since(began);
    if (answer.status != 200) {
        std::cerr << "unexpected answer: " << answer.raw.substr(0, 80) << "\n";
        std::exit(2);
    }
    return ms;
}

bool wait_open(zerva::bridge::BridgeServer& server, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (server.open_connections() != n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    std::size_t idle_count = 50;
    std::size_t trickle_count = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--runs") {
            runs = static_cast<int>(value);
        } else if (flag == "--idle") {
            idle_count = static_cast<std::size_t>(value);
        } else if (flag == "--trickling") {
            trickle_count = static_cast<std::size_t>(value);
        }
    }
    zerva::common::set_output_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
    zerva::testing::TempDir tmp;
    zerva::bridge::BridgeOptions options;
    options.app_data_base = tmp.path();
    options.console = [](const std::string&) {};
    zerva::bridge::BridgeServer server(options);
    const int port = server.start(0);
    const auto& limits = options.limits;
    std::cout << "limits: headers " << limits.header_timeout.count() << " ms, request "
              << limits.request_timeout.count() << " ms, " << limits.max_connections << " connections\n";

    std::vector<double> quiet;
    std::vector<double> stalled;
    for (int run = 0; run < runs; ++run) {
        quiet.push_back(timed_request(port));

        std::vector<std::unique_ptr<RawConnection>> idle;
        for (std::size_t i = 0; i < idle_count; ++i) {
            idle.push_back(std::make_unique<RawConnection>(port));
        }
        std::atomic<bool> stop{false};
        std::vector<Trickle> tricklers(trickle_count);
        for (auto& t : tricklers) {
            t.conn = std::make_unique<RawConnection>(port);
            t.thread = std::thread([&stop, conn = t.conn.get()] {
                for (char c : HEAD) {
                    if (stop || !conn->send(std::string(1, c))) {
                        return;
                    }
                    std::this_thread::sleep_for(300ms);
                }
            });
        }
        if (!wait_open(server, idle_count + trickle_count)) {
            std::cerr << "the bridge never held all stalled connections\n";
            return 2;
        }
        const double ms = timed_request(port);
        stalled.push_back(ms);
        std::cout << "run " << run + 1 << ": " << ms << " ms with " << server.open_connections()
                  << " stalled connections open (quiet: " << quiet.back() << " ms)\n";

        stop = true;
        for (auto& t : tricklers) {
            t.thread.join();
        }
        tricklers.clear();
        idle.clear();
        if (!wait_open(server, 0)) {
            std::cerr << "stalled connections were not closed\n";
            return 2;
        }
    }
    server.stop();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double stalled_median = median(stalled);
    std::cout << "median latency of a complete request, " << idle_count << " idle + " << trickle_count
              << " trickling open: " << stalled_median << " ms (" << runs << " runs)\n";
    std::cout << "median latency with nothing else open: " << median(quiet) << " ms\n";
    std::cout << "peak resident memory of the process: " << usage.ru_maxrss / 1024 << " MiB\n";
    if (stalled_median >= 1000.0) {
        std::cout << "FAIL: the target is under 1000 ms\n";
        return 1;
    }
    std::cout << "OK\n";
    return 0;
}
