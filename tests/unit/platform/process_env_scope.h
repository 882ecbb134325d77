#pragma once
// Sets variables in the real process environment (what a new process would inherit, read the
// way the platform reads it) and puts the earlier values back when the scope ends.

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zerva::testing {

class ProcessEnvScope {
  public:
    ProcessEnvScope() = default;
    ProcessEnvScope(const ProcessEnvScope&) = delete;
    ProcessEnvScope& operator=(const ProcessEnvScope&) = delete;
    ~ProcessEnvScope() {
        for (const auto& [key, value] : _saved) {
            put(key, value);
        }
    }

    // The value as the platform's own path text: UTF-16 on Windows, bytes elsewhere.
    void set(const std::string& key, const std::filesystem::path& value) {
        if (_saved.count(key) == 0) {
            _saved[key] = get(key);
        }
        put(key, value.native());
    }

  private:
    using Native = std::filesystem::path::string_type;

#ifdef _WIN32
    static std::wstring wide_key(const std::string& key) {
        return std::wstring(key.begin(), key.end());
    }
    static std::optional<Native> get(const std::string& key) {
        const DWORD n = GetEnvironmentVariableW(wide_key(key).c_str(), nullptr, 0);
        if (n == 0) {
            return std::nullopt;
        }
        std::wstring buf(n, L'\0');
        buf.resize(GetEnvironmentVariableW(wide_key(key).c_str(), buf.data(), n));
        return buf;
    }
    static void put(const std::string& key, const std::optional<Native>& value) {
        SetEnvironmentVariableW(wide_key(key).c_str(), value ? value->c_str() : nullptr);
    }
#else
    static std::optional<Native> get(const std::string& key) {
        const char* v = ::getenv(key.c_str());
        return v ? std::optional<Native>(v) : std::nullopt;
    }
    static void put(const std::string& key, const std::optional<Native>& value) {
        if (value) {
            ::setenv(key.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(key.c_str());
        }
    }
#endif

    std::map<std::string, std::optional<Native>> _saved;
};

}  // namespace zerva::testing
