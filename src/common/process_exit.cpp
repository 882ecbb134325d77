#include "common/process_exit.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/logging.h"

namespace zerva::common {

void flush_process_output() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    shared_sinks()->flush();
    std::cout.flush();
    std::cerr.flush();
    // _Exit leaves C stdio buffers unwritten.
    std::fflush(nullptr);
}

void end_process(int code) {
    flush_process_output();
    // No at_quick_exit handlers are registered, so _Exit is quick_exit without the one call
    // mingw's C runtime lacks; the buffers were flushed above.
    std::_Exit(code);
}

}  // namespace zerva::common
