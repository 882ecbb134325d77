#pragma once
// Process settings are shared by every test in a program: these put back what a test found.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"

namespace zerva::testing {

// Takes a copy of all settings and restores exactly that copy on destruction: keys the test
// added are removed again, whoever set them.
class SettingsSnapshot {
  public:
    SettingsSnapshot() : _saved(common::settings().snapshot()) {}
    ~SettingsSnapshot() {
        auto& s = common::settings();
        s.clear();
        for (const auto& [k, v] : _saved) {
            s.set(k, v);
        }
    }
    SettingsSnapshot(const SettingsSnapshot&) = delete;
    SettingsSnapshot& operator=(const SettingsSnapshot&) = delete;

  private:
    std::map<std::string, std::string> _saved;
};

// Restores only the keys it was given or that went through set() and erase(): each gets its
// earlier value back, or is removed when it had none.
class SettingsGuard {
  public:
    SettingsGuard() = default;
    explicit SettingsGuard(const std::vector<std::string>& keys) {
        for (const auto& k : keys) {
            remember(k);
        }
    }
    ~SettingsGuard() {
        for (const auto& [k, v] : _saved) {
            if (v) {
                common::settings().set(k, *v);
            } else {
                common::settings().erase(k);
            }
        }
    }
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

    void set(const std::string& key, const std::string& value) {
        remember(key);
        common::settings().set(key, value);
    }
    void erase(const std::string& key) {
        remember(key);
        common::settings().erase(key);
    }

  private:
    void remember(const std::string& key) {
        if (_saved.count(key) == 0) {
            _saved[key] = common::settings().get(key);
        }
    }
    std::map<std::string, std::optional<std::string>> _saved;
};

}  // namespace zerva::testing
