#include "platform/system_proxy.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace zerva::platform {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Entries split at ';', ',' or blanks, the separators Windows' lists use.
std::vector<std::string> entries(const std::string& list) {
    std::vector<std::string> out;
    std::string current;
    for (const char c : list) {
        if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) {
                out.push_back(current);
            }
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

// A bypass pattern: '*' stands for any run of characters; case does not count.
bool glob_matches(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) {
        return text.empty();
    }
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (glob_matches(pattern.substr(1), text.substr(skip))) {
                return true;
            }
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() &&
           glob_matches(pattern.substr(1), text.substr(1));
}

bool bypassed(const std::string& host, const std::string& bypass) {
    for (const auto& raw : entries(bypass)) {
        const std::string pattern = lower(raw);
        // "<local>": a name without a dot, as an intranet server's.
        if (pattern == "<local>" ? host.find('.') == std::string::npos && host.find(':') == std::string::npos
                                 : glob_matches(pattern, host)) {
            return true;
        }
    }
    return false;
}

std::string as_proxy_url(const std::string& entry) {
    return entry.find("://") != std::string::npos ? entry : "http://" + entry;
}

}  // namespace

bool is_loopback_host(const std::string& host_text) {
    std::string host = lower(host_text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" ||
        (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) {
        return true;
    }
    // 127.0.0.0/8, written as a dotted quad.
    if (host.rfind("127.", 0) != 0) {
        return false;
    }
    int dots = 0;
    for (const char c : host) {
        if (c == '.') {
            ++dots;
        } else if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return dots == 3;
}

std::optional<std::string> proxy_from_lists(const std::string& scheme, const std::string& host,
                                            const std::string& proxies, const std::string& bypass) {
    const std::string name = lower(host);
    if (is_loopback_host(name) || bypassed(name, bypass)) {
        return std::nullopt;
    }
    const std::string wanted = lower(scheme);
    for (const auto& entry : entries(proxies)) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos) {
            return as_proxy_url(entry);  // one proxy for every scheme
        }
        if (lower(entry.substr(0, eq)) == wanted && eq + 1 < entry.size()) {
            return as_proxy_url(entry.substr(eq + 1));
        }
    }
    return std::nullopt;
}

}  // namespace zerva::platform
