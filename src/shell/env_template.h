#pragma once
// The configuration file at program start: created from the template when absent, given the
// backend block when it names no backend.

#include <filesystem>
#include <optional>
#include <string>

namespace zerva::shell {

// The full 14-line template with the platform's line endings.
std::string env_template_text();

// Creates `.env` in the configuration directory (null: the platform's) or appends the backend
// block when no line assigns RUNNER_BACKEND_URL. Never throws; file errors are logged.
void ensure_env_template(const std::optional<std::filesystem::path>& config_dir = std::nullopt);

// Loads `.env` (when present) into the settings, so that what the bridge reads before the
// service's own load (BRIDGE_PORT) comes from the file too. Never throws; a failed read is logged.
void load_env_before_bridge(const std::optional<std::filesystem::path>& config_dir = std::nullopt);

}  // namespace zerva::shell
