#pragma once
// Process-wide configuration. Filled from the process environment at start; loading .env writes
// into it. To the rest of the program this *is* the environment: nothing reads getenv afterwards.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zerva::common {

class Settings {
  public:
    Settings() = default;

    // Copies the current process environment (call once, early, before threads start).
    void load_process_environment();

    // The raw value, as the environment would give it (not trimmed); absent when never set.
    std::optional<std::string> get(const std::string& key) const;
    // The trimmed value, or the fallback when absent.
    std::string get_trimmed(const std::string& key, const std::string& fallback = "") const;
    // The trimmed value read as a number; the fallback when absent, blank, unreadable or not
    // finite ("nan" or "inf" would turn a limit off or make a wait endless).
    double get_float(const std::string& key, double fallback) const;
    bool contains(const std::string& key) const;
    void set(const std::string& key, const std::string& value);
    // Tests only: forget a key. The program itself never removes keys.
    void erase(const std::string& key);
    void clear();
    std::map<std::string, std::string> snapshot() const;

    // The one process-wide store.
    static Settings& instance();

  private:
    mutable std::shared_mutex _mutex;
    std::map<std::string, std::string> _values;
};

inline Settings& settings() {
    return Settings::instance();
}

}  // namespace zerva::common
