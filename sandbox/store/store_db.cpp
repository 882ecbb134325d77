#include "sandbox/store/store_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace zerva::sandbox {

namespace {

const std::vector<TableSchema>& all_schemas() {
    static const std::vector<TableSchema> schemas = {
        {"runner_tokens",
         {{"token", ColumnType::text},
          {"device_id", ColumnType::text},
          {"code", ColumnType::text},
          {"is_active", ColumnType::boolean},
          {"user_id", ColumnType::text},
          {"last_seen_at", ColumnType::text}}},
        {"chats",
         {{"id", ColumnType::text},
          {"user_id", ColumnType::text},
          {"config_state", ColumnType::json},
          {"config", ColumnType::json},
          {"bot_config", ColumnType::json}}},
    };
    return schemas;
}

constexpr const char* CREATE_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS runner_tokens (
    token TEXT NOT NULL UNIQUE,
    device_id TEXT,
    code TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    user_id TEXT,
    last_seen_at TEXT
);
CREATE TABLE IF NOT EXISTS chats (
    id TEXT NOT NULL UNIQUE,
    user_id TEXT,
    config_state TEXT,
    config TEXT,
    bot_config TEXT
);
)sql";

// Identifiers in SQL come from the schema only; quoting is belt and braces.
std::string quoted(const std::string& identifier) {
    return "\"" + identifier + "\"";
}

[[noreturn]] void unknown_column(const TableSchema& t, const std::string& column) {
    throw StoreError(400, "42703", "column " + t.name + "." + column + " does not exist");
}

const ColumnSchema& column_of(const TableSchema& t, const std::string& column) {
    const ColumnSchema* c = t.find(column);
    if (c == nullptr) {
        unknown_column(t, column);
    }
    return *c;
}

// A value bound to one statement parameter.
struct Bound {
    enum class Kind { null, text, integer } kind = Kind::null;
    std::string text;
    std::int64_t integer = 0;
    static Bound of_text(std::string s) { return {Kind::text, std::move(s), 0}; }
    static Bound of_int(std::int64_t v) { return {Kind::integer, {}, v}; }
};

std::optional<bool> parse_bool_text(const std::string& s) {
    std::string l = s;
    std::transform(l.begin(), l.end(), l.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (l == "true" || l == "t" || l == "1") {
        return true;
    }
    if (l == "false" || l == "f" || l == "0") {
        return false;
    }
    return std::nullopt;
}

[[noreturn]] void bad_boolean(const std::string& text) {
    throw StoreError(400, "22P02", "invalid input syntax for type boolean: \"" + text + "\"");
}

Bound bind_filter_value(const TableSchema& t, const Filter& f) {
    const ColumnSchema& c = column_of(t, f.column);
    switch (c.type) {
        case ColumnType::text:
            return Bound::of_text(f.value);
        case ColumnType::boolean: {
            const auto b = parse_bool_text(f.value);
            if (!b) {
                bad_boolean(f.value);
            }
            return Bound::of_int(*b ? 1 : 0);
        }
        case ColumnType::json:
            break;
    }
    throw StoreError(400, "42883", "operator does not exist: json = unknown");
}

Bound bind_body_value(const TableSchema& t, const std::string& column, const Json& v) {
    const ColumnSchema* c = t.find(column);
    if (c == nullptr) {
        throw StoreError(400, "42703",
                         "column \"" + column + "\" of relation \"" + t.name + "\" does not exist");
    }
    if (v.is_null()) {
        return {};
    }
    switch (c->type) {
        case ColumnType::text:
            return Bound::of_text(v.is_string() ? v.get<std::string>() : v.dump());
        case ColumnType::boolean:
            if (v.is_boolean()) {
                return Bound::of_int(v.get<bool>() ? 1 : 0);
            }
            if (v.is_string()) {
                const auto b = parse_bool_text(v.get<std::string>());
                if (b) {
                    return Bound::of_int(*b ? 1 : 0);
                }
                bad_boolean(v.get<std::string>());
            }
            bad_boolean(v.dump());
        case ColumnType::json:
            return Bound::of_text(v.dump());
    }
    return {};
}

class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) : _db(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &_stmt, nullptr) != SQLITE_OK) {
            throw StoreError(500, "XX000", std::string("prepare failed: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Bound& b) {
        int rc = SQLITE_OK;
        switch (b.kind) {
            case Bound::Kind::null:
                rc = sqlite3_bind_null(_stmt, index);
                break;
            case Bound::Kind::text:
                rc = sqlite3_bind_text(_stmt, index, b.text.data(), static_cast<int>(b.text.size()),
                                       SQLITE_TRANSIENT);
                break;
            case Bound::Kind::integer:
                rc = sqlite3_bind_int64(_stmt, index, b.integer);
                break;
        }
        if (rc != SQLITE_OK) {
            throw StoreError(500, "XX000", std::string("bind failed: ") + sqlite3_errmsg(_db));
        }
    }
    void bind_all(const std::vector<Bound>& values) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            bind(static_cast<int>(i + 1), values[i]);
        }
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        throw_constraint_or_internal();
    }
    // Ready for the next execution with fresh bindings.
    void reset() {
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
    }
    std::int64_t column_int(int i) const { return sqlite3_column_int64(_stmt, i); }
    bool column_is_null(int i) const { return sqlite3_column_type(_stmt, i) == SQLITE_NULL; }
    std::string column_text(int i) const {
        const auto* p = sqlite3_column_text(_stmt, i);
        const int n = sqlite3_column_bytes(_stmt, i);
        return p == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }

  private:
    [[noreturn]] void throw_constraint_or_internal() {
        const int ext = sqlite3_extended_errcode(_db);
        const std::string msg = sqlite3_errmsg(_db);
        // SQLite names the column as "table.column" after the colon.
        const auto colon = msg.find(": ");
        const std::string where = colon == std::string::npos ? std::string() : msg.substr(colon + 2);
        const auto dot = where.find('.');
        const std::string table = dot == std::string::npos ? where : where.substr(0, dot);
        const std::string column = dot == std::string::npos ? where : where.substr(dot + 1);
        if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
            throw StoreError(
                409, "23505",
                "duplicate key value violates unique constraint \"" + table + "_" + column + "_key\"");
        }
        if (ext == SQLITE_CONSTRAINT_NOTNULL) {
            throw StoreError(400, "23502",
                             "null value in column \"" + column + "\" of relation \"" + table +
                                 "\" violates not-null constraint");
        }
        throw StoreError(500, "XX000", msg);
    }

    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err != nullptr ? err : "sqlite error";
        sqlite3_free(err);
        throw StoreError(500, "XX000", msg);
    }
}

// All or nothing for multi-statement writes.
class Transaction {
  public:
    explicit Transaction(sqlite3* db) : _db(db) { exec(db, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!_done) {
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        exec(_db, "COMMIT");
        _done = true;
    }

  private:
    sqlite3* _db;
    bool _done = false;
};

Json cell(const Statement& st, int i, const ColumnSchema& c) {
    if (st.column_is_null(i)) {
        return nullptr;
    }
    switch (c.type) {
        case ColumnType::text:
            return st.column_text(i);
        case ColumnType::boolean:
            return st.column_int(i) != 0;
        case ColumnType::json: {
            const std::string text = st.column_text(i);
            Json parsed = Json::parse(text, nullptr, false);
            return parsed.is_discarded() ? Json(text) : parsed;
        }
    }
    return nullptr;
}

std::string where_clause(const TableSchema& t, const std::vector<Filter>& filters,
                         std::vector<Bound>& binds) {
    std::string sql;
    for (const auto& f : filters) {
        const ColumnSchema& c = column_of(t, f.column);
        binds.push_back(bind_filter_value(t, f));
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += quoted(c.name) + " = ?";
    }
    return sql;
}

std::vector<const ColumnSchema*> selected_columns(const TableSchema& t,
                                                  const std::vector<std::string>& columns) {
    std::vector<const ColumnSchema*> out;
    if (columns.empty()) {
        for (const auto& c : t.columns) {
            out.push_back(&c);
        }
        return out;
    }
    for (const auto& name : columns) {
        if (name == "*") {
            for (const auto& c : t.columns) {
                out.push_back(&c);
            }
        } else {
            out.push_back(&column_of(t, name));
        }
    }
    return out;
}

std::string column_list(const std::vector<const ColumnSchema*>& cols) {
    std::string sql;
    for (const auto* c : cols) {
        sql += (sql.empty() ? "" : ", ") + quoted(c->name);
    }
    return sql;
}

Json rows_by_rowid(sqlite3* db, const TableSchema& t, const std::vector<std::int64_t>& rowids) {
    const auto cols = selected_columns(t, {});
    Json out = Json::array();
    Statement st(db, "SELECT " + column_list(cols) + " FROM " + quoted(t.name) + " WHERE rowid = ?");
    for (const auto id : rowids) {
        st.reset();
        st.bind(1, Bound::of_int(id));
        if (st.step()) {
            Json row = Json::object();
            for (std::size_t i = 0; i < cols.size(); ++i) {
                row[cols[i]->name] = cell(st, static_cast<int>(i), *cols[i]);
            }
            out.push_back(std::move(row));
        }
    }
    return out;
}

std::vector<std::int64_t> matching_rowids(sqlite3* db, const TableSchema& t,
                                          const std::vector<Filter>& filters) {
    std::vector<Bound> binds;
    const std::string where = where_clause(t, filters, binds);
    Statement st(db, "SELECT rowid FROM " + quoted(t.name) + where + " ORDER BY rowid");
    st.bind_all(binds);
    std::vector<std::int64_t> ids;
    while (st.step()) {
        ids.push_back(st.column_int(0));
    }
    return ids;
}

void update_rowids(sqlite3* db, const TableSchema& t, const std::vector<std::int64_t>& ids,
                   const Json& values) {
    if (values.empty() || ids.empty()) {
        return;
    }
    std::vector<Bound> binds;
    std::string set;
    for (const auto& [key, v] : values.items()) {
        binds.push_back(bind_body_value(t, key, v));
        set += (set.empty() ? "" : ", ") + quoted(column_of(t, key).name) + " = ?";
    }
    Statement st(db, "UPDATE " + quoted(t.name) + " SET " + set + " WHERE rowid = ?");
    for (const auto id : ids) {
        st.reset();
        st.bind_all(binds);
        st.bind(static_cast<int>(binds.size() + 1), Bound::of_int(id));
        st.step();
    }
}

std::int64_t insert_one(sqlite3* db, const TableSchema& t, const Json& row) {
    if (!row.is_object()) {
        throw StoreError(400, "PGRST102", "All object keys must match");
    }
    std::vector<Bound> binds;
    std::string cols;
    std::string marks;
    for (const auto& [key, v] : row.items()) {
        binds.push_back(bind_body_value(t, key, v));
        cols += (cols.empty() ? "" : ", ") + quoted(column_of(t, key).name);
        marks += marks.empty() ? "?" : ", ?";
    }
    const std::string sql = cols.empty()
                                ? "INSERT INTO " + quoted(t.name) + " DEFAULT VALUES"
                                : "INSERT INTO " + quoted(t.name) + " (" + cols + ") VALUES (" + marks + ")";
    Statement st(db, sql);
    st.bind_all(binds);
    st.step();
    return sqlite3_last_insert_rowid(db);
}

}  // namespace

StoreError::StoreError(int http_status, std::string code, const std::string& message)
    : std::runtime_error(message), _http_status(http_status), _code(std::move(code)) {}

Json StoreError::body() const {
    Json b = Json::object();
    b["code"] = _code;
    b["details"] = nullptr;
    b["hint"] = nullptr;
    b["message"] = what();
    return b;
}

const ColumnSchema* TableSchema::find(const std::string& column) const {
    for (const auto& c : columns) {
        if (c.name == column) {
            return &c;
        }
    }
    return nullptr;
}

struct StoreDb::Handle {
    sqlite3* db = nullptr;
    ~Handle() {
        if (db != nullptr) {
            sqlite3_close_v2(db);
        }
    }
};

StoreDb::StoreDb(const std::string& path) : _db(std::make_unique<Handle>()) {
    const std::string target = path.empty() ? ":memory:" : path;
    const int rc =
        sqlite3_open_v2(target.c_str(), &_db->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string msg = _db->db != nullptr ? sqlite3_errmsg(_db->db) : "out of memory";
        throw std::runtime_error("cannot open store database " + target + ": " + msg);
    }
    sqlite3_busy_timeout(_db->db, 2000);
    if (!path.empty()) {
        // The runner looks its token up before every backend call; a full sync per write would
        // make each row update cost milliseconds for no benefit in a sandbox.
        exec(_db->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    }
    exec(_db->db, CREATE_TABLES);
}

StoreDb::~StoreDb() = default;

const TableSchema& StoreDb::schema(const std::string& table) {
    for (const auto& t : all_schemas()) {
        if (t.name == table) {
            return t;
        }
    }
    throw StoreError(404, "42P01", "relation \"public." + table + "\" does not exist");
}

Json StoreDb::select(const std::string& table, const Query& query) {
    const TableSchema& t = schema(table);
    const auto cols = selected_columns(t, query.columns);
    std::vector<Bound> binds;
    std::string sql =
        "SELECT " + column_list(cols) + " FROM " + quoted(t.name) + where_clause(t, query.filters, binds);
    sql += " ORDER BY ";
    for (const auto& o : query.order) {
        sql += quoted(column_of(t, o.column).name) + (o.descending ? " DESC, " : " ASC, ");
    }
    sql += "rowid";
    if (query.limit && *query.limit < 0) {
        throw StoreError(400, "PGRST103", "limit must be a non-negative whole number");
    }
    if (query.offset && *query.offset < 0) {
        throw StoreError(400, "PGRST103", "offset must be a non-negative whole number");
    }
    if (query.limit || query.offset) {
        sql += " LIMIT ? OFFSET ?";
        binds.push_back(Bound::of_int(query.limit.value_or(-1)));
        binds.push_back(Bound::of_int(query.offset.value_or(0)));
    }
    std::lock_guard lock(_mutex);
    Statement st(_db->db, sql);
    st.bind_all(binds);
    Json out = Json::array();
    while (st.step()) {
        Json row = Json::object();
        for (std::size_t i = 0; i < cols.size(); ++i) {
            row[cols[i]->name] = cell(st, static_cast<int>(i), *cols[i]);
        }
        out.push_back(std::move(row));
    }
    return out;
}

Json StoreDb::update(const std::string& table, const std::vector<Filter>& filters, const Json& values) {
    const TableSchema& t = schema(table);
    if (!values.is_object()) {
        throw StoreError(400, "PGRST102", "Empty or invalid json");
    }
    if (filters.empty()) {
        throw StoreError(400, "21000", "UPDATE requires a WHERE clause");
    }
    // Validate every name and value before anything is written.
    for (const auto& [key, v] : values.items()) {
        (void)bind_body_value(t, key, v);
    }
    std::lock_guard lock(_mutex);
    Transaction tx(_db->db);
    const auto ids = matching_rowids(_db->db, t, filters);
    update_rowids(_db->db, t, ids, values);
    Json rows = rows_by_rowid(_db->db, t, ids);
    tx.commit();
    return rows;
}

Json StoreDb::insert(const std::string& table, const Json& rows) {
    const TableSchema& t = schema(table);
    if (!rows.is_object() && !rows.is_array()) {
        throw StoreError(400, "PGRST102", "Empty or invalid json");
    }
    const Json list = rows.is_array() ? rows : Json::array({rows});
    std::lock_guard lock(_mutex);
    Transaction tx(_db->db);
    std::vector<std::int64_t> ids;
    for (const auto& row : list) {
        ids.push_back(insert_one(_db->db, t, row));
    }
    Json out = rows_by_rowid(_db->db, t, ids);
    tx.commit();
    return out;
}

Json StoreDb::upsert(const std::string& table, const std::string& key_column, const Json& row) {
    const TableSchema& t = schema(table);
    if (!row.is_object() || !row.contains(key_column) || row[key_column].is_null()) {
        throw StoreError(400, "PGRST102", "upsert needs the key column " + key_column);
    }
    const Json& key = row[key_column];
    const Filter f{key_column, key.is_string() ? key.get<std::string>() : key.dump()};
    for (const auto& [k, v] : row.items()) {
        (void)bind_body_value(t, k, v);
    }
    std::lock_guard lock(_mutex);
    Transaction tx(_db->db);
    auto ids = matching_rowids(_db->db, t, {f});
    if (ids.empty()) {
        ids.push_back(insert_one(_db->db, t, row));
    } else {
        update_rowids(_db->db, t, ids, row);
    }
    Json out = rows_by_rowid(_db->db, t, ids);
    tx.commit();
    return out;
}

void StoreDb::clear() {
    std::lock_guard lock(_mutex);
    Transaction tx(_db->db);
    for (const auto& t : all_schemas()) {
        exec(_db->db, ("DELETE FROM " + quoted(t.name)).c_str());
    }
    tx.commit();
}

}  // namespace zerva::sandbox
