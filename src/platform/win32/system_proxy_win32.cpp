// windows.h must come before winhttp.h.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include "platform/system_proxy.h"
#include "platform/win32/utf_win32.h"

namespace zerva::platform {

namespace {

std::string take(LPWSTR text) {
    if (text == nullptr) {
        return {};
    }
    std::string out = win32::narrow(text);
    GlobalFree(text);
    return out;
}

}  // namespace

// The user's manual proxy ("Use a proxy server" in Windows' settings). A set-up script or
// automatic detection needs a network fetch and a script engine: those stay direct.
std::optional<std::string> system_proxy_for(const std::string& scheme, const std::string& host) {
    if (is_loopback_host(host)) {
        return std::nullopt;
    }
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&config) == FALSE) {
        return std::nullopt;
    }
    take(config.lpszAutoConfigUrl);
    const std::string proxies = take(config.lpszProxy);
    const std::string bypass = take(config.lpszProxyBypass);
    if (proxies.empty()) {
        return std::nullopt;
    }
    return proxy_from_lists(scheme, host, proxies, bypass);
}

}  // namespace zerva::platform
