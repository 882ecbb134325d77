#pragma once
// The sandbox's data store: the two tables the runner uses, in SQLite. Column names are only
// ever taken from the fixed schema below and values are always bound as parameters, so no
// request text reaches the SQL.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

struct sqlite3;

namespace zerva::sandbox {

// A refused store operation, carried to the REST front as an HTTP status and an error body in
// the data store's own form ({"code", "details", "hint", "message"}).
class StoreError : public std::runtime_error {
  public:
    StoreError(int http_status, std::string code, const std::string& message);
    int http_status() const { return _http_status; }
    const std::string& code() const { return _code; }
    Json body() const;

  private:
    int _http_status;
    std::string _code;
};

enum class ColumnType { text, boolean, json };

struct ColumnSchema {
    std::string name;
    ColumnType type;
};

struct TableSchema {
    std::string name;
    std::vector<ColumnSchema> columns;
    const ColumnSchema* find(const std::string& column) const;
};

// An `eq` filter: the column and the text after "eq.".
struct Filter {
    std::string column;
    std::string value;
};

struct OrderBy {
    std::string column;
    bool descending = false;
};

struct Query {
    std::vector<std::string> columns;  // empty: every column
    std::vector<Filter> filters;       // ANDed
    std::vector<OrderBy> order;        // ties keep insertion order
    std::optional<long long> limit;
    std::optional<long long> offset;
};

class StoreDb {
  public:
    // An empty path opens a private in-memory database.
    explicit StoreDb(const std::string& path = "");
    ~StoreDb();
    StoreDb(const StoreDb&) = delete;
    StoreDb& operator=(const StoreDb&) = delete;

    // Each returns the affected rows as a JSON array of objects; throws StoreError.
    Json select(const std::string& table, const Query& query);
    Json update(const std::string& table, const std::vector<Filter>& filters, const Json& values);
    // `rows` is one object or an array of objects; all are inserted or none.
    Json insert(const std::string& table, const Json& rows);
    // Insert, or update the row whose `key_column` equals the object's value for it.
    Json upsert(const std::string& table, const std::string& key_column, const Json& row);
    // Deletes every row of every table.
    void clear();

    // The known tables; throws StoreError 404 for any other name.
    static const TableSchema& schema(const std::string& table);

  private:
    struct Handle;
    std::mutex _mutex;
    std::unique_ptr<Handle> _db;
};

}  // namespace zerva::sandbox
