#pragma once
// Module-level configuration helpers of the runner service: credential presence, numeric
// settings, the .env placeholder, device-id cleaning.

#include <string>
#include <string_view>

namespace zerva::runner {

// Both BYBIT_API_KEY and BYBIT_API_SECRET non-blank.
bool _bybit_credentials_present();

// Host name reduced to [A-Za-z0-9_-], runs of '-' collapsed, no leading/trailing '-'.
std::string _clean_host_name(std::string_view host_name);

// "pc-" + cleaned host name, or empty when nothing is left.
std::string _device_id_from_host_name(std::string_view host_name);

// The first eleven lines of the shell's template (no backend block), with a final line break.
std::string _env_placeholder_text();

inline constexpr const char* ENV_FILE_NAME = ".env";
inline constexpr const char* DEVICE_ID_FILE_NAME = "device_id.txt";
inline constexpr const char* RUNNER_ID_FILE_NAME = ".zerva_runner_id";

}  // namespace zerva::runner
