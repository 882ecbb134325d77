#pragma once
// How a component writes its events: through the backend link, which the service wires in.

#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace zerva::runner {

// Sends the event and waits: the new event's id; null when not written.
using WriteEvent = std::function<Json(const std::string& type, const std::optional<std::string>& command_id,
                                      const std::optional<Json>& payload)>;
// An event no step reads the answer of: queued and sent in order while the caller goes on.
using PostEvent = std::function<void(const std::string& type, const std::optional<std::string>& command_id,
                                     const std::optional<Json>& payload)>;

}  // namespace zerva::runner
