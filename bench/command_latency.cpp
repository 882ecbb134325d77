// A command's wall time against the round trips it must make: the runner service (in this
// process, real clock, logging to a file as the desktop program does) trades against the
// sandbox in a child process, each peer behind a proxy that holds every request for a fixed
// delay, so that time goes by round trips as on a real network.
//
//   bench_command_latency [--count N] [--delay-ms D] [--idle-passes P]
//   bench_command_latency --cpu-only [--count N] [--no-log]
//
// For N commands (default 50) each of /runner ping, a linear open with stop-loss and
// take-profit, and a close (opens and closes alternate), one at a time: the time from the
// next-command call that fetched it to its final acknowledgement (median, p95), that time over
// (requests in it x delay), the runner's CPU per command (idle polling subtracted, measured over
// P empty passes first), and per peer the requests received and the TCP connections accepted.
// --cpu-only queues every command at once, sets the delay to 0 and runs the service on a clock
// that skips its waits: the same work back to back, for a profiler (`perf record -p`) and a
// quick CPU figure. Its times mean nothing; it also prints, per kind, the poll thread's CPU from
// a command's pick-up to the next one's. --no-log turns the service's loggers off, to see what
// the log lines cost (the mix only: the pick-ups are seen through a log line).

#include <pthread.h>
#include <spdlog/sinks/base_sink.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_sandbox.h"
#include "common/logging.h"
#include "common/rotating_file_sink.h"
#include "common/settings.h"
#include "runner/runner_service.h"
#include "support/fake_clock.h"

namespace {

using zerva::Json;
using zerva::bench::BenchSandbox;

double clock_seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Every thread of this process but the main one, which only drives the benchmark.
double runner_cpu_seconds() {
    return clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - clock_seconds(CLOCK_THREAD_CPUTIME_ID);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[std::min(index, values.size() - 1)];
}

struct Kind {
    std::string name;
    std::vector<double> window_ms;
    std::vector<double> ratio;
    std::vector<double> own_ms;
    std::vector<long> requests;
    // From the next-command reply to the order reaching the exchange and to the final
    // acknowledgement reaching the backend, in delays.
    std::vector<double> to_order;
    std::vector<double> to_done;
    double cpu_seconds = 0;
    long polls = 0;
    int count = 0;
};

long next_command_calls(BenchSandbox& sandbox) {
    return Json::parse(sandbox.call("stats")).at("backend").at("next_command").get<long>();
}

void write_env(const std::filesystem::path& dir, const BenchSandbox& sandbox, const std::string& device_id) {
    std::filesystem::create_directories(dir / "appdata" / "ZervaRunner");
    std::ofstream(dir / "appdata" / "ZervaRunner" / ".env")
        << "SUPABASE_URL=" << sandbox.store_url
        << "\nSUPABASE_ANON_KEY=sandbox-anon-key\nRUNNER_BACKEND_URL=" << sandbox.backend_url
        << "\nDEVICE_ID=" << device_id << "\nBYBIT_API_KEY=sandbox-key\nBYBIT_API_SECRET=sandbox-secret"
        << "\nBYBIT_TESTNET_BASE_URL=" << sandbox.exchange_url << "\n";
}

// The desktop program's log: every line of the service at DEBUG into a rotating file.
void log_to_file(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "logs");
    auto sink = std::make_shared<zerva::common::RotatingFileSink>(dir / "logs" / "runner.log");
    sink->set_level(spdlog::level::debug);
    zerva::common::set_output_sinks({sink});
}

// RUNNER_PING N times, then N linear opens with stops, each followed by its close.
std::vector<std::pair<std::string, Json>> command_plan(int count) {
    const Json ping{{"text", "/runner ping"}};
    const Json open{{"payload",
                     {{"action", "TRADE_OPEN_LONG"},
                      {"symbol", "BTCUSDT"},
                      {"qty", 0.01},
                      {"stop_loss", 60000},
                      {"take_profit", 70000}}}};
    const Json close{{"payload", {{"action", "TRADE_CLOSE"}, {"symbol", "BTCUSDT"}}}};
    std::vector<std::pair<std::string, Json>> plan;
    for (int i = 0; i < count; ++i) {
        plan.emplace_back("RUNNER_PING", ping);
    }
    for (int i = 0; i < count; ++i) {
        plan.emplace_back("linear open with stops", open);
        plan.emplace_back("close", close);
    }
    return plan;
}

// Notes the poll thread's own CPU clock each time it picks up a command: the service handles
// commands one after the other on that thread, so the difference between two pick-ups is what
// the first command cost it, the poll that fetched the next one included.
class PickupTap : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::pair<std::string, double>> pickups() {
        std::lock_guard lock(mutex_);
        return _pickups;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        static constexpr std::string_view prefix = "[CMD_POLL] command found id=";
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (text.substr(0, prefix.size()) == prefix) {
            _pickups.emplace_back(std::string(text.substr(prefix.size())),
                                  clock_seconds(CLOCK_THREAD_CPUTIME_ID));
        }
    }
    void flush_() override {}

  private:
    std::vector<std::pair<std::string, double>> _pickups;
};

// Per kind, the poll thread's CPU from a command's pick-up to the next one's (the last command
// has no next and is left out).
void print_pickup_figures(const std::vector<std::pair<std::string, double>>& pickups,
                          const std::map<std::string, std::string>& kind_of) {
    std::map<std::string, std::vector<double>> per_kind;
    for (std::size_t i = 0; i + 1 < pickups.size(); ++i) {
        const auto it = kind_of.find(pickups[i].first);
        if (it != kind_of.end()) {
            per_kind[it->second].push_back((pickups[i + 1].second - pickups[i].second) * 1000.0);
        }
    }
    std::printf("%-24s %12s %12s %12s\n", "poll thread", "median ms", "mean ms", "p95 ms");
    for (const char* name : {"RUNNER_PING", "linear open with stops", "close"}) {
        const auto& v = per_kind[name];
        if (v.empty()) {
            continue;
        }
        double sum = 0;
        for (const double x : v) {
            sum += x;
        }
        std::printf("%-24s %12.3f %12.3f %12.3f\n", name, percentile(v, 0.5),
                    sum / static_cast<double>(v.size()), percentile(v, 0.95));
    }
}

int run_cpu_only(BenchSandbox& sandbox, zerva::runner::RunnerService& service, const std::string& device_id,
                 int count, const std::filesystem::path& dir, const std::shared_ptr<PickupTap>& tap) {
    std::vector<std::string> ids;
    std::map<std::string, std::string> kind_of;
    const auto plan = command_plan(count);
    const double cpu0 = runner_cpu_seconds();
    for (const auto& [name, body] : plan) {
        Json queued = body;
        queued["device_id"] = device_id;
        ids.push_back(sandbox.call("queue " + queued.dump()));
        kind_of[ids.back()] = name;
    }
    const std::string answer = sandbox.call("wait " + ids.back());
    const double cpu = runner_cpu_seconds() - cpu0;
    service.stop();
    std::cout.clear();
    std::printf("%zu commands back to back: runner CPU %.3f ms per command (%s)\n", plan.size(),
                cpu * 1000.0 / static_cast<double>(plan.size()), answer == "timeout" ? "TIMEOUT" : "done");
    if (tap) {
        print_pickup_figures(tap->pickups(), kind_of);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return answer == "timeout" ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 50;
    int delay_ms = 20;
    int idle_passes = 10;
    bool cpu_only = false;
    bool no_log = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--cpu-only") {
            cpu_only = true;
            delay_ms = 0;
            --i;
        } else if (flag == "--no-log") {
            no_log = true;
            --i;
        } else if (i + 1 < argc && flag == "--count") {
            count = std::atoi(argv[i + 1]);
        } else if (i + 1 < argc && flag == "--delay-ms") {
            delay_ms = std::atoi(argv[i + 1]);
        } else if (i + 1 < argc && flag == "--idle-passes") {
            idle_passes = std::atoi(argv[i + 1]);
        } else {
            std::cerr << "usage: bench_command_latency [--count N] [--delay-ms D] [--idle-passes P] "
                         "[--cpu-only] [--no-log]\n";
            return 2;
        }
    }
    BenchSandbox sandbox{std::chrono::milliseconds(delay_ms)};  // forked before any thread starts
    const auto dir =
        std::filesystem::temp_directory_path() / ("zerva-bench-latency-" + std::to_string(getpid()));
    const std::string device_id = "bench-latency";
    write_env(dir, sandbox, device_id);
    if (sandbox.call("pair " + device_id) != "ok") {
        std::cerr << "pairing failed\n";
        return 1;
    }
    zerva::common::settings().load_process_environment();
    log_to_file(dir);
    // Without log lines there are no pick-ups to see: --no-log gives the mix only.
    std::shared_ptr<PickupTap> tap;
    if (cpu_only && !no_log) {
        tap = std::make_shared<PickupTap>();
        zerva::common::shared_sinks()->add_sink(tap);
    }
    if (no_log) {
        for (const char* name :
             {zerva::common::LOGGER_APP, zerva::common::LOGGER_SERVICE, zerva::common::LOGGER_EXCHANGE}) {
            zerva::common::get_logger(name)->set_level(spdlog::level::off);
        }
    }
    std::cout.setstate(std::ios::failbit);  // the service's own standard-output lines

    zerva::runner::RunnerServiceOptions options;
    options.config_base = dir / "appdata";
    options.home_dir = dir / "home";
    options.program_dir = dir / "prog";
    if (cpu_only) {
        options.clock = std::make_shared<zerva::testing::FakeClock>(true);
    }
    zerva::runner::RunnerService service(options);
    service.start();
    if (cpu_only) {
        return run_cpu_only(sandbox, service, device_id, count, dir, tap);
    }

    // Idle passes first: what polling alone costs per pass.
    const long polls0 = next_command_calls(sandbox);
    const double idle_cpu0 = runner_cpu_seconds();
    while (next_command_calls(sandbox) - polls0 < idle_passes + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long idle_polls = next_command_calls(sandbox) - polls0;
    const double idle_per_pass = (runner_cpu_seconds() - idle_cpu0) / static_cast<double>(idle_polls);

    std::map<std::string, Kind> kinds;
    bool ok = true;
    const auto plan = command_plan(count);
    for (const auto& [name, body] : plan) {
        Kind& kind = kinds[name];
        kind.name = name;
        Json queued = body;
        queued["device_id"] = device_id;
        const long polls_before = next_command_calls(sandbox);
        const double cpu_before = runner_cpu_seconds();
        const std::string id = sandbox.call("queue " + queued.dump());
        const std::string answer = sandbox.call("wait " + id);
        long window_us = 0;
        long server_us = 0;
        long requests = 0;
        long to_order_us = -1;
        long to_done_us = 0;
        if (std::sscanf(answer.c_str(), "%ld %ld %ld %ld %ld", &window_us, &requests, &server_us,
                        &to_order_us, &to_done_us) != 5 ||
            requests <= 0) {
            std::cerr << name << ": no final acknowledgement (" << answer << ")\n";
            ok = false;
            break;
        }
        // The pass ends with log lines after the acknowledgement; the next waits 2 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kind.cpu_seconds += runner_cpu_seconds() - cpu_before;
        kind.polls += next_command_calls(sandbox) - polls_before;
        kind.count += 1;
        kind.window_ms.push_back(static_cast<double>(window_us) / 1000.0);
        // What is left once the delays and the servers' own time are taken out: the runner's
        // work between its calls, the proxies and the loopback.
        kind.own_ms.push_back(static_cast<double>(window_us - server_us) / 1000.0 -
                              static_cast<double>(requests * delay_ms));
        kind.requests.push_back(requests);
        const double delay_us = delay_ms * 1000.0;
        if (to_order_us >= 0) {
            kind.to_order.push_back(static_cast<double>(to_order_us) / delay_us);
        }
        kind.to_done.push_back(static_cast<double>(to_done_us) / delay_us);
        kind.ratio.push_back(static_cast<double>(window_us) /
                             (static_cast<double>(requests) * delay_ms * 1000.0));
    }
    // A bot entry: BOT_START on a chat whose RSI bot buys at its first tick.
    std::string bot_entry = "not run";
    if (ok && sandbox.call("bot-setup") == "ok") {
        const std::string id =
            sandbox.call("queue " + Json{{"device_id", device_id},
                                         {"payload", {{"action", "bot_start"}, {"chat_id", "chat-bench"}}}}
                                        .dump());
        sandbox.call("wait " + id);
        bot_entry = sandbox.call("bot-entry");
    }
    service.stop();
    const Json stats = Json::parse(sandbox.call("stats"));
    std::cout.clear();

    std::printf("delay %d ms per request, %d commands of each kind; idle pass %.3f ms CPU (%ld passes)\n",
                delay_ms, count, idle_per_pass * 1000.0, idle_polls);
    std::printf("%-24s %9s %9s %9s %10s %10s %10s %11s %9s %9s\n", "command", "median ms", "p95 ms",
                "requests", "ratio med", "ratio p95", "rest ms", "cpu ms/cmd", "to order", "to done");
    for (const char* name : {"RUNNER_PING", "linear open with stops", "close"}) {
        const Kind& k = kinds[name];
        if (k.count == 0) {
            continue;
        }
        std::vector<double> req(k.requests.begin(), k.requests.end());
        const double cpu_ms =
            (k.cpu_seconds - static_cast<double>(k.polls) * idle_per_pass) * 1000.0 / k.count;
        const double ratio_med = percentile(k.ratio, 0.5);
        const std::string to_order =
            k.to_order.empty() ? std::string("-") : std::to_string(percentile(k.to_order, 0.5)).substr(0, 5);
        std::printf("%-24s %9.1f %9.1f %9.0f %10.3f %10.3f %10.2f %11.3f %9s %9.2f\n", name,
                    percentile(k.window_ms, 0.5), percentile(k.window_ms, 0.95), percentile(req, 0.5),
                    ratio_med, percentile(k.ratio, 0.95), percentile(k.own_ms, 0.5), cpu_ms, to_order.c_str(),
                    percentile(k.to_done, 0.5));
        ok = ok && ratio_med <= 1.1;
    }
    long bot_to_order_us = 0;
    long bot_to_done_us = 0;
    if (std::sscanf(bot_entry.c_str(), "%ld %ld", &bot_to_order_us, &bot_to_done_us) == 2) {
        std::printf("%-24s %9s %9s %9s %10s %10s %10s %11s %9.2f %9.2f\n", "bot entry", "-", "-", "-", "-",
                    "-", "-", "-", static_cast<double>(bot_to_order_us) / (delay_ms * 1000.0),
                    static_cast<double>(bot_to_done_us) / (delay_ms * 1000.0));
    } else {
        std::printf("%-24s %s\n", "bot entry", bot_entry.c_str());
    }
    // The proxies accept the runner's connections one for one; the servers' own counts also hold
    // the sandbox's developer-API calls.
    std::printf("%-10s %10s %13s\n", "peer", "requests", "connections");
    for (const char* peer : zerva::bench::PEERS) {
        const Json& s = stats.at(peer);
        std::printf("%-10s %10ld %13ld\n", peer, s.at("requests").get<long>(),
                    s.at("proxy_accepted").get<long>());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::printf("%s (median ratio limit 1.1)\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
