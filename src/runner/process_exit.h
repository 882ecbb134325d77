#pragma once
// The service's side of ending the process: the one service object outlives every thread that
// may use it, and the exit never waits longer than stop() does.

#include "common/process_exit.h"
#include "runner/runner_service.h"

namespace zerva::runner {

// The process's one RunnerService, made by the first call (with that call's options; later calls
// return the same object). It is never destroyed: its poll thread is a daemon thread that may be
// blocked in a backend call when the process ends, and must never run on a destroyed object.
RunnerService& process_service(RunnerServiceOptions options = {});

// Stops the service (stop() waits at most 5.0 s for a pass still in a call), flushes the logs and
// ends the process with `code`, leaving a poll thread that is still busy to end with it.
[[noreturn]] void stop_service_and_exit(RunnerService& service, int code);

}  // namespace zerva::runner
