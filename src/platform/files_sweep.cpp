#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace zerva::platform {

namespace fs = std::filesystem;

namespace {

// Read at start-up, before any thread of the program can write.
const fs::file_time_type g_process_start = fs::file_time_type::clock::now();

bool is_hex_digit(char8_t c) {
    return (c >= u8'0' && c <= u8'9') || (c >= u8'a' && c <= u8'f');
}

// `.<name>.tmp-<8 hex digits>`, the naming of write_file_atomic's temporaries.
bool is_own_temp_name(std::u8string_view name) {
    constexpr std::u8string_view MARK = u8".tmp-";
    constexpr std::size_t DIGITS = 8;
    if (name.size() < 1 + 1 + MARK.size() + DIGITS || name.front() != u8'.') {
        return false;
    }
    const std::size_t mark_at = name.size() - DIGITS - MARK.size();
    if (name.substr(mark_at, MARK.size()) != MARK) {
        return false;
    }
    for (const char8_t c : name.substr(name.size() - DIGITS)) {
        if (!is_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

fs::file_time_type process_start_file_time() {
    return g_process_start;
}

std::size_t remove_stale_temp_files(const fs::path& dir, fs::file_time_type older_than) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code entry_ec;
        if (!is_own_temp_name(path.filename().u8string()) || !it->is_regular_file(entry_ec) ||
            it->is_symlink(entry_ec)) {
            continue;
        }
        const auto written = fs::last_write_time(path, entry_ec);
        if (entry_ec || written >= older_than) {
            continue;
        }
        if (fs::remove(path, entry_ec) && !entry_ec) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace zerva::platform
