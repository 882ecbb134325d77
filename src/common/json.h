#pragma once
// JSON aliases: ordered wherever key order is visible (payloads, bodies, answers, log lines).

#include <nlohmann/json.hpp>

namespace zerva {
using Json = nlohmann::ordered_json;
}  // namespace zerva
