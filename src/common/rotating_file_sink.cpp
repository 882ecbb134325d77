#include "common/rotating_file_sink.h"

#include <system_error>
#include <type_traits>

namespace zerva::common {

namespace fs = std::filesystem;

namespace {
template <typename Name = spdlog::filename_t>
Name native_name(const fs::path& p) {
    if constexpr (std::is_same_v<Name, std::wstring>) {
        return p.wstring();
    } else {
        return p.string();
    }
}
}  // namespace

RotatingFileSink::RotatingFileSink(fs::path path, std::size_t max_bytes, std::size_t backup_count)
    : _path(std::move(path)), _max_bytes(max_bytes), _backup_count(backup_count) {
    _file.open(native_name(_path), false);
    _size = _file.size();
}

fs::path RotatingFileSink::backup_path(std::size_t n) const {
    return fs::path(_path.native() + fs::path("." + std::to_string(n)).native());
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // An empty file is never rotated: that would only push an empty copy out and drop the oldest.
    if (_max_bytes > 0 && _size > 0 && _size + line.size() >= _max_bytes) {
        rotate_();
    }
    _file.write(line);
    _size += line.size();
}

void RotatingFileSink::flush_() {
    _file.flush();
}

void RotatingFileSink::rotate_() {
    _file.close();
    std::error_code ec;
    if (_backup_count > 0) {
        for (std::size_t i = _backup_count - 1; i >= 1; --i) {
            const auto src = backup_path(i);
            if (fs::exists(src, ec)) {
                const auto dst = backup_path(i + 1);
                fs::remove(dst, ec);
                fs::rename(src, dst, ec);
            }
        }
        const auto first = backup_path(1);
        fs::remove(first, ec);
        fs::rename(_path, first, ec);
    }
    // A failed rename (file held open elsewhere) leaves the old file: keep appending to it.
    _file.open(native_name(_path), _backup_count == 0);
    _size = _file.size();
}

}  // namespace zerva::common
