// zerva-command-bridge: the local bridge alone, serving until SIGINT or SIGTERM.

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "bridge/command_bridge.h"
#include "bridge/command_queue.h"
#include "common/logging.h"
#include "common/settings.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_signal(int) {
    g_stop = 1;
}

}  // namespace

int main() {
    using namespace zerva;
    common::settings().load_process_environment();
    common::set_output_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    auto log = common::get_logger(common::LOGGER_APP);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    try {
        bridge::BridgeServer server;
        const int port = server.start(bridge::bridge_port_setting());
        std::cout << "[bridge] listening on http://" << bridge::BRIDGE_HOST << ":" << port << std::endl;
        std::cout << "[bridge] writing to: " << bridge::commands_file().string() << std::endl;
        // Signal handlers may only set a flag; the main thread notices it within 100 ms.
        while (g_stop == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        server.stop();
    } catch (...) {
        common::log_exception(log, "[BRIDGE] errore start_bridge");
        return 1;
    }
    return 0;
}
