// The data-store side of the link: the client in use, the runner token's lookup and the token
// row's device id.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/secrets.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "runner/backend/backend_link.h"
#include "runner/backend/data_store.h"

namespace zerva::runner {

namespace {

constexpr std::size_t UPDATE_ERROR_CHARS = 200;

// The non-empty `token` of the first row, if any. A reply that is not a list of rows is an
// unexpected body, like one that is not JSON, and not a missing token.
std::optional<std::string> first_token(const SupabaseResult& result) {
    if (!result.data.is_array()) {
        // The body itself is left out: it may carry a token.
        throw std::runtime_error(std::string("runner_tokens reply is not a list of rows but ") +
                                 result.data.type_name());
    }
    if (result.data.empty()) {
        return std::nullopt;
    }
    const auto& row = result.data.front();
    if (!row.is_object()) {
        throw std::runtime_error(std::string("runner_tokens row is not an object but ") + row.type_name());
    }
    const auto it = row.find("token");
    if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool contains_ci(const std::string& haystack, const std::string& needle) {
    return common::to_lower(haystack).find(common::to_lower(needle)) != std::string::npos;
}

}  // namespace

std::shared_ptr<SimpleSupabaseClient> BackendLink::current_client() const {
    std::lock_guard lock(_mutex);
    return _client;
}

void BackendLink::replace_client(std::shared_ptr<SimpleSupabaseClient> client) {
    std::shared_ptr<SimpleSupabaseClient> old;
    {
        std::lock_guard lock(_mutex);
        old = std::exchange(_client, std::move(client));
    }
    // `old` is released here, outside the lock; callers holding a copy keep it alive.
}

std::shared_ptr<SimpleSupabaseClient> BackendLink::create_supabase_client() {
    auto& s = common::settings();
    const std::string url = s.get_trimmed("SUPABASE_URL");
    const std::string key = s.get_trimmed("SUPABASE_ANON_KEY");
    std::vector<std::string> missing;
    if (url.empty()) {
        missing.emplace_back("SUPABASE_URL");
    }
    if (key.empty()) {
        missing.emplace_back("SUPABASE_ANON_KEY");
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& n : missing) {
            names += (names.empty() ? "" : ", ") + n;
        }
        const std::string message = "Variabili Supabase mancanti o vuote: " + names;
        common::service_logger()->error("{}", message);
        _ctx.set_last_error(message);
        return nullptr;
    }
    try {
        auto client = std::make_shared<SimpleSupabaseClient>(url, key);
        common::service_logger()->info("Client Supabase creato ({})", SimpleSupabaseClient::KIND);
        return client;
    } catch (const std::exception& e) {
        common::log_exception(common::service_logger(),
                              fmt::format("Errore creazione client Supabase: {}", e.what()));
        _ctx.set_last_error(std::string("Errore creazione client: ") + e.what());
        return nullptr;
    }
}

std::optional<std::string> BackendLink::resolve_runner_token() {
    auto client = current_client();
    if (!client) {
        client = create_supabase_client();
        replace_client(client);
    }
    if (client) {
        std::string device_id = _ctx.device_id_now();
        if (common::trim(device_id).empty()) {
            device_id = _ctx.derive_device_id();
        }
        const std::string code = common::settings().get_trimmed("RUNNER_PAIRING_CODE");
        std::optional<std::string> token;
        try {
            if (!code.empty()) {
                token = first_token(client->table("runner_tokens")
                                        .select("token, device_id, code, is_active")
                                        .eq("code", code)
                                        .eq("is_active", true)
                                        .limit(1)
                                        .execute());
            }
            if (!token && !device_id.empty()) {
                token = first_token(client->table("runner_tokens")
                                        .select("token, device_id, is_active")
                                        .eq("device_id", device_id)
                                        .eq("is_active", true)
                                        .limit(1)
                                        .execute());
            }
        } catch (const std::exception& e) {
            common::service_logger()->warn("[RUNNER] Failed to resolve runner token from runner_tokens: {}",
                                           e.what());
            token.reset();
        }
        if (token) {
            common::remember_secret(*token);
            std::lock_guard lock(_mutex);
            _runner_token_missing_logged = false;
            return token;
        }
    }
    bool log_line = false;
    {
        std::lock_guard lock(_mutex);
        log_line = !_runner_token_missing_logged;
        _runner_token_missing_logged = true;
    }
    if (log_line) {
        common::service_logger()->info("Runner non ancora collegato. In attesa pairing...");
    }
    return std::nullopt;
}

bool BackendLink::update_runner_token_device_id() {
    const auto client = current_client();
    const std::string device_id = _ctx.device_id_now();
    if (!client || device_id.empty()) {
        return false;
    }
    const auto token = resolve_runner_token();
    if (!token) {
        return false;
    }
    try {
        Json row = Json::object();
        row["device_id"] = device_id;
        row["last_seen_at"] = common::iso_utc_offset(_ctx.clock->wall_now());
        row["is_active"] = true;
        const auto result =
            client->table("runner_tokens").update(std::move(row)).eq("token", *token).execute();
        const bool confirmed_status =
            !result._status_code || *result._status_code == 200 || *result._status_code == 204;
        if (!confirmed_status) {
            const std::string text =
                result._response_text.empty()
                    ? std::string("N/A")
                    : redact_token_values(common::utf8_prefix(result._response_text, 300));
            common::service_logger()->warn("[RUNNER] runner_tokens update failed: status={} response={}",
                                           *result._status_code, text);
            return false;
        }
        if (common::truthy(result.data)) {
            common::service_logger()->info("device_id set on runner_tokens: {} for token {}...", device_id,
                                           common::utf8_prefix(*token, 8));
            return true;
        }
        common::service_logger()->warn(
            "[RUNNER] runner_tokens update: token non trovato o nessuna riga aggiornata (verifica che il "
            "runner "
            "token sia corretto)");
        return false;
    } catch (const std::exception& e) {
        const std::string error = e.what();
        const std::string cut = common::utf8_prefix(error, UPDATE_ERROR_CHARS);
        if (contains_ci(error, "column") && contains_ci(error, "does not exist")) {
            common::service_logger()->warn(
                "[RUNNER] runner_tokens update: colonna device_id potrebbe non esistere: {}", cut);
        } else {
            common::service_logger()->warn("[RUNNER] runner_tokens update failed: {}", cut);
        }
        return false;
    }
}

}  // namespace zerva::runner
