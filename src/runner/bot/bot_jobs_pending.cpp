// Placeholder periodic jobs until the strategy bot lands; the bot issue replaces this file.
// The poll loop calls them only while the bot runs with a symbol, which nothing can start yet.

#include "common/logging.h"
#include "runner/runner_service.h"

namespace zerva::runner {

void RunnerService::_do_price_ping() {
    common::get_logger(common::LOGGER_SERVICE)->debug("[PRICE_PING] bot jobs not available in this build");
}

void RunnerService::_do_bot_loop_log() {
    common::get_logger(common::LOGGER_SERVICE)->debug("[BOT_LOOP] bot jobs not available in this build");
}

void RunnerService::_do_bot_tick() {
    common::get_logger(common::LOGGER_SERVICE)->debug("[BOT_TICK] bot jobs not available in this build");
}

}  // namespace zerva::runner
