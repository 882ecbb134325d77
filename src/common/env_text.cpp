#include "common/env_text.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/deploy_config.h"
#include "common/settings.h"
#include "common/text_forms.h"

namespace zerva::common {

std::vector<std::string> env_placeholder_lines() {
    return {
        "# Zerva Runner - File di configurazione",
        "# Inserisci le tue credenziali qui sotto",
        "",
        "# Bybit API Keys (obbligatorie)",
        "BYBIT_API_KEY=",
        "BYBIT_API_SECRET=",
        "BYBIT_ENV=testnet",
        "",
        "# Supabase Configuration (obbligatorie)",
        std::string("SUPABASE_URL=") + deploy::SUPABASE_URL,
        std::string("SUPABASE_ANON_KEY=") + deploy::SUPABASE_ANON_KEY,
    };
}

std::vector<std::string> env_backend_block_lines() {
    return {
        "# Backend URL (necessario per collegare ZERVA)",
        std::string("RUNNER_BACKEND_URL=") + deploy::BACKEND_URL,
    };
}

std::vector<std::string> env_template_lines() {
    auto lines = env_placeholder_lines();
    lines.emplace_back("");
    for (auto& l : env_backend_block_lines()) {
        lines.push_back(std::move(l));
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view eol) {
    std::string out;
    for (const auto& l : lines) {
        out.append(l);
        out.append(eol);
    }
    return out;
}

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            if (start < text.size()) {
                lines.push_back(text.substr(start));
            }
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string_view strip_bom(std::string_view text) {
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (text.substr(0, BOM.size()) == BOM) {
        text.remove_prefix(BOM.size());
    }
    return text;
}

std::string unquote_value(const std::string& raw) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'')) {
        const char q = raw.front();
        const auto close = raw.find(q, 1);
        if (q == '\'' && close != std::string::npos) {
            return raw.substr(1, close - 1);
        }
        if (q == '"') {
            std::string out;
            for (std::size_t i = 1; i < raw.size(); ++i) {
                const char c = raw[i];
                if (c == '\\' && i + 1 < raw.size()) {
                    const char n = raw[++i];
                    out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
                } else if (c == '"') {
                    return out;
                } else {
                    out.push_back(c);
                }
            }
            // No closing quote: taken as written.
        }
        return raw;
    }
    // An inline comment needs a blank before the '#', so values like abc#123 stay whole.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
            return trim(std::string_view(raw).substr(0, i));
        }
    }
    return raw;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto line_view : split_lines(strip_bom(text))) {
        std::string line = trim(line_view);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.rfind("export ", 0) == 0) {
            line = trim(std::string_view(line).substr(7));
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = trim(std::string_view(line).substr(0, eq));
        if (key.empty()) {
            continue;
        }
        out.emplace_back(std::move(key), unquote_value(trim(std::string_view(line).substr(eq + 1))));
    }
    return out;
}

void load_dotenv(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw std::filesystem::filesystem_error("read", path,
                                                std::make_error_code(std::errc::is_a_directory));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno != 0 ? errno : ENOENT;
        throw std::filesystem::filesystem_error("open", path, std::error_code(err, std::generic_category()));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        throw std::filesystem::filesystem_error("read", path, std::make_error_code(std::errc::io_error));
    }
    const std::string text = buf.str();
    if (!is_valid_utf8(text)) {
        // Nothing is taken from a file that is not UTF-8, as when it could not be read at all.
        throw std::filesystem::filesystem_error("decode UTF-8", path,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    auto& store = settings();
    for (const auto& [key, value] : parse_dotenv(text)) {
        store.set(key, value);
    }
}

bool dotenv_assigns(std::string_view text, std::string_view key) {
    // Asked of the reader itself, so whatever it takes as an assignment (an `export ` line
    // included) counts as present here too.
    for (const auto& [name, value] : parse_dotenv(text)) {
        if (name == key) {
            return true;
        }
    }
    return false;
}

}  // namespace zerva::common
