#pragma once
// Named loggers sharing one set of sinks. ZervaRunner, runner_service and bybit_bridge all
// write through the same distribution sink, so the rotating file and standard error (added by
// the shell's logging set-up) and a test's capturing sink see every line.

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::common {

inline constexpr const char* LOGGER_APP = "ZervaRunner";
inline constexpr const char* LOGGER_SERVICE = "runner_service";
inline constexpr const char* LOGGER_EXCHANGE = "bybit_bridge";

// The named logger, created on first use at DEBUG on the shared sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);
// The runner service's logger, the desktop program's (tray, windows, bridge) and the exchange
// adapter's: the getters every file of theirs writes through.
inline std::shared_ptr<spdlog::logger> service_logger() {
    return get_logger(LOGGER_SERVICE);
}
inline std::shared_ptr<spdlog::logger> app_logger() {
    return get_logger(LOGGER_APP);
}
inline std::shared_ptr<spdlog::logger> exchange_logger() {
    return get_logger(LOGGER_EXCHANGE);
}

// The shared distribution sink every named logger writes to.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sinks();

// DEBUG, INFO, WARNING, ERROR, CRITICAL (trace shows as DEBUG; off as NOTSET).
std::string level_name(spdlog::level::level_enum level);

// "2025-03-01 14:05:09 [INFO] ZervaRunner: message", local time, one line ending per record.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// A sink handing each formatted line to write (standard error through the console writer).
spdlog::sink_ptr make_line_sink(void (*write)(std::string_view));

// Replaces the output sinks (file, standard error) attached by the previous call on the shared
// sinks; any other sink there (a test's capture) stays. Each sink gets the line formatter.
void set_output_sinks(std::vector<spdlog::sink_ptr> sinks);

// The error's trace as text lines: "Traceback (most recent call last):" and then one
// "Type: text" line per error, outermost last (nested errors first, as they were raised).
std::string trace_text(const std::exception_ptr& error);

// Logs `message` with the trace of the error being handled (call inside a catch block) on the
// following lines, the way an error log with its trace reads.
void log_exception(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
                   spdlog::level::level_enum level = spdlog::level::err);
// The same with a given error: for failures that reach the code as values (an HTTP error status)
// but are logged with a trace like a raised error.
void log_exception(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
                   const std::exception_ptr& error, spdlog::level::level_enum level = spdlog::level::err);

}  // namespace zerva::common
