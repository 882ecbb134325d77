#pragma once
// Ending the desktop program. Daemon threads (poll loop, bridge, tooltip refresher) may still
// be inside the service when the user exits, so the process must end without running the
// destructors of objects they use (common::end_process flushes the logs and ends at once).

#include <memory>

namespace zerva::runner {
class RunnerService;
}

namespace zerva::shell {

// Keeps the service alive until the process ends: it is never destroyed while a thread may
// still be inside it.
void keep_until_process_end(std::shared_ptr<runner::RunnerService> service);

}  // namespace zerva::shell
