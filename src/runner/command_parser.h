#pragma once
// The runner's slash-command language: "/trade open long BTCUSDT 0.01" and its siblings.

#include <optional>
#include <string_view>

#include "common/json.h"

namespace zerva::runner {

// The ParsedCommand of a command text (`kind`, `action`, `raw_text` and the form's arguments),
// or null when the text is not a recognised command.
std::optional<Json> _parse_command(std::string_view text);

}  // namespace zerva::runner
