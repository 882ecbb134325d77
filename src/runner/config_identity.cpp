// Configuration and identity of the runner service: .env load and reload, the device id and
// the runner id, the credential and data-store diagnostics.
#include "runner/config_identity.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <vector>

#include "common/env_text.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "common/uuid.h"
#include "exchange/bybit_bridge.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "runner/runner_service.h"

namespace zerva::runner {

namespace fs = std::filesystem;

namespace {

bool exists_quiet(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Code points of UTF-8 text (the diagnostics count characters, not bytes).
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// What the adapter's shared client is built from, read as it reads them.
std::vector<std::optional<std::string>> current_exchange_session_settings() {
    const auto& settings = common::settings();
    return {settings.get("BYBIT_API_KEY"), settings.get("BYBIT_API_SECRET"),
            settings.get("BYBIT_TESTNET_BASE_URL")};
}

}  // namespace

bool _bybit_credentials_present() {
    const auto& s = common::settings();
    return !s.get_trimmed("BYBIT_API_KEY").empty() && !s.get_trimmed("BYBIT_API_SECRET").empty();
}

std::string _clean_host_name(std::string_view host_name) {
    const std::string trimmed = common::trim(host_name);
    std::string out;
    for (const char c : trimmed) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        const char mapped = ok ? c : '-';
        if (mapped == '-' && !out.empty() && out.back() == '-') {
            continue;
        }
        out.push_back(mapped);
    }
    const auto b = out.find_first_not_of('-');
    if (b == std::string::npos) {
        return {};
    }
    const auto e = out.find_last_not_of('-');
    return out.substr(b, e - b + 1);
}

std::string _device_id_from_host_name(std::string_view host_name) {
    const std::string cleaned = _clean_host_name(host_name);
    return cleaned.empty() ? std::string() : "pc-" + cleaned;
}

std::string _env_placeholder_text() {
    return common::join_lines(common::env_placeholder_lines(), platform::line_ending());
}

// ---- RunnerService ----

fs::path RunnerService::_get_config_dir() const {
    return platform::config_dir(_options.config_base ? *_options.config_base : platform::app_data_base());
}

fs::path RunnerService::_get_device_id_path() const {
    return _get_config_dir() / DEVICE_ID_FILE_NAME;
}

fs::path RunnerService::_get_env_path() const {
    return _get_config_dir() / ENV_FILE_NAME;
}

fs::path RunnerService::_get_home_dir() const {
    return _options.home_dir ? *_options.home_dir : platform::home_dir();
}

std::string RunnerService::_host_name() const {
    return _host_name_override ? *_host_name_override : platform::host_name();
}

bool RunnerService::_exchange_configured() const {
    return _bybit_credentials_present();
}

std::optional<std::string> RunnerService::get_device_id() {
    {
        std::lock_guard lock(_fields_mutex);
        if (_device_id && !_device_id->empty()) {
            return _device_id;
        }
    }
    // Derived outside the lock (file I/O); a concurrent caller derives the same id by the same rules.
    std::string id = _get_or_create_device_id();
    std::lock_guard lock(_fields_mutex);
    if (!_device_id || _device_id->empty()) {
        _device_id = id;
    }
    return _device_id;
}

std::string RunnerService::_get_or_create_device_id() {
    if (auto env = common::settings().get_trimmed("DEVICE_ID"); !env.empty()) {
        return env;
    }
    const fs::path path = _get_device_id_path();
    if (exists_quiet(path)) {
        try {
            if (auto stored = common::trim(platform::read_utf8_file_or_throw(path)); !stored.empty()) {
                return stored;
            }
        } catch (const std::exception& e) {
            common::service_logger()->warn("Errore lettura device_id.txt: {}", e.what());
        }
    }
    const auto save = [&](const std::string& id) -> std::optional<std::string> {
        try {
            platform::create_private_dir(_get_config_dir());
            platform::write_file_atomic(path, id);
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    const std::string host = common::trim(_host_name());
    if (!host.empty()) {
        if (auto id = _device_id_from_host_name(host); !id.empty()) {
            if (auto err = save(id); !err) {
                common::service_logger()->info("Creato nuovo device_id da hostname: {}", id);
                return id;
            } else {
                common::service_logger()->warn("Impossibile salvare device_id: {}", *err);
            }
        }
    }
    std::string id = "dev-" + common::uuid4();
    if (auto err = save(id)) {
        common::service_logger()->warn("Impossibile salvare device_id: {}", *err);
    } else {
        common::service_logger()->info("Creato nuovo device_id da uuid: {}", id);
    }
    return id;
}

std::string RunnerService::_device_id_source(const std::string& device_id) const {
    if (!common::settings().get_trimmed("DEVICE_ID").empty()) {
        return "env";
    }
    const fs::path path = _get_device_id_path();
    if (exists_quiet(path)) {
        try {
            if (common::trim(platform::read_utf8_file_or_throw(path)) == device_id) {
                return "file";
            }
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): an unreadable file is no source
        }
    }
    if (!common::trim(_host_name()).empty() && device_id.rfind("pc-", 0) == 0) {
        return "hostname";
    }
    if (device_id.rfind("dev-", 0) == 0) {
        return "uuid";
    }
    return "unknown";
}

std::string RunnerService::_get_or_create_runner_id() {
    if (auto env = common::settings().get_trimmed("RUNNER_ID"); !env.empty()) {
        return env;
    }
    const fs::path path = _get_home_dir() / RUNNER_ID_FILE_NAME;
    if (exists_quiet(path)) {
        try {
            if (auto stored = common::trim(platform::read_utf8_file_or_throw(path)); !stored.empty()) {
                return stored;
            }
        } catch (const std::exception& e) {
            common::service_logger()->warn("Errore lettura runner_id da file: {}", e.what());
        }
    }
    std::string id = common::uuid4();
    try {
        fs::create_directories(path.parent_path());
        platform::write_file_atomic(path, id);
        common::service_logger()->info("Creato nuovo runner_id: {}", id);
    } catch (const std::exception& e) {
        common::service_logger()->warn("Impossibile salvare runner_id: {}", e.what());
    }
    return id;
}

void RunnerService::_remove_stale_temp_files() {
    std::vector<fs::path> folders{_get_config_dir()};
    if (const fs::path state = _backend.runner_state_path(); !state.empty()) {
        folders.push_back(state.parent_path());
    }
    for (const auto& folder : folders) {
        const std::size_t removed =
            platform::remove_stale_temp_files(folder, platform::process_start_file_time());
        if (removed > 0) {
            common::service_logger()->info("[CONFIG] Rimossi {} file temporanei rimasti in: {}", removed,
                                           platform::path_text(folder));
        }
    }
}

bool RunnerService::_load_env() {
    const fs::path path = _get_env_path();
    if (!exists_quiet(path)) {
        try {
            platform::create_private_dir(_get_config_dir());
            platform::write_file_atomic(path, _env_placeholder_text());
            common::service_logger()->info("[CONFIG] Creato file .env placeholder in: {}",
                                           platform::path_text(path));
        } catch (const std::exception& e) {
            common::service_logger()->error("Impossibile creare .env: {}", e.what());
            return false;
        }
    }
    try {
        common::load_dotenv(path);
    } catch (const std::exception& e) {
        common::service_logger()->error("Errore caricamento .env: {}", e.what());
        return false;
    }
    common::service_logger()->info("Caricato .env da: {}", platform::path_text(path));
    return true;
}

void RunnerService::_reload_env_from_disk() {
    const fs::path path = _get_env_path();
    if (!exists_quiet(path)) {
        _load_env();
        return;
    }
    try {
        common::load_dotenv(path);
    } catch (const std::exception& e) {
        common::service_logger()->debug("reload .env: {}", e.what());
        return;
    }
    // A new client costs a new connection (a TCP and TLS handshake): it is built only when
    // what it is made from changed, or on the first reload, which knows nothing of the client.
    auto exchange_settings = current_exchange_session_settings();
    if (exchange_settings != _exchange_session_settings) {
        try {
            _exchange.reset_http_session();
            _exchange_session_settings = std::move(exchange_settings);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a failed reset only delays the new keys
        }
    }
    const bool present = _bybit_credentials_present();
    std::optional<bool> previous;
    {
        std::lock_guard lock(_fields_mutex);
        previous = _exchange_config_prev;
        _exchange_config_prev = present;
    }
    if (previous.has_value() && !*previous && present) {
        common::service_logger()->info("[CONFIG] BYBIT keys ora presenti -> trading abilitato");
    }
}

void RunnerService::_log_supabase_env_diagnostics(bool dotenv_loaded_ok) {
    const fs::path path = _get_env_path();
    std::error_code ec;
    const bool exists = fs::is_regular_file(path, ec);
    common::service_logger()->info(
        "[RUNNER][SUPABASE_DIAG] env_file_path={} env_file_exists={} dotenv_loaded_ok={}",
        platform::path_text(path), common::text_bool(exists), common::text_bool(dotenv_loaded_ok));

    const std::string url = common::settings().get_trimmed("SUPABASE_URL");
    std::string url_prefix;
    if (url.empty()) {
        url_prefix = "(empty)";
    } else if (utf8_length(url) > 45) {
        url_prefix = common::utf8_prefix(url, 45) + "\xE2\x80\xA6";
    } else {
        url_prefix = url;
    }
    const std::string key = common::settings().get_trimmed("SUPABASE_ANON_KEY");
    common::service_logger()->info(
        "[RUNNER][SUPABASE_DIAG] SUPABASE_URL_prefix={} SUPABASE_ANON_KEY_set={} SUPABASE_ANON_KEY_len={}",
        url_prefix, common::text_bool(!key.empty()), utf8_length(key));

    common::service_logger()->info(dotenv_loaded_ok
                                       ? "[RUNNER][SUPABASE_DIAG] source likely = AppData env file"
                                       : "[RUNNER][SUPABASE_DIAG] source likely = process environment only");
}

void RunnerService::_log_bybit_keys_missing_once() {
    if (_exchange_configured()) {
        return;
    }
    {
        std::lock_guard lock(_fields_mutex);
        if (_bybit_missing_logged) {
            return;
        }
        _bybit_missing_logged = true;
    }
    common::service_logger()->info(
        "[CONFIG] BYBIT keys mancanti -> trading disabilitato, pairing consentito");
}

namespace {

constexpr std::size_t SETTING_SHOWN_MAX = 64;

// A setting's text for a log line: quoted, or withheld when long or holding control characters.
std::string setting_shown(const std::string& value) {
    if (value.size() > SETTING_SHOWN_MAX || common::has_control_chars(value)) {
        return "(not shown)";
    }
    return common::text_repr(value);
}

}  // namespace

// The adapter fixes its demo flag once, before .env is read: a DEMO_MODE line there that says
// otherwise is silently ignored, so it is pointed out.
void RunnerService::_warn_env_demo_mode_not_applied() {
    const auto text = platform::read_file(_get_env_path());
    if (!text) {
        return;
    }
    std::optional<std::string> in_file;
    for (const auto& [key, value] : common::parse_dotenv(*text)) {
        if (key == "DEMO_MODE") {
            in_file = value;  // the last assignment wins, as when the file is loaded
        }
    }
    const bool demo = _exchange.DEMO_MODE();
    if (!in_file || (common::to_lower(*in_file) == "true") == demo) {
        return;
    }
    const auto fixed_from = _exchange.demo_mode_setting();
    const std::string source = fixed_from
                                   ? "the process environment (DEMO_MODE=" + setting_shown(*fixed_from) + ")"
                                   : "the default (DEMO_MODE not set)";
    common::service_logger()->warn(
        "[CONFIG] DEMO_MODE={} in .env not applied: demo mode is {}, fixed at start from {}; set DEMO_MODE "
        "in the process environment and restart to change it",
        setting_shown(*in_file), demo ? "on" : "off", source);
}

std::string RunnerService::_device_id_now() const {
    std::lock_guard lock(_fields_mutex);
    return _device_id.value_or("");
}

std::string RunnerService::_derive_device_id() {
    std::string id = _get_or_create_device_id();
    std::lock_guard lock(_fields_mutex);
    _device_id = id;
    return id;
}

}  // namespace zerva::runner
