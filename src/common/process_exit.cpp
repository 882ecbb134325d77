#include "common/process_exit.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/logging.h"

namespace zerva::common {

void flush_process_output() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    flush_logs();
    std::cout.flush();
    std::cerr.flush();
    // quick_exit ends with _Exit, which leaves C stdio buffers unwritten.
    std::fflush(nullptr);
}

void end_process(int code) {
    flush_process_output();
    std::quick_exit(code);
}

}  // namespace zerva::common
