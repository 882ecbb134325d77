#include "shell/process_exit.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "common/process_exit.h"
#include "common/settings.h"
#include "runner/runner_service.h"
#include "shell/logging_setup.h"

namespace zerva::shell {

namespace {

// Never freed: reachable through this pointer until the process ends.
std::vector<std::shared_ptr<runner::RunnerService>>* kept() {
    static auto* services = new std::vector<std::shared_ptr<runner::RunnerService>>();
    return services;
}
std::mutex& kept_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

}  // namespace

void keep_until_process_end(std::shared_ptr<runner::RunnerService> service) {
    if (!service) {
        return;
    }
    std::lock_guard lock(kept_mutex());
    kept()->push_back(std::move(service));
}

void stop_kept_services() {
    std::vector<std::shared_ptr<runner::RunnerService>> services;
    {
        std::lock_guard lock(kept_mutex());
        services = *kept();
    }
    for (const auto& service : services) {
        try {
            if (service->is_running()) {
                service->stop();
            }
        } catch (const std::exception& e) {
            common::app_logger()->error("[EXE_ERROR] arresto del runner fallito: {}", e.what());
        }
    }
}

void end_without_display(const std::string& toolkit_message) {
    std::shared_ptr<spdlog::logger> log;
    try {
        log = setup_logging();
    } catch (const std::exception&) {
        log = common::app_logger();
    }
    const std::string display = common::settings().get("DISPLAY").value_or("");
    log->error(
        "[EXE_ERROR] nessun display disponibile (DISPLAY={}): Zerva Runner ha bisogno di una sessione "
        "grafica ({})",
        display.empty() ? "non impostato" : display, toolkit_message);
    log->info("Zerva Runner terminato");
    common::end_process(1);
}

void end_after_display_lost(const std::string& toolkit_message) {
    // The toolkit may report the loss from two threads; the first one ends the process, and a
    // second must not return into the toolkit's own exit meanwhile.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    auto log = common::app_logger();
    log->error("[EXE_ERROR] connessione al display persa, arresto del runner ({})", toolkit_message);
    stop_kept_services();
    log->info("Zerva Runner terminato");
    common::end_process(1);
}

}  // namespace zerva::shell
