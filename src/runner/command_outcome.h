#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zerva::runner {

// Outcome of every command handler.
struct CommandOutcome {
    bool ok = false;
    std::optional<std::string> error;
    static CommandOutcome success() { return {true, std::nullopt}; }
    static CommandOutcome failure(std::string message) { return {false, std::move(message)}; }
};

}  // namespace zerva::runner
