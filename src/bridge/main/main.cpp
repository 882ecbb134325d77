// zerva-command-bridge: the local bridge alone, serving until SIGINT or SIGTERM.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "bridge/command_bridge.h"
#include "bridge/command_queue.h"
#include "bridge/env_file.h"
#include "common/env_text.h"
#include "common/logging.h"
#include "common/settings.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace {

// Raised in a signal handler, which may run on any thread, and read by another: an atomic,
// not a volatile sig_atomic_t, which holds only within one thread.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_signal(int) {
    g_stop.store(true);
}

}  // namespace

int main() {
    using namespace zerva;
    common::settings().load_process_environment();
    common::set_output_sinks({common::make_line_sink(&platform::write_stderr)});
    // The configuration file wins over the environment, as in the service, so that its
    // BRIDGE_PORT is the port bound below. Nothing is created when it is absent.
    try {
        const auto env_path = bridge::config_dir() / ".env";
        std::error_code ec;
        if (std::filesystem::exists(env_path, ec)) {
            common::load_dotenv(env_path);
        }
    } catch (const std::exception& e) {
        common::app_logger()->error("Errore caricamento .env: {}", e.what());
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    // Signal handlers may only set a flag; this thread notices it within 100 ms and stops the
    // server, which ends start_bridge on the main thread.
    std::thread watcher;
    const bool ok = bridge::start_bridge({}, [&](bridge::BridgeServer& server) {
        platform::write_text(stdout, "[bridge] listening on http://" + std::string(bridge::BRIDGE_HOST) +
                                         ":" + std::to_string(server.port()) + "\n");
        platform::write_text(stdout,
                             "[bridge] writing to: " + platform::path_text(bridge::commands_file()) + "\n");
        std::fflush(stdout);
        watcher = std::thread([&server] {
            while (!g_stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            server.stop();
        });
    });
    if (!watcher.joinable()) {
        return 1;  // not bound; start_bridge logged why
    }
    if (!g_stop.load()) {
        // The server ended on its own (its accept loop failed): the watcher must never reach
        // the server that is gone, so end here without waiting for it.
        std::cerr << "[bridge] server ended unexpectedly" << std::endl;
        std::_Exit(1);
    }
    watcher.join();
    return ok ? 0 : 1;
}
