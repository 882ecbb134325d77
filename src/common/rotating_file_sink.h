#pragma once
// The log file with size rotation: before a line is written, when the file's size plus the
// line's length would reach the limit, runner.log becomes runner.log.1, .1 becomes .2 and so
// on up to the last copy (the oldest is dropped), and a new empty file is opened.
//
// A rotation never costs a copy: the main file is moved out of the way first (under a
// temporary name), and the copies are shifted only once that has worked. When the main file
// cannot be moved (on Windows another program holding it open is enough) or a copy cannot be
// shifted, the sink keeps appending to the current file, writes one warning into it and tries
// again at most once a minute.

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/clock.h"

namespace zerva::common {

// The file-system move and the clock that rotation uses; tests replace them to make a move
// fail or to pass the retry pause.
struct RotationSeams {
    using Rename = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                      std::error_code& ec)>;
    Rename rename;                 // null: std::filesystem::rename
    std::shared_ptr<Clock> clock;  // null: the system clock
};

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static constexpr std::size_t DEFAULT_MAX_BYTES = 10485760;
    static constexpr std::size_t DEFAULT_BACKUP_COUNT = 5;
    // Pause after a failed rotation before the next attempt.
    static constexpr double RETRY_SECONDS = 60.0;

    // Opens `path` for appending (the folder must exist). Throws spdlog::spdlog_ex on failure.
    // A main file left under the temporary name by a rotation cut short is put back in line
    // as the newest copy first.
    explicit RotatingFileSink(std::filesystem::path path, std::size_t max_bytes = DEFAULT_MAX_BYTES,
                              std::size_t backup_count = DEFAULT_BACKUP_COUNT, RotationSeams seams = {});

    const std::filesystem::path& path() const { return _path; }
    // The n-th rotated copy: path.n.
    std::filesystem::path backup_path(std::size_t n) const;
    // Where the main file waits while the copies are shifted: path.rotating.
    std::filesystem::path moving_path() const;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    // Empty when rotated; otherwise what stopped it.
    std::optional<std::string> rotate_();
    // Shifts the copies up to free .1 and moves `file` there; false (nothing lost) when a
    // move fails. The oldest copy is dropped only when every slot is taken.
    bool place_as_first_copy_(const std::filesystem::path& file, std::string& error);
    bool move_(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);
    void warn_rotation_failed_(const std::string& error);

    std::filesystem::path _path;
    std::size_t _max_bytes;
    std::size_t _backup_count;
    RotationSeams _seams;
    std::size_t _size = 0;
    std::optional<double> _retry_at;  // monotonic seconds; set while rotation keeps failing
    spdlog::details::file_helper _file;
};

}  // namespace zerva::common
