#include "bridge/command_queue.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bridge/env_file.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zerva::bridge {

namespace fs = std::filesystem;

fs::path queue_dir(const fs::path& app_data_base) {
    return config_dir(app_data_base) / "memory" / "queue";
}

fs::path commands_file(const fs::path& app_data_base) {
    return queue_dir(app_data_base) / "commands.jsonl";
}

namespace {

// The value read as a number (a non-finite one has no JSON form); else the request is refused.
double number_of(const Json& value, const char* key) {
    const std::optional<double> out = common::read_number(value);
    if (!out) {
        throw std::invalid_argument(std::string("valore non numerico per ") + key + ": " +
                                    common::text_repr(value));
    }
    return *out;
}

}  // namespace

std::int64_t QueueIdSequence::next(std::int64_t now_ms) {
    std::int64_t previous = _last.load();
    std::int64_t next = 0;
    do {
        next = previous == std::numeric_limits<std::int64_t>::min() ? now_ms : std::max(now_ms, previous + 1);
    } while (!_last.compare_exchange_weak(previous, next));
    return next;
}

QueueIdSequence& process_queue_ids() {
    static QueueIdSequence ids;
    return ids;
}

Json build_queued_command(const Json& request, std::int64_t id_ms) {
    if (!request.is_object()) {
        throw std::invalid_argument("il corpo della richiesta non e' un oggetto JSON");
    }
    Json cmd = Json::object();
    cmd["id"] = "ui_" + std::to_string(id_ms);
    cmd["action"] = request.contains("action") ? request.at("action") : Json(nullptr);
    cmd["symbol"] = request.contains("symbol") ? request.at("symbol") : Json("ETHUSDT");
    const Json& action = cmd["action"];
    if (action == "OPEN_LONG" || action == "OPEN_SHORT") {
        cmd["qty"] = request.contains("qty") ? number_of(request.at("qty"), "qty") : 0.01;
        for (const char* key : {"tp_pct", "sl_pct"}) {
            if (request.contains(key)) {
                cmd[key] = number_of(request.at(key), key);
            }
        }
    }
    return cmd;
}

namespace {

// The full file becomes the one kept before it; the next line starts a new file.
void rotate_if_full(const fs::path& file, std::uintmax_t line_size, std::uintmax_t max_bytes) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size == 0 || size + line_size <= max_bytes) {
        return;
    }
    fs::path kept = file;
    kept += ".1";
    // Not every platform's rename replaces an existing file.
    fs::remove(kept, ec);
    fs::rename(file, kept);
    common::app_logger()->info("[BRIDGE] coda comandi ruotata: {} byte spostati in {}", size,
                               platform::path_text(kept));
}

}  // namespace

void append_command(const Json& command, const fs::path& app_data_base, std::uintmax_t max_bytes) {
    platform::create_private_dir(config_dir(app_data_base));
    const fs::path dir = queue_dir(app_data_base);
    fs::create_directories(dir);
    const fs::path file = dir / "commands.jsonl";
    const std::string line = command.dump() + '\n';
    // Requests are read side by side: one append or rotation at a time, so no line lands in a
    // file that is being moved aside.
    static std::mutex queue_mutex;
    std::lock_guard lock(queue_mutex);
    rotate_if_full(file, line.size(), max_bytes);
    // Binary mode: the line end is a line feed on every platform.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (!out) {
        throw fs::filesystem_error("open", file, std::make_error_code(std::errc::io_error));
    }
    out << line;
    out.flush();
    if (!out) {
        throw fs::filesystem_error("write", file, std::make_error_code(std::errc::io_error));
    }
}

}  // namespace zerva::bridge
