#include "runner/data_store.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <regex>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/secrets.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "net/http_session.h"
#include "runner/runner_service.h"

namespace zerva::runner {

namespace {

constexpr std::size_t RESPONSE_TEXT_CHARS = 300;
constexpr std::size_t UPDATE_ERROR_CHARS = 200;
// Token rows and chat configurations are small; a larger reply is refused rather than held.
constexpr std::size_t STORE_MAX_BODY = 2U * 1024U * 1024U;

// Query-string form: RFC 3986 percent-encoding with the blank written as '+'.
std::string form_encode(const std::string& value) {
    const std::string encoded = net::url_encode(value);
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded.compare(i, 3, "%20") == 0) {
            out.push_back('+');
            i += 2;
        } else {
            out.push_back(encoded[i]);
        }
    }
    return out;
}

// Parameters keep their first position when set again, so a second filter on a column
// replaces the first in place.
class QueryParams {
  public:
    void set(const std::string& key, const std::string& value) {
        for (auto& [k, v] : _items) {
            if (k == key) {
                v = value;
                return;
            }
        }
        _items.emplace_back(key, value);
    }
    std::string encode() const {
        std::string out;
        for (const auto& [k, v] : _items) {
            if (!out.empty()) {
                out.push_back('&');
            }
            out += form_encode(k) + "=" + form_encode(v);
        }
        return out;
    }

  private:
    std::vector<std::pair<std::string, std::string>> _items;
};

void add_filters(QueryParams& params, const std::vector<SupabaseFilter>& filters) {
    for (const auto& [op, column, value] : filters) {
        params.set(column, op + "." + common::text_str(value));
    }
}

std::string table_url(const SimpleSupabaseClient& client, const std::string& table,
                      const std::string& query) {
    std::string url = client.url + "/rest/v1/" + net::url_encode(table);
    if (!query.empty()) {
        url += "?" + query;
    }
    return url;
}

net::HttpResponse send(const SimpleSupabaseClient& client, const std::string& method, const std::string& url,
                       const std::optional<Json>& body) {
    net::HttpRequest req;
    req.method = method;
    req.url = url;
    req.timeout_seconds = SimpleSupabaseClient::TIMEOUT_SECONDS;
    // The key travels in the session's headers: a redirect is never followed (see below).
    req.follow_redirects = false;
    req.max_body_bytes = STORE_MAX_BODY;
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        // Without it the store answers a PATCH with 204 and no rows, and an update that did
        // change a row could not be told from one that matched nothing.
        req.headers.emplace_back("Prefer", "return=representation");
        req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    net::HttpResponse resp = client.session->request(req);
    if (resp.status >= 300 && resp.status < 400) {
        // A redirect not followed is a failed call, never rows: its body is not the store's.
        throw SupabaseError(resp.status, resp.body);
    }
    return resp;
}

// The start of a reply as log lines and errors quote it: a `token` member shown by its prefix
// only, any other remembered secret cut out, and the cut made after both.
std::string quoted_reply(const std::string& body) {
    constexpr std::size_t margin = 1024;
    return common::redacted_prefix(
        redact_token_values(common::utf8_prefix(body, RESPONSE_TEXT_CHARS + margin)), RESPONSE_TEXT_CHARS);
}

// Updates and inserts: the DEBUG line, then the status check, then the rows.
SupabaseResult write_result(const char* verb, const std::string& table, const net::HttpResponse& resp) {
    common::service_logger()->debug("[SUPABASE] {} {} status={} response={}", verb, table, resp.status,
                                    quoted_reply(resp.body));
    if (resp.status >= 400) {
        throw SupabaseError(resp.status, resp.body);
    }
    SupabaseResult result;
    const std::string trimmed = common::trim(resp.body);
    result.data = trimmed.empty() ? Json::array() : common::parse_json(resp.body);
    result._status_code = resp.status;
    result._response_text = common::utf8_prefix(resp.body, RESPONSE_TEXT_CHARS);
    return result;
}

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

// ---- helpers ----

std::string redact_token_values(const std::string& text) {
    static const std::regex token_member(R"re(("token"\s*:\s*")([^"\\]*(?:\\.[^"\\]*)*)("?))re");
    std::string out;
    auto it = std::sregex_iterator(text.begin(), text.end(), token_member);
    std::size_t last = 0;
    for (; it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
        out += m.str(1) + common::utf8_prefix(m.str(2), 8) + "..." + m.str(3);
        last = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    out.append(text, last, std::string::npos);
    return out;
}

SupabaseError::SupabaseError(long status, const std::string& body)
    : std::runtime_error("Supabase HTTP " + std::to_string(status) + ": " + quoted_reply(body)),
      _status(status) {}

// ---- builders ----

SupabaseQuery::SupabaseQuery(SimpleSupabaseClient& owner, std::string table_name, std::string column_list)
    : client(&owner), table(std::move(table_name)), columns(std::move(column_list)) {}

SupabaseQuery& SupabaseQuery::eq(const std::string& column, Json value) {
    filters.emplace_back("eq", column, std::move(value));
    return *this;
}

SupabaseQuery& SupabaseQuery::order(const std::string& column, bool desc) {
    order_by = std::make_pair(column, desc);
    return *this;
}

SupabaseQuery& SupabaseQuery::limit(long count) {
    limit_val = count;
    return *this;
}

std::string SupabaseQuery::query_string() const {
    QueryParams params;
    params.set("select", columns);
    add_filters(params, filters);
    if (order_by) {
        params.set("order", order_by->first + (order_by->second ? ".desc" : ".asc"));
    }
    if (limit_val && *limit_val != 0) {
        params.set("limit", std::to_string(*limit_val));
    }
    return params.encode();
}

SupabaseResult SupabaseQuery::execute() const {
    const auto resp = send(*client, "GET", table_url(*client, table, query_string()), std::nullopt);
    if (resp.status >= 400) {
        throw SupabaseError(resp.status, resp.body);
    }
    SupabaseResult result;
    result.data = common::parse_json(resp.body);
    return result;
}

SupabaseUpdate::SupabaseUpdate(SimpleSupabaseClient& c, std::string t, Json d)
    : client(&c), table(std::move(t)), data(std::move(d)) {}

SupabaseUpdate& SupabaseUpdate::eq(const std::string& column, Json value) {
    filters.emplace_back("eq", column, std::move(value));
    return *this;
}

std::string SupabaseUpdate::query_string() const {
    QueryParams params;
    add_filters(params, filters);
    return params.encode();
}

SupabaseResult SupabaseUpdate::execute() const {
    const auto resp = send(*client, "PATCH", table_url(*client, table, query_string()), data);
    return write_result("UPDATE", table, resp);
}

SupabaseInsert::SupabaseInsert(SimpleSupabaseClient& c, std::string t, Json d)
    : client(&c), table(std::move(t)), data(std::move(d)) {}

SupabaseResult SupabaseInsert::execute() const {
    const auto resp = send(*client, "POST", table_url(*client, table, ""), data);
    return write_result("INSERT", table, resp);
}

SupabaseTable::SupabaseTable(SimpleSupabaseClient& c, std::string name)
    : client(&c), table_name(std::move(name)) {}

SupabaseQuery SupabaseTable::select(const std::string& columns) const {
    return {*client, table_name, columns};
}

SupabaseUpdate SupabaseTable::update(Json data) const {
    return {*client, table_name, std::move(data)};
}

SupabaseInsert SupabaseTable::insert(Json data) const {
    return {*client, table_name, std::move(data)};
}

SimpleSupabaseClient::SimpleSupabaseClient(const std::string& project_url, std::string key)
    : url(project_url), anon_key(std::move(key)), session(std::make_shared<net::HttpSession>()) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    // Both go into every request line or header; a line break there would forge another one.
    if (common::has_control_chars(url)) {
        throw std::invalid_argument("SUPABASE_URL contiene caratteri di controllo");
    }
    if (common::has_control_chars(anon_key)) {
        throw std::invalid_argument("SUPABASE_ANON_KEY contiene caratteri di controllo");
    }
    session->set_default_headers({{"apikey", anon_key}, {"Authorization", "Bearer " + anon_key}});
    common::remember_secret(anon_key);
}

SimpleSupabaseClient::~SimpleSupabaseClient() = default;

SupabaseTable SimpleSupabaseClient::table(const std::string& name) {
    return {*this, name};
}

// ---- RunnerService: data store and runner token ----

std::shared_ptr<SimpleSupabaseClient> RunnerService::_current_client() const {
    std::lock_guard lock(_fields_mutex);
    return _client;
}

void RunnerService::_replace_client(std::shared_ptr<SimpleSupabaseClient> client) {
    std::shared_ptr<SimpleSupabaseClient> old;
    {
        std::lock_guard lock(_fields_mutex);
        old = std::exchange(_client, std::move(client));
    }
    // `old` is released here, outside the lock; callers holding a copy keep it alive.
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

std::shared_ptr<SimpleSupabaseClient> RunnerService::_create_supabase_client() {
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
        std::lock_guard lock(_fields_mutex);
        _last_error = message;
        return nullptr;
    }
    try {
        auto client = std::make_shared<SimpleSupabaseClient>(url, key);
        common::service_logger()->info("Client Supabase creato ({})", SimpleSupabaseClient::KIND);
        return client;
    } catch (const std::exception& e) {
        common::log_exception(common::service_logger(),
                              fmt::format("Errore creazione client Supabase: {}", e.what()));
        std::lock_guard lock(_fields_mutex);
        _last_error = std::string("Errore creazione client: ") + e.what();
        return nullptr;
    }
}

std::optional<std::string> RunnerService::resolve_runner_token() {
    auto client = _current_client();
    if (!client) {
        client = _create_supabase_client();
        _replace_client(client);
    }
    if (client) {
        std::string device_id = _device_id_now();
        if (common::trim(device_id).empty()) {
            device_id = _derive_device_id();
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
            std::lock_guard lock(_fields_mutex);
            _runner_token_missing_logged = false;
            return token;
        }
    }
    bool log_line = false;
    {
        std::lock_guard lock(_fields_mutex);
        log_line = !_runner_token_missing_logged;
        _runner_token_missing_logged = true;
    }
    if (log_line) {
        common::service_logger()->info("Runner non ancora collegato. In attesa pairing...");
    }
    return std::nullopt;
}

bool RunnerService::_update_runner_token_device_id() {
    const auto client = _current_client();
    const std::string device_id = _device_id_now();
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
        row["last_seen_at"] = common::iso_utc_offset(_clock->wall_now());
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
