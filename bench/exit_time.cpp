// How long zerva-runner-service takes from SIGTERM / SIGINT to its end: idle (the poll thread
// waiting between passes) and with a next-command call held open by a proxy in front of the
// backend. Prints the median and the range of several runs per case.
//
//   bench_exit_time [--runs N]      (default 5)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/http_session.h"
#include "sandbox/backend/backend_server.h"
#include "sandbox/store/store_server.h"
#include "support/backend_fault_proxy.h"

namespace {

using zerva::Json;
namespace fs = std::filesystem;

// Resolves the service next to this benchmark's own executable, so the working directory does not
// matter: /b/bench/bench_exit_time gives /b, then /b/src/runner/zerva-runner-service.
fs::path service_program() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "runner" /
           "zerva-runner-service";
}

// Registers the device, then posts the code from that answer to the pairing route. Both answers
// must parse as JSON, because the helper parses each one.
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
    const Json reg = post("/api/runner/register", {{"runner_id", "bench-exit"}, {"device_id", device_id}});
    post("/dev/pair", {{"code", reg.at("code")}});
}

// Reads the child's standard error until `needle` (empty: the end) or 15 s.
bool read_until(int fd, std::string& out, const std::string& needle) {
    // One deadline for the whole call: each poll gets only the time left, so a child that keeps
    // logging cannot extend the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // `out` keeps its text between calls, so a needle that came in with an earlier chunk is found
    // here without another read.
    while (needle.empty() || out.find(needle) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            // End of file is success only when the caller asked for the end; with a needle it
            // means the child went without printing it.
            return needle.empty();
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// The defaults mark a run that failed; main counts a run as good only with seconds >= 0 and exit
// code 0.
struct Run {
    double seconds = -1;
    int exit_code = -1;
};

// One child from its "[CMD_POLL] started" line to its end after `signal`.
Run run_once(const fs::path& dir, zerva::testing::BackendFaultProxy* held, int signal) {
    const auto program = service_program();
    const std::string appdata = "APPDATA=" + (dir / "appdata").string();
    const std::string home = "HOME=" + (dir / "home").string();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // This is the child's entire environment: nothing is inherited from the shell, so variables
    // set there cannot change the result. The strings above must outlive the spawn, since only
    // their pointers are stored.
    char* const envp[] = {const_cast<char*>(appdata.c_str()), const_cast<char*>(home.c_str()), nullptr};
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return {};
    }
    std::string out;
    bool ready = read_until(fds[0], out, "[CMD_POLL] started");
    if (held != nullptr) {
        // If the start line never came, the short circuit skips this wait.
        ready = ready && held->wait_for_held_call(std::chrono::seconds(10));
    } else {
        // Let the first pass reach its wait between passes.
        ready = ready && read_until(fds[0], out, "NO COMMAND (204)");
    }
    // Taken before the kill, so the delivery of the signal is part of the measured time.
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, signal);
    // Draining the pipe keeps the child from blocking on its last log lines. The end shows only
    // when no write end is left open, hence the parent's close of its own copy after the spawn.
    read_until(fds[0], out, "");
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ::close(fds[0]);
    // Checked only after the signal and waitpid, so a child that never got ready is still ended
    // and reaped.
    if (!ready) {
        std::fprintf(stderr, "child never got ready:\n%s\n", out.c_str());
        return {};
    }
    // A child killed by the signal instead of exiting yields -1, which main counts as a failure.
    return {seconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Sorts its own copy, so the caller's order stays. Needs at least one value: {3, 1, 2} gives 2,
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") {
            // atoi turns text that is no number into 0, which max raises to 1, so the statistics
            // below have a value to work on.
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    zerva::sandbox::StoreServer store;
    store.start("127.0.0.1", 0);
    zerva::sandbox::BackendOptions backend_options;
    backend_options.store = store.db();
    zerva::sandbox::BackendServer backend(backend_options);
    backend.start("127.0.0.1", 0);
    const std::string backend_url = "http://127.0.0.1:" + std::to_string(backend.port());

    const fs::path dir = fs::temp_directory_path() / ("zerva-bench-exit-" + std::to_string(::getpid()));
    // The stream that writes .env below does not create directories, so they must exist first.
    fs::create_directories(dir / "appdata" / "ZervaRunner");
    fs::create_directories(dir / "home");
    const std::string device_id = "bench-exit";
    pair_device(backend_url, device_id);

    struct Case {
        const char* name;
        int signal;
        bool held;
    };
    const Case cases[] = {{"idle, SIGTERM", SIGTERM, false},
                          {"idle, SIGINT", SIGINT, false},
                          {"held next-command, SIGTERM", SIGTERM, true}};
    bool all_clean = true;
    for (const auto& c : cases) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            // A fresh proxy per run: each one holds its first next-command call until it goes.
            auto proxy = std::make_unique<zerva::testing::BackendFaultProxy>("127.0.0.1", backend.port());
            if (c.held) {
                proxy->hold("/api/runner/next-command");
            }
            // Rewritten for each run because the proxy's address changes. The temporary stream
            // closes at the end of the statement, so the file is complete before the child starts.
            std::ofstream(dir / "appdata" / "ZervaRunner" / ".env", std::ios::trunc)
                << "SUPABASE_URL=http://127.0.0.1:" << store.port()
                << "\nSUPABASE_ANON_KEY=sandbox-anon-key\nRUNNER_BACKEND_URL=" << proxy->base_url()
                << "\nDEVICE_ID=" << device_id << "\nBYBIT_API_KEY=\nBYBIT_API_SECRET=\n";
            const Run run = run_once(dir, c.held ? proxy.get() : nullptr, c.signal);
            // Released only after run_once has reaped the child, so the call stays held for the
            // whole measured exit.
            proxy->release();
            all_clean = all_clean && run.seconds >= 0 && run.exit_code == 0;
            times.push_back(run.seconds);
        }
        // lo and hi point into `times`; they stay valid because median works on a copy.
        const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
        std::printf("%-28s median %.3f s  (min %.3f, max %.3f, %d runs)\n", c.name, median(times), *lo, *hi,
                    runs);
    }
    backend.stop();
    store.stop();
    std::error_code ec;
    // With the error code overload, a failed clean-up does not throw and leaves the result alone.
    fs::remove_all(dir, ec);
    if (!all_clean) {
        std::printf("FAIL: a run did not end with exit code 0\n");
        return 1;
    }
    return 0;
}
