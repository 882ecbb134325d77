#pragma once
// Small readers shared by the bot's files.

#include <optional>
#include <string>

#include "common/json.h"

namespace zerva::runner::bot {

// Candles asked for by each tick; the newest of them is still forming and is not evaluated.
constexpr int CANDLE_LIMIT = 200;
constexpr int CLOSED_CANDLES_PER_TICK = CANDLE_LIMIT - 1;

// Rounded to `decimals` places, nearest with ties to even on the exact binary value.
double round_to(double value, int decimals);

// Absent, null, or text that is empty after trimming.
bool is_blank(const Json& value);

// The optional number as JSON (null when absent).
inline Json json_of(const std::optional<double>& value) {
    return value ? Json(*value) : Json();
}

// A JSON object, or a non-blank text that parses into one (non-empty when asked); null otherwise.
Json object_block(const Json& value, bool require_non_empty);

// Upper-cased trimmed text of a text value; empty for anything else.
std::string upper_text(const Json& value);

}  // namespace zerva::runner::bot
