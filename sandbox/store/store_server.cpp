#include "sandbox/store/store_server.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "sandbox/store/server_host.h"

namespace zerva::sandbox {

namespace {

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) {
            return out;
        }
        start = pos + 1;
    }
}

[[noreturn]] void parse_error(const std::string& what) {
    throw StoreError(400, "PGRST100", what);
}

std::vector<std::string> parse_select(const std::string& text) {
    std::vector<std::string> cols;
    for (const auto& raw : split(text, ',')) {
        std::string c = trim(raw);
        if (c.empty()) {
            parse_error("failed to parse select parameter (" + text + ")");
        }
        cols.push_back(std::move(c));
    }
    return cols;
}

std::vector<OrderBy> parse_order(const std::string& text) {
    std::vector<OrderBy> out;
    for (const auto& raw : split(text, ',')) {
        const auto parts = split(trim(raw), '.');
        if (parts.empty() || parts[0].empty()) {
            parse_error("failed to parse order (" + text + ")");
        }
        OrderBy o{parts[0], false};
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "desc") {
                o.descending = true;
            } else if (parts[i] != "asc" && parts[i] != "nullsfirst" && parts[i] != "nullslast") {
                parse_error("failed to parse order (" + text + ")");
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

long long parse_count(const std::string& name, const std::string& text) {
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        parse_error("failed to parse " + name + " parameter (" + text + ")");
    }
    return std::stoll(text);
}

bool is_reserved(const std::string& key) {
    return key == "select" || key == "order" || key == "limit" || key == "offset" || key == "columns" ||
           key == "on_conflict";
}

std::vector<Filter> parse_filters(const httplib::Params& params) {
    std::vector<Filter> out;
    for (const auto& [key, value] : params) {
        if (is_reserved(key)) {
            continue;
        }
        if (value.rfind("eq.", 0) != 0) {
            parse_error("failed to parse filter (" + value + ")");
        }
        out.push_back({key, value.substr(3)});
    }
    return out;
}

bool wants_representation(const httplib::Request& req) {
    const std::size_t n = req.get_header_value_count("Prefer");
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& part : split(req.get_header_value("Prefer", i), ',')) {
            if (trim(part) == "return=representation") {
                return true;
            }
        }
    }
    return false;
}

Json parse_body(const httplib::Request& req) {
    Json body = parse_json_body(req.body);
    if (body.is_discarded()) {
        throw StoreError(400, "PGRST102", "Empty or invalid json");
    }
    return body;
}

// The rows cut down to the selected columns (already checked against the schema).
Json project(const TableSchema& t, const Json& rows, const std::vector<std::string>& columns) {
    if (columns.empty() || std::find(columns.begin(), columns.end(), "*") != columns.end()) {
        return rows;
    }
    Json out = Json::array();
    for (const auto& row : rows) {
        Json r = Json::object();
        for (const auto& c : columns) {
            r[t.find(c)->name] = row.at(c);
        }
        out.push_back(std::move(r));
    }
    return out;
}

void check_columns(const TableSchema& t, const std::vector<std::string>& columns) {
    for (const auto& c : columns) {
        if (c != "*" && t.find(c) == nullptr) {
            throw StoreError(400, "42703", "column " + t.name + "." + c + " does not exist");
        }
    }
}

}  // namespace

class StoreServer::Impl {
  public:
    Impl(const StoreOptions& options, std::shared_ptr<StoreDb> db)
        : _anon_key(options.anon_key), _db(std::move(db)), _host([](int status, const std::string& reason) {
              Json b = Json::object();
              b["code"] = "PGRST" + std::to_string(status);
              b["details"] = nullptr;
              b["hint"] = nullptr;
              b["message"] = reason;
              return b;
          }) {
        auto& s = _host.server();
        const std::string route = R"(/rest/v1/([^/]+))";
        s.Get(route, _host.guarded([this](const auto& req, auto& res) { handle(req, res, &Impl::on_get); }));
        s.Patch(route,
                _host.guarded([this](const auto& req, auto& res) { handle(req, res, &Impl::on_patch); }));
        s.Post(route,
               _host.guarded([this](const auto& req, auto& res) { handle(req, res, &Impl::on_post); }));
        auto refuse = _host.guarded([this](const auto& req, auto& res) {
            handle(req, res, [](Impl&, const TableSchema&, const httplib::Request&, httplib::Response&) {
                throw StoreError(405, "PGRST405", "method not allowed");
            });
        });
        s.Delete(route, refuse);
        s.Put(route, refuse);
    }

    ServerHost& host() { return _host; }

  private:
    template <typename F>
    void handle(const httplib::Request& req, httplib::Response& res, F action) {
        try {
            if (!authorised(req)) {
                Json b = Json::object();
                b["message"] = "Invalid API key";
                b["hint"] = "Double check your Supabase `anon` or `service_role` API key.";
                ServerHost::send_json(res, 401, b);
                return;
            }
            const TableSchema& t = StoreDb::schema(req.matches[1]);
            action(*this, t, req, res);
        } catch (const StoreError& e) {
            ServerHost::send_json(res, e.http_status(), e.body());
        }
    }

    bool authorised(const httplib::Request& req) const {
        return req.has_header("apikey") && req.get_header_value("apikey") == _anon_key &&
               req.has_header("Authorization") &&
               req.get_header_value("Authorization") == "Bearer " + _anon_key;
    }

    static std::vector<std::string> select_of(const httplib::Request& req) {
        return req.has_param("select") ? parse_select(req.get_param_value("select"))
                                       : std::vector<std::string>{};
    }

    static void on_get(Impl& self, const TableSchema& t, const httplib::Request& req,
                       httplib::Response& res) {
        Query q;
        q.columns = select_of(req);
        q.filters = parse_filters(req.params);
        if (req.has_param("order")) {
            q.order = parse_order(req.get_param_value("order"));
        }
        if (req.has_param("limit")) {
            q.limit = parse_count("limit", req.get_param_value("limit"));
        }
        if (req.has_param("offset")) {
            q.offset = parse_count("offset", req.get_param_value("offset"));
        }
        ServerHost::send_json(res, 200, self._db->select(t.name, q));
    }

    static void on_patch(Impl& self, const TableSchema& t, const httplib::Request& req,
                         httplib::Response& res) {
        const auto columns = select_of(req);
        check_columns(t, columns);
        const auto filters = parse_filters(req.params);
        const Json body = parse_body(req);
        if (!body.is_object()) {
            throw StoreError(400, "PGRST102", "Empty or invalid json");
        }
        const Json rows = self._db->update(t.name, filters, body);
        reply_written(req, res, 200, 204, t, rows, columns);
    }

    static void on_post(Impl& self, const TableSchema& t, const httplib::Request& req,
                        httplib::Response& res) {
        const auto columns = select_of(req);
        check_columns(t, columns);
        const Json rows = self._db->insert(t.name, parse_body(req));
        reply_written(req, res, 201, 201, t, rows, columns);
    }

    static void reply_written(const httplib::Request& req, httplib::Response& res, int with_rows, int without,
                              const TableSchema& t, const Json& rows,
                              const std::vector<std::string>& columns) {
        if (wants_representation(req)) {
            ServerHost::send_json(res, with_rows, project(t, rows, columns));
        } else {
            res.status = without;
        }
    }

    std::string _anon_key;
    std::shared_ptr<StoreDb> _db;
    ServerHost _host;
};

StoreServer::StoreServer(StoreOptions options)
    : _options(std::move(options)),
      _db(std::make_shared<StoreDb>(_options.db_path)),
      _impl(std::make_unique<Impl>(_options, _db)) {}

StoreServer::~StoreServer() {
    stop();
}

int StoreServer::start(const std::string& host, int port) {
    return _impl->host().start(host, port);
}
void StoreServer::stop() {
    _impl->host().stop();
}
int StoreServer::port() const {
    return _impl->host().port();
}
std::string StoreServer::base_url() const {
    return _impl->host().base_url();
}
std::size_t StoreServer::connection_count() const {
    return _impl->host().connection_count();
}

}  // namespace zerva::sandbox
