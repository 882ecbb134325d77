// The bridge's `.env` edit against the reader: a key saved into any file reads back as saved,
// and every other line of the file is still there, in order. Input: the file's text, a 0xFF
// byte, the value.

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/env_file.h"
#include "common/env_text.h"
#include "common/text_forms.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* KEY = "BYBIT_API_SECRET";

// What the bridge saves: a trimmed value of printable ASCII (it refuses anything else).
bool savable(const std::string& value) {
    return !value.empty() && value.front() != ' ' && value.back() != ' ' &&
           std::all_of(value.begin(), value.end(), [](char ch) {
               const auto c = static_cast<unsigned char>(ch);
               return c >= 0x20 && c < 0x7f;
           });
}

bool is_key_line(const std::string& line) {
    return line.rfind(std::string(KEY) + "=", 0) == 0;
}

std::vector<std::string> without_first_key_line(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    bool skipped = false;
    for (const auto& line : lines) {
        if (!skipped && is_key_line(line)) {
            skipped = true;
            continue;
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zerva::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace b = zerva::bridge;
    namespace c = zerva::common;
    const std::string input(zerva::fuzz::as_text(data, size));
    const auto cut = input.find('\xff');
    if (cut == std::string::npos) {
        return 0;
    }
    const std::string file = input.substr(0, cut);
    const std::string value = input.substr(cut + 1);
    if (!savable(value) || !c::is_valid_utf8(file)) {
        return 0;
    }
    const std::vector<std::string> before = b::split_lines(file);
    // Another assignment of the key that the edit leaves in place would win at the next read.
    const std::vector<std::string> others = without_first_key_line(before);
    if (c::dotenv_assigns(b::join_env_lines(others), KEY)) {
        return 0;
    }
    std::vector<std::string> lines = before;
    try {
        b::set_var(lines, KEY, value);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const std::string written = b::join_env_lines(lines);
    std::string read_back;
    bool found = false;
    for (const auto& [k, v] : c::parse_dotenv(written)) {
        if (k == KEY) {
            read_back = v;
            found = true;
        }
    }
    if (!found || read_back != value) {
        std::abort();
    }
    // No other line is lost: they all come back, in order, around the key's one line.
    if (without_first_key_line(b::split_lines(written)) != others) {
        std::abort();
    }
    return 0;
}
