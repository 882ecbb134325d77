#include "shell/logging_setup.h"

#include <exception>
#include <vector>

#include "common/logging.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zerva::shell {

namespace fs = std::filesystem;

fs::path log_file_path(const fs::path& config_dir) {
    return config_dir / "logs" / "runner.log";
}

std::shared_ptr<spdlog::logger> setup_logging(const LoggingOptions& options) {
    const fs::path config_dir = options.config_dir ? *options.config_dir : platform::config_dir();
    const fs::path file = log_file_path(config_dir);

    std::vector<spdlog::sink_ptr> sinks;
    std::string file_error;
    try {
        platform::create_private_dir(config_dir);
        fs::create_directories(file.parent_path());
        auto file_sink =
            std::make_shared<common::RotatingFileSink>(file, options.max_bytes, options.backup_count);
        file_sink->set_level(spdlog::level::debug);
        sinks.push_back(std::move(file_sink));
    } catch (const std::exception& e) {
        file_error = e.what();
    }
    if (options.to_stderr) {
        auto err_sink = common::make_line_sink(&platform::write_stderr);
        err_sink->set_level(spdlog::level::err);
        sinks.push_back(std::move(err_sink));
    }
    common::set_output_sinks(std::move(sinks));

    auto logger = common::app_logger();
    logger->set_level(spdlog::level::debug);
    if (!file_error.empty()) {
        logger->error("Impossibile aprire il file di log {}: {}", platform::path_text(file), file_error);
    }
    return logger;
}

}  // namespace zerva::shell
