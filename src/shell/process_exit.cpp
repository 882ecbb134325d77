#include "shell/process_exit.h"

#include <mutex>
#include <vector>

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

}  // namespace zerva::shell
