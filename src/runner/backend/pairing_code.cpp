// The pairing code: the one the settings fix, the one registration handed out (kept in memory and
// in the configuration folder), or the one of the program's state file.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "platform/files.h"
#include "runner/backend/backend_link.h"

namespace zerva::runner {

namespace {

// The state file's object, or nothing when it is absent, unreadable or not an object.
std::optional<Json> read_runner_state(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto text = platform::read_file(path);
    if (!text) {
        return std::nullopt;
    }
    Json state = common::parse_json_or_discarded(*text);
    if (state.is_discarded() || !state.is_object()) {
        return std::nullopt;
    }
    return state;
}

void write_runner_state(const std::filesystem::path& path, const Json& state) {
    try {
        platform::write_file_atomic(path, state.dump(2, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
        common::service_logger()->debug("runner_state.json non riscritto: {}", e.what());
    }
}

}  // namespace

std::optional<std::string> BackendLink::_cached_code() const {
    std::lock_guard lock(_mutex);
    return _cached_pairing_code;
}

void BackendLink::_set_cached_code(std::optional<std::string> code) {
    std::lock_guard lock(_mutex);
    _cached_pairing_code = std::move(code);
}

std::filesystem::path BackendLink::_pairing_code_path() const {
    return _ctx.config_dir() / "pairing_code.txt";
}

std::filesystem::path BackendLink::runner_state_path() const {
    try {
        return _ctx.program_dir() / "memory" / "queue" / "runner_state.json";
    } catch (const std::exception&) {
        return {};
    }
}

void BackendLink::_keep_pairing_code(const Json& reply) {
    if (!reply.is_object()) {
        return;
    }
    const auto it = reply.find("code");
    if (it == reply.end() || !it->is_string() || common::trim(it->get<std::string>()).empty()) {
        return;
    }
    const std::string code = common::trim(it->get<std::string>());
    _set_cached_code(code);
    try {
        platform::create_private_dir(_ctx.config_dir());
        platform::write_file_atomic(_pairing_code_path(), code);
    } catch (const std::exception& e) {
        common::service_logger()->debug("pairing_code.txt non scritto: {}", e.what());
    }
}

std::optional<std::string> BackendLink::get_pairing_code() {
    const std::string fixed = common::settings().get_trimmed("RUNNER_PAIRING_CODE");
    if (!fixed.empty()) {
        return fixed;
    }
    if (const auto cached = _cached_code()) {
        const std::string code = common::trim(*cached);
        if (!code.empty()) {
            return code;
        }
    }
    try {
        const auto path = _pairing_code_path();
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            if (const auto text = platform::read_file(path)) {
                const std::string code = common::trim(*text);
                if (!code.empty()) {
                    _set_cached_code(code);
                    return code;
                }
            }
        }
    } catch (const std::exception&) {
        // An unreadable copy is no copy; the next store is asked.
    }
    if (const auto state = read_runner_state(runner_state_path())) {
        const auto it = state->find("pairing_code");
        if (it != state->end() && it->is_string()) {
            const std::string code = common::trim(it->get<std::string>());
            if (!code.empty()) {
                return code;
            }
        }
    }
    if (refresh_runner_token()) {
        if (const auto cached = _cached_code()) {
            const std::string code = common::trim(*cached);
            if (!code.empty()) {
                return code;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> BackendLink::force_refresh_pairing_code() {
    _set_cached_code(std::nullopt);
    try {
        std::error_code ec;
        std::filesystem::remove(_pairing_code_path(), ec);
    } catch (const std::exception&) {
        // A copy that cannot be removed is overwritten by the registration below.
    }
    const auto state_path = runner_state_path();
    if (auto state = read_runner_state(state_path); state && state->contains("pairing_code")) {
        state->erase("pairing_code");
        write_runner_state(state_path, *state);
    }
    if (!refresh_runner_token()) {
        return std::nullopt;
    }
    const auto cached = _cached_code();
    if (!cached || common::trim(*cached).empty()) {
        return std::nullopt;
    }
    const std::string code = common::trim(*cached);
    if (auto state = read_runner_state(state_path)) {
        (*state)["pairing_code"] = code;
        write_runner_state(state_path, *state);
    }
    return code;
}

}  // namespace zerva::runner
