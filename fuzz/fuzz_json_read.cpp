// The loose JSON readers on values of any shape: never a crash, and numbers they return are
// finite.

#include <cmath>
#include <cstdlib>

#include "common/json_read.h"
#include "fuzz/fuzz_support.h"

using zerva::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zerva::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace c = zerva::common;
    const auto value = zerva::fuzz::as_json(zerva::fuzz::as_text(data, size));
    if (!value) {
        return 0;
    }
    const auto check = [](const Json& v) {
        (void)c::is_blank(v);
        (void)c::is_filled(v);
        (void)c::text_of(v);
        (void)c::read_integer(v);
        if (const auto n = c::read_number(v); n && !std::isfinite(*n)) {
            std::abort();
        }
        if (const auto p = c::read_positive(v); p && !(*p > 0.0 && std::isfinite(*p))) {
            std::abort();
        }
    };
    check(*value);
    for (const char* key : {"qty", "price", "retCode", "id", "payload"}) {
        (void)c::has_member(*value, key);
        check(c::field(*value, key));
    }
    check(c::first_filled(*value, {"take_profit", "tp", "takeProfit"}));
    return 0;
}
