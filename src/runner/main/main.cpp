// zerva-runner-service: the runner service without the tray, or the DEBUG_TRADE self-test.

#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "platform/console.h"
#include "runner/process_exit.h"
#include "runner/runner_service.h"

namespace {

using zerva::Json;
namespace common = zerva::common;

bool interrupted() {
    return zerva::platform::interrupt_raised();
}

// The level as the log names it (WARNING, not "warning").
class LevelNameFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string name = common::level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

// "2025-03-01 14:05:09 [INFO] message": the standalone form, without the logger name.
std::unique_ptr<spdlog::formatter> standalone_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S [%*] %v");
    return formatter;
}

void ensure_logging() {
    auto sinks = common::shared_sinks();
    if (!sinks->sinks().empty()) {
        return;
    }
    auto err = zerva::common::make_line_sink(&zerva::platform::write_stderr);
    err->set_level(spdlog::level::info);
    err->set_formatter(standalone_formatter());
    sinks->add_sink(err);
}

// Opens a long of 0.01 ETHUSDT on the test network; touches neither the backend nor the store.
int _test_trade_debug() {
    // The self-test runs without the service: an adapter of its own.
    zerva::exchange::BybitAdapter adapter;
    auto& settings = common::settings();
    if (settings.get_trimmed("BYBIT_API_KEY").empty() || settings.get_trimmed("BYBIT_API_SECRET").empty()) {
        common::service_logger()->error(
            "[DEBUG_TRADE] BYBIT_API_KEY e BYBIT_API_SECRET richieste per il test");
        return 1;
    }
    try {
        common::service_logger()->info("[DEBUG_TRADE] Apertura long 0.01 ETHUSDT...");
        const auto answer = adapter.open_long("ETHUSDT", 0.01);
        const Json reply = answer ? *answer : Json();
        if (zerva::exchange::_answer_ret_code(reply) == 0) {
            const Json result = reply.is_object() ? reply.value("result", Json::object()) : Json::object();
            const Json order_id = result.is_object() ? result.value("orderId", Json()) : Json();
            common::service_logger()->info("TEST SUCCESSO!");
            common::service_logger()->info("Order ID: {}", common::text_str(order_id));
            return 0;
        }
        const Json message = reply.is_object() ? reply.value("retMsg", Json()) : Json();
        common::service_logger()->error("[DEBUG_TRADE] TEST FALLITO: Bybit API error: {} (code: {})",
                                        common::text_str(message), zerva::exchange::_answer_ret_code(reply));
    } catch (const std::exception& e) {
        common::log_exception(common::service_logger(),
                              fmt::format("[DEBUG_TRADE] TEST FALLITO: {}", e.what()));
    }
    return 1;
}

// Sleeps about `seconds`, returning early when an interrupt arrives.
void pause_unless_interrupted(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!interrupted() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// --version and --help answer before anything reads the profile, so an install check leaves the
// user's files alone. -1: no such option, run the service.
int answer_option(int argc, char** argv) {
    if (argc < 2) {
        return -1;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("zerva-runner-service %s\n", ZERVA_VERSION);
        return 0;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::printf(
            "Usage: zerva-runner-service [--version | --help]\n"
            "Runs the Zerva runner service without the tray until SIGINT or SIGTERM.\n"
            "DEBUG_TRADE=1 runs the exchange self-test instead.\n");
        return 0;
    }
    std::fprintf(stderr, "zerva-runner-service: unknown option %s (see --help)\n", argv[1]);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int answered = answer_option(argc, argv); answered >= 0) {
        return answered;
    }
    common::settings().load_process_environment();
    ensure_logging();

    if (common::settings().get_trimmed("DEBUG_TRADE") == "1") {
        return _test_trade_debug();
    }

    // The handler only raises the flag; the loop below does the work outside signal context.
    // SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C and the console's close, log-off and
    // shut-down.
    zerva::platform::install_interrupt_handler();

    // Never destroyed: on an interrupt the poll thread may still be blocked in a backend call
    // after stop()'s wait, and ends with the process instead (see process_exit.h).
    zerva::runner::RunnerService& service = zerva::runner::process_service();
    service.exchange_adapter().init();  // DEMO_MODE read once, before any trade
    if (!service.start()) {
        common::service_logger()->error("Impossibile avviare RunnerService");
        common::end_process(1);
    }
    common::service_logger()->info("RunnerService avviato. In esecuzione...");
    try {
        while (service.is_running()) {
            pause_unless_interrupted(1.0);
            if (interrupted()) {
                common::service_logger()->info("Interruzione ricevuta, fermando servizio...");
                zerva::runner::stop_service_and_exit(service, 0);
            }
        }
    } catch (const std::exception& e) {
        common::log_exception(common::service_logger(),
                              fmt::format("Errore durante l'esecuzione: {}", e.what()));
        zerva::runner::stop_service_and_exit(service, 1);
    }
    // The poll thread ended without being asked to: its start-up failed.
    common::end_process(1);
}
