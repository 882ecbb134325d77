// The command language: any text is either a record with kind, action and raw_text, or nothing.

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "runner/dispatch/command_parser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zerva::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = zerva::runner::_parse_command(zerva::fuzz::as_text(data, size));
    if (parsed) {
        // A recognised command always names what it is and what was typed.
        if (!parsed->is_object() || !(*parsed)["kind"].is_string() || !(*parsed)["action"].is_string() ||
            !(*parsed)["raw_text"].is_string()) {
            std::abort();
        }
        (void)parsed->dump(-1, ' ', false, zerva::Json::error_handler_t::replace);
    }
    return 0;
}
