#pragma once
// Named loggers sharing one set of sinks. ZervaRunner, runner_service and bybit_bridge all
// write through the same distribution sink, so the rotating file and standard error (added by
// the shell's logging set-up) and a test's capturing sink see every line.

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace zerva::common {

inline constexpr const char* LOGGER_APP = "ZervaRunner";
inline constexpr const char* LOGGER_SERVICE = "runner_service";
inline constexpr const char* LOGGER_EXCHANGE = "bybit_bridge";

// The named logger, created on first use at DEBUG on the shared sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The shared distribution sink every named logger writes to.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sinks();

}  // namespace zerva::common
