#pragma once
// The local command queue: one compact JSON object per line, only ever appended.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "common/json.h"

namespace zerva::bridge {

// `memory/queue` under the configuration directory (the platform's base when empty).
std::filesystem::path queue_dir(const std::filesystem::path& app_data_base = {});
// `commands.jsonl` in the queue directory.
std::filesystem::path commands_file(const std::filesystem::path& app_data_base = {});

// Queue ids of one bridge: `now_ms`, or one more than the last id given when that is not later,
// so no two commands share an id even within one millisecond or when the clock steps back.
// Thread-safe.
class QueueIdSequence {
  public:
    std::int64_t next(std::int64_t now_ms);

  private:
    std::atomic<std::int64_t> _last{std::numeric_limits<std::int64_t>::min()};
};

// The process's own sequence, shared by every bridge that is given none.
QueueIdSequence& process_queue_ids();

// The queued command for a request object: id "ui_<id_ms>", action (null when missing),
// symbol ("ETHUSDT" when missing) and, for OPEN_LONG / OPEN_SHORT only, qty (0.01 when
// missing) and tp_pct / sl_pct when present. Throws std::invalid_argument when one of those
// numbers cannot be read.
Json build_queued_command(const Json& request, std::int64_t id_ms);

// Largest size of the queue file. Nothing reads it, so it must not grow without bound: a line
// that would take it past this starts a new file, the full one kept as `commands.jsonl.1` in
// place of the one before. The newest lines are kept, at most twice this many bytes in all.
inline constexpr std::uintmax_t COMMAND_QUEUE_MAX_BYTES = 4U * 1024U * 1024U;

// Appends the command as one compact line and a line feed, creating the folders when missing,
// after rotating the file when the line would take it past `max_bytes`. Thread-safe.
void append_command(const Json& command, const std::filesystem::path& app_data_base = {},
                    std::uintmax_t max_bytes = COMMAND_QUEUE_MAX_BYTES);

}  // namespace zerva::bridge
