#include "runner/runner_service.h"

namespace zerva::runner {

// Construction does no input or output; the destructor lives with the lifecycle in poll_loop.cpp.
RunnerService::RunnerService() : RunnerService(RunnerServiceOptions{}) {}

RunnerService::RunnerService(RunnerServiceOptions options)
    : _options(std::move(options)), _clock(_options.clock ? _options.clock : common::system_clock()) {}

}  // namespace zerva::runner
