#include "runner/backend/data_store.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <regex>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/secrets.h"
#include "common/text_forms.h"
#include "net/http_session.h"

namespace zerva::runner {

namespace {

constexpr std::size_t RESPONSE_TEXT_CHARS = 300;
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

}  // namespace zerva::runner
