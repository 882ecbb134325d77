#include "runner/process_exit.h"

#include <utility>

namespace zerva::runner {

RunnerService& process_service(RunnerServiceOptions options) {
    // Leaked on purpose (see the header): a static object would be destroyed at exit.
    static RunnerService* const service = new RunnerService(std::move(options));
    return *service;
}

void stop_service_and_exit(RunnerService& service, int code) {
    service.stop();
    common::end_process(code);
}

}  // namespace zerva::runner
