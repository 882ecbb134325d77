#pragma once
// The configuration file's texts: the shell's 14-line template (the last two lines are the
// backend block) and the .env reader. The deployment values come from common/deploy_config.h.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva::common {

// The 14 template lines, without line endings.
std::vector<std::string> env_template_lines();
// The 11 lines of the service's placeholder (the template without its backend block).
std::vector<std::string> env_placeholder_lines();
// The backend block: the comment line and the RUNNER_BACKEND_URL line.
std::vector<std::string> env_backend_block_lines();
// Lines joined, each followed by `eol`.
std::string join_lines(const std::vector<std::string>& lines, std::string_view eol);

// KEY=VALUE assignments of a .env text, in file order. Blank lines, `#` comments and lines
// without `=` are skipped; an `export ` prefix is dropped; a value in matching quotes loses
// them; an unquoted value loses a trailing ` #comment`; `KEY=` gives an empty value.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Reads the file and sets every assignment in the settings store (the file wins). Keys are
// never removed. Throws std::filesystem::filesystem_error when the file cannot be read or is
// not UTF-8 text; nothing is set then.
void load_dotenv(const std::filesystem::path& path);

// True when parse_dotenv finds an assignment of `key`, whatever its value.
bool dotenv_assigns(std::string_view text, std::string_view key);

}  // namespace zerva::common
