#pragma once
// The log file with size rotation: before a line is written, when the file's size plus the
// line's length would reach the limit, runner.log becomes runner.log.1, .1 becomes .2 and so
// on up to the last copy (the oldest is dropped), and a new empty file is opened.

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <mutex>

namespace zerva::common {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static constexpr std::size_t DEFAULT_MAX_BYTES = 10485760;
    static constexpr std::size_t DEFAULT_BACKUP_COUNT = 5;

    // Opens `path` for appending (the folder must exist). Throws spdlog::spdlog_ex on failure.
    explicit RotatingFileSink(std::filesystem::path path, std::size_t max_bytes = DEFAULT_MAX_BYTES,
                              std::size_t backup_count = DEFAULT_BACKUP_COUNT);

    const std::filesystem::path& path() const { return _path; }
    // The n-th rotated copy: path.n.
    std::filesystem::path backup_path(std::size_t n) const;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void rotate_();

    std::filesystem::path _path;
    std::size_t _max_bytes;
    std::size_t _backup_count;
    std::size_t _size = 0;
    spdlog::details::file_helper _file;
};

}  // namespace zerva::common
