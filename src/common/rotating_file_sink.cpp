#include "common/rotating_file_sink.h"

#include <type_traits>
#include <utility>

#include "common/logging.h"
#include "common/text_forms.h"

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

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The error text as it may stand in a log line.
std::string printable(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = ' ';
        }
    }
    return text;
}
}  // namespace

RotatingFileSink::RotatingFileSink(fs::path path, std::size_t max_bytes, std::size_t backup_count,
                                   RotationSeams seams)
    : _path(std::move(path)), _max_bytes(max_bytes), _backup_count(backup_count), _seams(std::move(seams)) {
    if (!_seams.rename) {
        _seams.rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
            fs::rename(from, to, ec);
        };
    }
    if (!_seams.clock) {
        _seams.clock = system_clock();
    }
    if (_backup_count > 0 && present(moving_path())) {
        std::string ignored;  // still there at the next rotation, which tries again
        place_as_first_copy_(moving_path(), ignored);
    }
    _file.open(native_name(_path), false);
    _size = _file.size();
}

fs::path RotatingFileSink::backup_path(std::size_t n) const {
    return fs::path(_path.native() + fs::path("." + std::to_string(n)).native());
}

fs::path RotatingFileSink::moving_path() const {
    return fs::path(_path.native() + fs::path(".rotating").native());
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // An empty file is never rotated: that would only push an empty copy out and drop the oldest.
    if (_max_bytes > 0 && _size > 0 && _size + line.size() >= _max_bytes &&
        (!_retry_at || _seams.clock->monotonic_now() >= *_retry_at)) {
        if (const auto error = rotate_()) {
            warn_rotation_failed_(*error);
            _retry_at = _seams.clock->monotonic_now() + RETRY_SECONDS;
        } else {
            _retry_at.reset();
        }
    }
    _file.write(line);
    _size += line.size();
}

void RotatingFileSink::flush_() {
    _file.flush();
}

std::optional<std::string> RotatingFileSink::rotate_() {
    _file.close();
    if (_backup_count == 0) {
        _file.open(native_name(_path), true);
        _size = _file.size();
        return std::nullopt;
    }
    std::string error;
    // A main file left from a cut-short rotation must find its place before another one moves.
    bool rotated = !present(moving_path()) || place_as_first_copy_(moving_path(), error);
    rotated = rotated && move_(_path, moving_path(), error);
    if (rotated && !place_as_first_copy_(moving_path(), error)) {
        rotated = false;
        std::string ignored;  // if even this fails, the next rotation places the file
        move_(moving_path(), _path, ignored);
    }
    _file.open(native_name(_path), false);
    _size = _file.size();
    return rotated ? std::nullopt : std::optional<std::string>(error);
}

bool RotatingFileSink::place_as_first_copy_(const fs::path& file, std::string& error) {
    std::size_t free_slot = 1;
    while (free_slot <= _backup_count && present(backup_path(free_slot))) {
        ++free_slot;
    }
    if (free_slot > _backup_count) {
        std::error_code ec;
        fs::remove(backup_path(_backup_count), ec);
        if (ec) {
            error = "cannot remove " + backup_path(_backup_count).filename().string() + ": " + ec.message();
            return false;
        }
        free_slot = _backup_count;
    }
    for (std::size_t n = free_slot; n > 1; --n) {
        if (!move_(backup_path(n - 1), backup_path(n), error)) {
            return false;
        }
    }
    return move_(file, backup_path(1), error);
}

bool RotatingFileSink::move_(const fs::path& from, const fs::path& to, std::string& error) {
    std::error_code ec;
    _seams.rename(from, to, ec);
    if (ec) {
        error = from.filename().string() + " -> " + to.filename().string() + ": " + ec.message();
        return false;
    }
    return true;
}

void RotatingFileSink::warn_rotation_failed_(const std::string& error) {
    if (_retry_at) {
        return;  // one warning for a run of failed attempts
    }
    const std::string text = "[LOG] Rotazione di " + _path.filename().string() + " non riuscita (" +
                             printable(error) +
                             "): si continua a scrivere nel file attuale, nuovo tentativo tra 60 s";
    spdlog::details::log_msg msg(LOGGER_APP, spdlog::level::warn, text);
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    _file.write(line);
    _size += line.size();
}

}  // namespace zerva::common
