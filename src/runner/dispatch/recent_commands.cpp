#include "runner/dispatch/recent_commands.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/crypto.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zerva::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_ID_BYTES = 128;
constexpr std::size_t MAX_ERROR_CHARS = 512;
// Well above a full file of the largest records; a bigger file is not ours.
constexpr std::uintmax_t MAX_FILE_BYTES = 1024U * 1024U;

const char* state_text(CommandRecord::State state) {
    switch (state) {
        case CommandRecord::State::running:
            return "running";
        case CommandRecord::State::succeeded:
            return "succeeded";
        case CommandRecord::State::failed:
            return "failed";
    }
    return "running";
}

std::optional<CommandRecord::State> state_of(const Json& value) {
    for (const auto state :
         {CommandRecord::State::running, CommandRecord::State::succeeded, CommandRecord::State::failed}) {
        if (value == state_text(state)) {
            return state;
        }
    }
    return std::nullopt;
}

std::optional<CommandRecord> record_of(const Json& entry) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) {
        return std::nullopt;
    }
    const auto state = state_of(entry.value("state", Json()));
    if (!state) {
        return std::nullopt;
    }
    CommandRecord record{entry["id"].get<std::string>(), *state, std::nullopt};
    if (entry.contains("error") && entry["error"].is_string()) {
        record.error = entry["error"].get<std::string>();
    }
    return record;
}

}  // namespace

RecentCommands::RecentCommands(fs::path file, std::size_t capacity)
    : _file(std::move(file)), _capacity(std::max<std::size_t>(capacity, 1)) {}

std::string RecentCommands::key_of(const std::string& id) {
    if (id.size() <= MAX_ID_BYTES) {
        return id;
    }
    return "sha256:" + common::hmac_sha256_hex("zerva-command-id", id);
}

void RecentCommands::load_once() {
    if (_loaded) {
        return;
    }
    _loaded = true;
    std::error_code ec;
    if (!fs::exists(_file, ec) && !ec) {
        return;
    }
    try {
        if (fs::file_size(_file) > MAX_FILE_BYTES) {
            throw std::runtime_error("file too large");
        }
        const Json all = Json::parse(platform::read_utf8_file_or_throw(_file));
        for (const auto& entry : all.at("commands")) {
            if (auto record = record_of(entry)) {
                _records.push_back(std::move(*record));
            }
        }
        while (_records.size() > _capacity) {
            _records.pop_front();
        }
    } catch (const std::exception& e) {
        // Nothing better is known: commands are taken as new, and the next change rewrites it.
        _records.clear();
        common::service_logger()->warn("[CMD_MEMORY] {} illeggibile, si riparte vuoti: {}",
                                       platform::path_text(_file), common::text_quoted(e.what()));
    }
}

std::optional<CommandRecord> RecentCommands::find(const std::string& id) {
    load_once();
    const std::string key = key_of(id);
    for (auto it = _records.rbegin(); it != _records.rend(); ++it) {
        if (it->id == key) {
            return *it;
        }
    }
    return std::nullopt;
}

void RecentCommands::remember(const CommandRecord& record) {
    load_once();
    CommandRecord stored = record;
    stored.id = key_of(record.id);
    if (stored.error) {
        stored.error = common::utf8_prefix(*stored.error, MAX_ERROR_CHARS);
    }
    std::erase_if(_records, [&](const CommandRecord& r) { return r.id == stored.id; });
    _records.push_back(std::move(stored));
    while (_records.size() > _capacity) {
        _records.pop_front();
    }
    try {
        save();
    } catch (const std::exception& e) {
        common::service_logger()->warn("[CMD_MEMORY] impossibile salvare {}: {}", platform::path_text(_file),
                                       common::text_quoted(e.what()));
    }
}

void RecentCommands::save() const {
    Json list = Json::array();
    for (const auto& r : _records) {
        Json entry = Json::object();
        entry["id"] = r.id;
        entry["state"] = state_text(r.state);
        if (r.error) {
            entry["error"] = *r.error;
        }
        list.push_back(std::move(entry));
    }
    Json all = Json::object();
    all["commands"] = std::move(list);
    platform::create_private_dir(_file.parent_path());
    platform::write_file_atomic(_file, all.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace zerva::runner
