#include "shell/process_exit.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/logging.h"
#include "runner/runner_service.h"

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

void flush_logs() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    common::shared_sinks()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

void exit_process(int code) {
    flush_logs();
    std::quick_exit(code);
}

}  // namespace zerva::shell
