#pragma once
// The program's log outputs: runner.log (rotating) in the configuration directory's `logs`
// folder and standard error from ERROR up, shared by ZervaRunner, runner_service and bybit_bridge.

#include <spdlog/logger.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/rotating_file_sink.h"

namespace zerva::shell {

struct LoggingOptions {
    std::optional<std::filesystem::path> config_dir;  // null: the platform's configuration directory
    std::size_t max_bytes = common::RotatingFileSink::DEFAULT_MAX_BYTES;
    std::size_t backup_count = common::RotatingFileSink::DEFAULT_BACKUP_COUNT;
    bool to_stderr = true;
};

// The log file's path for a configuration directory: logs/runner.log.
std::filesystem::path log_file_path(const std::filesystem::path& config_dir);

// Configures the "ZervaRunner" logger at DEBUG with the file and standard-error outputs,
// replacing those of an earlier call, and returns it. A log file that cannot be opened leaves
// standard error alone in place (reported there) rather than stopping the program.
std::shared_ptr<spdlog::logger> setup_logging(const LoggingOptions& options = {});

}  // namespace zerva::shell
