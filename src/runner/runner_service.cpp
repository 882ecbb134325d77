#include "runner/runner_service.h"

namespace zerva::runner {

RunnerService::RunnerService() : RunnerService(RunnerServiceOptions{}) {}

RunnerService::RunnerService(RunnerServiceOptions options)
    : _options(std::move(options)), _clock(_options.clock ? _options.clock : common::system_clock()) {}

RunnerService::~RunnerService() {
    // The process may end while the poll thread runs; never destroy a joinable thread.
    _stop_event.set();
    if (_thread && _thread->joinable()) {
        _thread->detach();
    }
}

}  // namespace zerva::runner
