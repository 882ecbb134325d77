#pragma once
// Where things live on this platform.

#include <filesystem>
#include <string>

namespace zerva::platform {

// Windows: %APPDATA%, else %USERPROFILE%\AppData\Roaming.
// Linux: $APPDATA when set, else $XDG_CONFIG_HOME, else ~/.config. (Read through Settings.)
std::filesystem::path app_data_base();
// Windows: %USERPROFILE%. Linux: $HOME.
std::filesystem::path home_dir();
// The machine's host name (may be empty).
std::string host_name();
// Folder of the running executable (program-files folder).
std::filesystem::path executable_dir();

// A path as UTF-8 text, for log lines and messages. path::string() would give the ANSI code
// page on Windows, which mangles (or refuses) a profile folder named outside it.
inline std::string path_text(const std::filesystem::path& p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

// A path from UTF-8 text (settings, files). path(std::string) would read the text in the ANSI
// code page on Windows; char8_t text is UTF-8 on every platform.
inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline constexpr const char* CONFIG_DIR_NAME = "ZervaRunner";
// The configuration directory under an application-data base: `base`/ZervaRunner.
inline std::filesystem::path config_dir(const std::filesystem::path& base) {
    return base / CONFIG_DIR_NAME;
}
// The configuration directory under this platform's application-data base.
inline std::filesystem::path config_dir() {
    return config_dir(app_data_base());
}

}  // namespace zerva::platform
