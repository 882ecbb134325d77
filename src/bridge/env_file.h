#pragma once
// Where the bridge finds the runner's configuration file, and the one edit it makes to it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::bridge {

inline constexpr const char* CONFIG_DIR_NAME = "ZervaRunner";

// `ZervaRunner` under the application-data base (the platform's when `app_data_base` is empty).
// Not created here.
std::filesystem::path config_dir(const std::filesystem::path& app_data_base = {});

// `.env` in the configuration directory, which is created (user-only) when missing.
std::filesystem::path get_env_path(const std::filesystem::path& app_data_base = {});

// Splits at every line break a text reader recognises (\n, \r\n, \r, \v, \f, \x1c-\x1e, U+0085,
// U+2028, U+2029); the breaks are dropped and a final break adds no empty line.
std::vector<std::string> split_lines(std::string_view text);

// Replaces the first line that begins with exactly `name=` (no trimming) by `name=value`, or
// appends that line. The value is written in double quotes (`\` and `"` escaped) when the
// configuration reader would not give it back unchanged as written plain. Later duplicates and
// every other line stay as they are. A name or value holding any line break split_lines() knows,
// or a name the reader cannot read back, throws std::invalid_argument, and nothing changes.
void set_var(std::vector<std::string>& lines, const std::string& name, const std::string& value);

// Lines joined by line feeds, with a final line feed unless there are no lines.
std::string join_env_lines(const std::vector<std::string>& lines);

// The new text of `.env` (a missing file is no lines) with the three key lines set. Throws on a
// file that exists but cannot be read or is not UTF-8, so a failed read never replaces the
// user's configuration with three lines.
std::string env_text_with_keys(const std::filesystem::path& env_path, const std::string& api_key,
                               const std::string& api_secret);

}  // namespace zerva::bridge
