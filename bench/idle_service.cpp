// The headless service idling against the sandbox (paired, no commands): peak memory, CPU share
// and TCP connections per peer. The sandbox runs in a child process, so the figures are the
// service's own.
//
//   bench_idle_service [--fake-minutes M] [--real-seconds S]
//
// The fake-clock run (default 10 minutes) passes time instantly; the real run (off unless
// --real-seconds is given; 120 for the two-minute check) measures the CPU share on the real clock.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/logging.h"
#include "common/settings.h"
#include "net/http_session.h"
#include "runner/runner_service.h"
#include "sandbox/backend/backend_server.h"
#include "sandbox/store/store_server.h"
#include "support/fake_clock.h"

namespace {

using zerva::Json;

// Running totals since the child started, not per-run figures, so a caller takes the difference of
// two snapshots.
struct Counts {
    long store = 0;
    long backend = 0;
};

// The child: store and backend on port 0; answers "counts" with the distinct connections seen.
[[noreturn]] void run_sandbox_child(int in_fd, int out_fd) {
    zerva::sandbox::StoreServer store;
    store.start("127.0.0.1", 0);
    zerva::sandbox::BackendOptions options;
    // The backend writes into the store server's own database, so a token row created by pairing
    // can be read through the store's port as well.
    options.store = store.db();
    zerva::sandbox::BackendServer backend(options);
    backend.start("127.0.0.1", 0);
    // The parent blocks on this line in its constructor, so it is sent after both start calls,
    // when the real port numbers are known.
    const std::string ports = std::to_string(store.port()) + " " + std::to_string(backend.port()) + "\n";
    (void)!write(out_fd, ports.data(), ports.size());
    char command[16];
    // A read of 0 means the parent has closed its end or died, so the child ends with it. Looking
    // at the first byte is enough, as the parent waits for each reply before it writes again.
    while (read(in_fd, command, sizeof command) > 0) {
        if (command[0] == 'c') {
            const std::string reply = std::to_string(store.connection_count()) + " " +
                                      std::to_string(backend.connection_count()) + "\n";
            (void)!write(out_fd, reply.data(), reply.size());
        } else {
            // A byte other than 'c' is the request to stop; the parent's destructor sends 'x'.
            break;
        }
    }
    backend.stop();
    store.stop();
    // Leaves without running the exit handlers, static destructors or stdio flushes that the child
    // inherited from the parent through fork.
    _exit(0);
}

// Owns the child process and the parent's two pipe ends. The protocol is strictly one request and
// one reply line, so it is meant for a single calling thread.
class SandboxChild {
  public:
    SandboxChild() {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        _pid = fork();
        if (_pid == 0) {
            // The child must drop its copy of the write end, or its own read would never see end
            // of file once the parent is gone.
            close(to_child[1]);
            close(from_child[0]);
            run_sandbox_child(to_child[0], from_child[1]);
        }
        // For the same reason the parent drops the child's ends: if the child dies, read_line gets
        // end of file instead of blocking for good.
        close(to_child[0]);
        close(from_child[1]);
        _to = to_child[1];
        _from = from_child[0];
        const std::string line = read_line();
        std::sscanf(line.c_str(), "%d %d", &store_port, &backend_port);
    }
    // The stop byte and the close both end the child's loop; waitpid comes last because it blocks
    // until the child has stopped its servers and exited.
    ~SandboxChild() {
        (void)!write(_to, "x", 1);
        close(_to);
        close(_from);
        waitpid(_pid, nullptr, 0);
    }
    Counts counts() {
        (void)!write(_to, "c", 1);
        Counts c;
        std::sscanf(read_line().c_str(), "%ld %ld", &c.store, &c.backend);
        return c;
    }
    int store_port = 0;
    int backend_port = 0;

  private:
    // Reads byte by byte so that nothing after the newline is taken from the pipe. At end of file
    // it returns what it has, possibly an empty string.
    std::string read_line() {
        std::string line;
        char ch;
        while (read(_from, &ch, 1) == 1 && ch != '\n') {
            line.push_back(ch);
        }
        return line;
    }
    pid_t _pid = -1;
    int _to = -1;
    int _from = -1;
};

// User plus system time of all threads in this process. RUSAGE_SELF leaves out the sandbox child,
// which is why the servers live in a process of their own.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A high-water mark that never falls, so the value after a second run still includes the peak of
// the first.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Pairs the device through the backend, as the user would with the shown code.
void pair_device(const std::string& backend, const std::string& device_id) {
    zerva::net::HttpSession session;
    auto post = [&](const std::string& path, const Json& body) {
        zerva::net::HttpRequest req;
        req.method = "POST";
        req.url = backend + path;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body.dump();
        return Json::parse(session.request_checked(req).body);
    };
    // The code returned here is the key under which the backend remembers the device; posting it
    // to /dev/pair creates the active token row.
    const Json reg = post("/api/runner/register", {{"runner_id", "bench-runner"}, {"device_id", device_id}});
    post("/dev/pair", {{"code", reg.at("code")}});
}

struct RunResult {
    double seconds = 0;  // run time on the service's clock
    double cpu_percent = 0;
    long store_connections = 0;
    long backend_connections = 0;
};

RunResult run(SandboxChild& sandbox, const std::filesystem::path& dir, bool fake, double run_seconds) {
    const std::string store = "http://127.0.0.1:" + std::to_string(sandbox.store_port);
    const std::string backend = "http://127.0.0.1:" + std::to_string(sandbox.backend_port);
    // A separate device per run gives each its own registration and token.
    const std::string device_id = fake ? "bench-fake" : "bench-real";
    // The configuration must be on disk before the service is built. The temporary stream below
    // closes at the end of its statement, which flushes the file.
    std::filesystem::create_directories(dir / "appdata" / "ZervaRunner");
    std::ofstream(dir / "appdata" / "ZervaRunner" / ".env")
        << "SUPABASE_URL=" << store << "\nSUPABASE_ANON_KEY=sandbox-anon-key\nRUNNER_BACKEND_URL=" << backend
        << "\nDEVICE_ID=" << device_id << "\nBYBIT_API_KEY=\nBYBIT_API_SECRET=\n";
    pair_device(backend, device_id);
    // Taken after pairing, so the connections pair_device opened are not charged to the service.
    const Counts before = sandbox.counts();

    std::shared_ptr<zerva::testing::FakeClock> fake_clock;
    zerva::runner::RunnerServiceOptions options;
    if (fake) {
        fake_clock = std::make_shared<zerva::testing::FakeClock>(true);
        options.clock = fake_clock;
    }
    options.config_base = dir / "appdata";
    options.home_dir = dir / "home";
    options.program_dir = dir / "prog";

    RunResult result;
    {
        // The inner scope destroys the service before the second snapshot is taken.
        zerva::runner::RunnerService service(options);
        const double cpu0 = cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        service.start();
        if (fake) {
            // Sleeps in real time while the fake clock runs ahead. The loop may overshoot
            // run_seconds, so the result records the elapsed time actually reached.
            while (fake_clock->elapsed() < run_seconds) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds));
        }
        service.stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        // Always measured against real time: 0.3 s of CPU over 120 s gives 0.25 %. In the fake run
        // many service minutes fit into little real time, so main checks this figure for the real
        // run alone.
        result.cpu_percent = 100.0 * (cpu_seconds() - cpu0) / wall;
        result.seconds = fake ? fake_clock->elapsed() : wall;
    }
    const Counts after = sandbox.counts();
    result.store_connections = after.store - before.store;
    result.backend_connections = after.backend - before.backend;
    return result;
}

// At most one connection per peer per minute of run.
long connection_limit(double seconds) {
    // The division is cut to whole minutes with a floor of one: 600 s allows 10 connections, 90 s
    // allows 1, and 30 s also allows 1.
    return std::max(1L, static_cast<long>(seconds / 60.0));
}

void report(const char* name, const RunResult& r) {
    std::cout << name << ": " << r.seconds << " s on the service clock"
              << ", store connections " << r.store_connections << " (limit " << connection_limit(r.seconds)
              << ")"
              << ", backend connections " << r.backend_connections << ", cpu " << r.cpu_percent << " %"
              << ", peak rss so far " << peak_rss_mib() << " MiB" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    double fake_minutes = 10.0;
    double real_seconds = 0.0;
    // Arguments are taken as flag and value pairs; a value of 0 switches the run off.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--fake-minutes") {
            fake_minutes = std::atof(argv[i + 1]);
        } else if (flag == "--real-seconds") {
            real_seconds = std::atof(argv[i + 1]);
        } else {
            std::cerr << "usage: bench_idle_service [--fake-minutes M] [--real-seconds S]\n";
            return 2;
        }
    }
    // A fork copies just the calling thread, so a lock held by another thread would stay locked in
    // the child for ever.
    SandboxChild sandbox;  // forked before this process starts any thread
    zerva::common::settings().load_process_environment();
    zerva::common::service_logger()->set_level(spdlog::level::off);
    // With failbit set, inserts into std::cout do nothing until the clear() after the runs, which
    // the report needs in order to appear.
    std::cout.setstate(std::ios::failbit);  // the no-token lines are not the subject here
    const auto dir =
        std::filesystem::temp_directory_path() / ("zerva-bench-idle-" + std::to_string(getpid()));

    RunResult fake_result;
    RunResult real_result;
    if (fake_minutes > 0) {
        fake_result = run(sandbox, dir / "fake", true, fake_minutes * 60.0);
    }
    if (real_seconds > 0) {
        real_result = run(sandbox, dir / "real", false, real_seconds);
    }
    std::cout.clear();
    bool ok = true;
    if (fake_minutes > 0) {
        report("fake clock", fake_result);
        const long limit = connection_limit(fake_result.seconds);
        ok = ok && fake_result.store_connections <= limit && fake_result.backend_connections <= limit;
    }
    if (real_seconds > 0) {
        report("real clock", real_result);
        const long limit = connection_limit(real_result.seconds);
        ok = ok && real_result.cpu_percent <= 0.5 && real_result.store_connections <= limit &&
             real_result.backend_connections <= limit;
    }
    // Read once after both runs, since the peak covers the whole process life.
    const double rss = peak_rss_mib();
    std::cout << "peak rss " << rss << " MiB (limit 15)" << std::endl;
    ok = ok && rss <= 15.0;
    // With an error code the cleanup does not throw on a file system error, so leftovers cannot
    // change the verdict.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::cout << (ok ? "PASS" : "FAIL") << std::endl;
    return ok ? 0 : 1;
}
