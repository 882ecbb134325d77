// Memory and CPU of the headless program, zerva-runner-service, as it runs for a user: paired
// against the sandbox (a forked child), first idle, then with a command queued every 2 s
// (RUNNER_PING, a linear open with stops, a close, in turn). Figures come from /proc for the
// program's process alone.
//
//   bench_footprint                                     # 2 min idle, then 10 min of commands
//   bench_footprint --idle-seconds 20 --command-seconds 60   # the quick check
//
// Limits (exit code 1 and FAIL when one is exceeded): peak resident memory 15 MiB; average CPU
// 1 % of one core in each phase.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_sandbox.h"

#ifndef ZERVA_RUNNER_SERVICE_PATH
#error "ZERVA_RUNNER_SERVICE_PATH names the zerva-runner-service executable"
#endif

namespace {

using zerva::Json;
using zerva::bench::BenchSandbox;

// utime + stime of the whole process (every thread, ended ones included), in seconds.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks: fields are counted after its closing parenthesis.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:   1234 kB" line of /proc/PID/status, in MiB.
double status_mib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
        }
    }
    return 0.0;
}

pid_t spawn_service(const std::filesystem::path& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("APPDATA", (dir / "appdata").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        unsetenv("BYBIT_TESTNET_BASE_URL");
        const std::string log = (dir / "service.log").string();
        if (std::freopen(log.c_str(), "w", stderr) == nullptr ||
            std::freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(127);
        }
        execl(ZERVA_RUNNER_SERVICE_PATH, "zerva-runner-service", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

struct Phase {
    double seconds = 0;
    double cpu_seconds = 0;
    double cpu_percent() const { return seconds > 0 ? 100.0 * cpu_seconds / seconds : 0.0; }
};

}  // namespace

int main(int argc, char** argv) {
    double idle_seconds = 120;
    double command_seconds = 600;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--idle-seconds") {
            idle_seconds = std::atof(argv[i + 1]);
        } else if (flag == "--command-seconds") {
            command_seconds = std::atof(argv[i + 1]);
        } else {
            std::cerr << "usage: bench_footprint [--idle-seconds S] [--command-seconds S]\n";
            return 2;
        }
    }
    BenchSandbox sandbox{std::chrono::microseconds(0)};
    const auto dir =
        std::filesystem::temp_directory_path() / ("zerva-bench-footprint-" + std::to_string(getpid()));
    const std::string device_id = "bench-footprint";
    std::filesystem::create_directories(dir / "appdata" / "ZervaRunner");
    std::filesystem::create_directories(dir / "home");
    std::ofstream(dir / "appdata" / "ZervaRunner" / ".env")
        << "SUPABASE_URL=" << sandbox.store_url
        << "\nSUPABASE_ANON_KEY=sandbox-anon-key\nRUNNER_BACKEND_URL=" << sandbox.backend_url
        << "\nDEVICE_ID=" << device_id
        << "\nBYBIT_API_KEY=sandbox-key\nBYBIT_API_SECRET=sandbox-secret\nBYBIT_TESTNET_BASE_URL="
        << sandbox.exchange_url << "\n";
    if (sandbox.call("pair " + device_id) != "ok") {
        std::cerr << "pairing failed\n";
        return 1;
    }
    const pid_t service = spawn_service(dir);
    // The start-up (configuration, first token lookup) is not part of either phase.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto seconds_since = [&](auto start) {
        return std::chrono::duration<double>(now() - start).count();
    };
    Phase idle;
    double cpu0 = process_cpu_seconds(service);
    auto start = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    idle.seconds = seconds_since(start);
    idle.cpu_seconds = process_cpu_seconds(service) - cpu0;
    const double idle_rss = status_mib(service, "VmHWM");

    const std::vector<Json> commands = {
        Json{{"text", "/runner ping"}},
        Json{{"payload",
              {{"action", "TRADE_OPEN_LONG"},
               {"symbol", "BTCUSDT"},
               {"qty", 0.01},
               {"stop_loss", 60000},
               {"take_profit", 70000}}}},
        Json{{"payload", {{"action", "TRADE_CLOSE"}, {"symbol", "BTCUSDT"}}}},
    };
    Phase busy;
    cpu0 = process_cpu_seconds(service);
    start = now();
    int queued = 0;
    while (seconds_since(start) < command_seconds) {
        Json body = commands[static_cast<std::size_t>(queued) % commands.size()];
        body["device_id"] = device_id;
        sandbox.call("queue " + body.dump());
        ++queued;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(2.0 * queued));
    }
    busy.seconds = seconds_since(start);
    busy.cpu_seconds = process_cpu_seconds(service) - cpu0;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the last command's pass
    const double peak_rss = status_mib(service, "VmHWM");
    const Json stats = Json::parse(sandbox.call("stats"));
    kill(service, SIGINT);
    int status = 0;
    waitpid(service, &status, 0);

    const long done = stats.at("backend").at("acks").get<long>() / 2;
    std::printf("idle     %6.0f s: cpu %.3f %% of one core, peak rss %.2f MiB\n", idle.seconds,
                idle.cpu_percent(), idle_rss);
    std::printf("commands %6.0f s: %d queued, %ld done, cpu %.3f %% of one core, peak rss %.2f MiB\n",
                busy.seconds, queued, done, busy.cpu_percent(), peak_rss);
    // A pass takes its 2 s pause plus the command, so the queue may grow by a few over the run;
    // far fewer done means the service stalled.
    const bool ok =
        peak_rss <= 15.0 && idle.cpu_percent() <= 1.0 && busy.cpu_percent() <= 1.0 && done * 10 >= queued * 9;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::printf("%s (limits: 15 MiB, 1 %% CPU)\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
