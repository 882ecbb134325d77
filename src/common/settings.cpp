#include "common/settings.h"

#include <cmath>
#include <mutex>

#include "common/process_environment.h"
#include "common/text_forms.h"

namespace zerva::common {

namespace {
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}
}  // namespace

void Settings::load_process_environment() {
    const auto entries = process_environment_entries();
    std::unique_lock lock(_mutex);
    for (const auto& entry : entries) {
        // Windows keeps per-drive folders as "=C:=C:\dir": no name, not a setting.
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) {
            continue;
        }
        _values[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
}

std::optional<std::string> Settings::get(const std::string& key) const {
    std::shared_lock lock(_mutex);
    const auto it = _values.find(key);
    if (it == _values.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string Settings::get_trimmed(const std::string& key, const std::string& fallback) const {
    const auto v = get(key);
    return v ? trim(*v) : fallback;
}

double Settings::get_float(const std::string& key, double fallback) const {
    const std::string raw = get_trimmed(key);
    if (raw.empty()) {
        return fallback;
    }
    const auto v = parse_double(raw);
    return v && std::isfinite(*v) ? *v : fallback;
}

bool Settings::contains(const std::string& key) const {
    std::shared_lock lock(_mutex);
    return _values.count(key) != 0;
}

void Settings::set(const std::string& key, const std::string& value) {
    std::unique_lock lock(_mutex);
    _values[key] = value;
}

void Settings::erase(const std::string& key) {
    std::unique_lock lock(_mutex);
    _values.erase(key);
}

void Settings::clear() {
    std::unique_lock lock(_mutex);
    _values.clear();
}

std::map<std::string, std::string> Settings::snapshot() const {
    std::shared_lock lock(_mutex);
    return _values;
}

Settings& Settings::instance() {
    static Settings s;
    return s;
}

}  // namespace zerva::common
