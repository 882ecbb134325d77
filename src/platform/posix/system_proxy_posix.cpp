#include "platform/system_proxy.h"

namespace zerva::platform {

// No system-wide proxy setting beyond the environment, which libcurl reads itself.
std::optional<std::string> system_proxy_for(const std::string&, const std::string&) {
    return std::nullopt;
}

}  // namespace zerva::platform
