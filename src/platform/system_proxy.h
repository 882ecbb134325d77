#pragma once
// The proxy the system's own settings name for an address, for when the environment names
// none: on Windows the current user's Internet settings (what the browser uses), elsewhere
// nothing (libcurl reads the environment itself). Loopback addresses always go direct.

#include <optional>
#include <string>

namespace zerva::platform {

// Whether host_text (as a URL gives it: "127.0.0.1", "[::1]", "localhost") is this machine.
bool is_loopback_host(const std::string& host_text);

// The proxy ("http://host:port") for scheme://host/ under Windows' proxy list ("host:port", or
// "http=h:p;https=h2:p2") and bypass list ("<local>;*.corp;10.*"); none: direct.
std::optional<std::string> proxy_from_lists(const std::string& scheme, const std::string& host,
                                            const std::string& proxies, const std::string& bypass);

// The proxy the system's settings name for scheme://host/; none: direct.
std::optional<std::string> system_proxy_for(const std::string& scheme, const std::string& host);

}  // namespace zerva::platform
