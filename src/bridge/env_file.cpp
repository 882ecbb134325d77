#include "bridge/env_file.h"

#include <stdexcept>
#include <system_error>

#include "common/env_text.h"
#include "common/json.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zerva::bridge {

namespace fs = std::filesystem;

fs::path config_dir(const fs::path& app_data_base) {
    const fs::path base = app_data_base.empty() ? platform::app_data_base() : app_data_base;
    return base / CONFIG_DIR_NAME;
}

fs::path get_env_path(const fs::path& app_data_base) {
    const fs::path dir = config_dir(app_data_base);
    platform::create_private_dir(dir);
    return dir / ".env";
}

namespace {

// Length of the line break starting at `i`, or 0.
std::size_t break_length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto at = [&](std::size_t k) -> unsigned char {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
    };
    if (c == '\r') {
        return at(i + 1) == '\n' ? 2 : 1;
    }
    if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
        return 1;
    }
    if (c == 0xc2 && at(i + 1) == 0x85) {
        return 2;
    }
    if (c == 0xe2 && at(i + 1) == 0x80 && (at(i + 2) == 0xa8 || at(i + 2) == 0xa9)) {
        return 3;
    }
    return 0;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = break_length(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        lines.emplace_back(text.substr(start, i - start));
        i += n;
        start = i;
    }
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

namespace {

bool has_line_break(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (break_length(text, i) != 0) {
            return true;
        }
    }
    return false;
}

// True when the configuration reader takes `line` as exactly `name` = `value`.
bool reads_back(const std::string& line, const std::string& name, const std::string& value) {
    const auto assignments = common::parse_dotenv(line);
    return assignments.size() == 1 && assignments[0].first == name && assignments[0].second == value;
}

// The line for `name` = `value`: plain when the reader gives the value back unchanged, else in
// double quotes with `\` and `"` escaped, so a blank at either end, a leading quote or a
// ` #` that the reader would take for a comment stay part of the value.
std::string assignment_line(const std::string& name, const std::string& value) {
    std::string line = name + "=" + value;
    if (reads_back(line, name, value)) {
        return line;
    }
    line = name + "=\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            line += '\\';
        }
        line += c;
    }
    line += '"';
    if (!reads_back(line, name, value)) {
        throw std::invalid_argument("riga non rileggibile per " + name);
    }
    return line;
}

}  // namespace

void set_var(std::vector<std::string>& lines, const std::string& name, const std::string& value) {
    // A break inside the value would plant a line of its own, now or when the file is next split.
    // The value may be a secret, so the message names only the variable.
    if (has_line_break(name) || has_line_break(value)) {
        throw std::invalid_argument(has_line_break(name)
                                        ? std::string("nome di variabile con un a capo rifiutato")
                                        : "valore con un a capo rifiutato per " + name);
    }
    const std::string prefix = name + "=";
    std::string written = assignment_line(name, value);
    for (auto& line : lines) {
        if (line.starts_with(prefix)) {
            line = std::move(written);
            return;
        }
    }
    lines.push_back(std::move(written));
}

std::string join_env_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    if (!out.empty()) {
        out += '\n';
    }
    return out;
}

std::string env_text_with_keys(const fs::path& env_path, const std::string& api_key,
                               const std::string& api_secret) {
    std::string text;
    std::error_code ec;
    if (fs::exists(env_path, ec)) {
        text = platform::read_file_or_throw(env_path);
        // The JSON writer refuses text that is not UTF-8; its message names no content.
        try {
            (void)Json(text).dump();
        } catch (const Json::type_error&) {
            throw std::runtime_error("il file .env non e' testo UTF-8: " + env_path.string());
        }
    } else if (ec) {
        throw fs::filesystem_error("stat", env_path, ec);
    }
    std::vector<std::string> lines = split_lines(text);
    set_var(lines, "BYBIT_API_KEY", api_key);
    set_var(lines, "BYBIT_API_SECRET", api_secret);
    set_var(lines, "BYBIT_ENV", "testnet");
    return join_env_lines(lines);
}

}  // namespace zerva::bridge
