#pragma once
// The runner's own REST client for the Supabase data store (paths under /rest/v1/), authenticated
// with the publishable key only.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"

namespace zerva::net {
class HttpSession;
}

namespace zerva::runner {

class SimpleSupabaseClient;

// Result of execute(). Queries carry `data` only; updates and inserts also the HTTP status and
// the first 300 characters of the reply body, which is how callers tell the two kinds apart.
struct SupabaseResult {
    Json data;
    std::optional<long> _status_code;
    std::string _response_text;
};

// A store call that failed with a status of 400 or above. The text holds the status and the
// start of the store's error body (never the request address: its filters may hold the token).
class SupabaseError : public std::runtime_error {
  public:
    SupabaseError(long status, const std::string& body);
    long status() const { return _status; }

  private:
    long _status;
};

// (operator "eq", column, value) in call order.
using SupabaseFilter = std::tuple<std::string, std::string, Json>;

// Builders refer to their client without owning it: keep the client alive while using them.
class SupabaseQuery {
  public:
    SupabaseQuery(SimpleSupabaseClient& owner, std::string table_name, std::string column_list);
    SupabaseQuery& eq(const std::string& column, Json value);
    SupabaseQuery& order(const std::string& column, bool desc = false);
    SupabaseQuery& limit(long count);
    // Throws SupabaseError on a status of 400 or above, net::ConnectionError when the store is
    // unreachable, and a JSON error when the reply is not JSON.
    SupabaseResult execute() const;
    // The query string of the call (without the leading '?').
    std::string query_string() const;

    SimpleSupabaseClient* client;
    std::string table;
    std::string op = "select";
    std::string columns;
    std::vector<SupabaseFilter> filters;
    std::optional<std::pair<std::string, bool>> order_by;  // (column, descending)
    std::optional<long> limit_val;
};

class SupabaseUpdate {
  public:
    SupabaseUpdate(SimpleSupabaseClient& client, std::string table, Json data);
    SupabaseUpdate& eq(const std::string& column, Json value);
    SupabaseResult execute() const;
    std::string query_string() const;

    SimpleSupabaseClient* client;
    std::string table;
    Json data;
    std::vector<SupabaseFilter> filters;
};

class SupabaseInsert {
  public:
    SupabaseInsert(SimpleSupabaseClient& client, std::string table, Json data);
    SupabaseResult execute() const;

    SimpleSupabaseClient* client;
    std::string table;
    Json data;
};

class SupabaseTable {
  public:
    SupabaseTable(SimpleSupabaseClient& client, std::string table_name);
    SupabaseQuery select(const std::string& columns = "*") const;
    SupabaseUpdate update(Json data) const;
    SupabaseInsert insert(Json data) const;

    SimpleSupabaseClient* client;
    std::string table_name;
};

class SimpleSupabaseClient {
  public:
    // The URL loses its trailing '/' characters. One session for every call (keep-alive), with
    // the `apikey` and `Authorization: Bearer` headers.
    SimpleSupabaseClient(const std::string& url, std::string anon_key);
    ~SimpleSupabaseClient();
    SimpleSupabaseClient(const SimpleSupabaseClient&) = delete;
    SimpleSupabaseClient& operator=(const SimpleSupabaseClient&) = delete;

    SupabaseTable table(const std::string& name);
    // Short name of the client's kind, for the creation log line.
    static constexpr const char* KIND = "SimpleSupabaseClient";
    static constexpr double TIMEOUT_SECONDS = 10.0;

    std::string url;
    std::string anon_key;
    std::shared_ptr<net::HttpSession> session;
};

// `text` with the value of every JSON member named "token" cut to its first 8 characters and
// "...", so store replies can be logged without the runner token.
std::string redact_token_values(const std::string& text);

}  // namespace zerva::runner
