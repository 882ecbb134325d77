#pragma once
// The runner's slash-command language: "/trade open long BTCUSDT 0.01" and its siblings.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zerva::runner {

// The ParsedCommand of a command text (`kind`, `action`, `raw_text` and the form's arguments),
// or null when the text is not a recognised command.
std::optional<Json> _parse_command(std::string_view text);

// A number word with a decimal comma in the point form ("0,5" gives "0.5"); a word with no comma
// as it is; absent when a comma comes with another separator ("1.000,5", "1,0,5").
std::optional<std::string> decimal_point_form(std::string_view word);
// The payload with each quantity or price written as text with a decimal comma ("0,5") in the
// point form; every other value as it is.
Json with_decimal_points(const Json& payload);

}  // namespace zerva::runner
