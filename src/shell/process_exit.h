#pragma once
// Ending the desktop program. Daemon threads (poll loop, bridge, tooltip refresher) may still
// be inside the service when the user exits, so the process must end without running the
// destructors of objects they use (common::end_process flushes the logs and ends at once).

#include <memory>
#include <string>

namespace zerva::runner {
class RunnerService;
}

namespace zerva::shell {

// Keeps the service alive until the process ends: it is never destroyed while a thread may
// still be inside it.
void keep_until_process_end(std::shared_ptr<runner::RunnerService> service);

// Stops every kept service that still runs (each stop waits at most as long as stop() does).
void stop_kept_services();

// The toolkit could not reach a display at start: a clear line on standard error and in
// runner.log, then exit code 1. Nothing else of the start-up has run.
[[noreturn]] void end_without_display(const std::string& toolkit_message);

// The display went away under a running program: the reason logged, the service stopped, the
// closing line written, exit code 1.
[[noreturn]] void end_after_display_lost(const std::string& toolkit_message);

}  // namespace zerva::shell
