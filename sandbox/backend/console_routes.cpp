#include "sandbox/backend/console_routes.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zerva::sandbox {
namespace {

// The page and its scripts come from this origin only; fetches may also reach the local bridge
// on any loopback port, which the keys form needs.
constexpr const char* CONTENT_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:*; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

constexpr std::int64_t MINUTE_MS = 60'000;

struct Refused {
    int status;
    Json body;
};

[[noreturn]] void refuse(int status, const std::string& error, const std::string& field = "") {
    Json b = Json::object();
    b["error"] = error;
    if (!field.empty()) {
        b["field"] = field;
    }
    throw Refused{status, b};
}

// Only these characters ever reach the simulator's query string.
bool is_word(const std::string& v, std::size_t max_len, bool digits_only) {
    if (v.empty() || v.size() > max_len) {
        return false;
    }
    for (const char c : v) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && (digits_only || c < 'A' || c > 'Z')) {
            return false;
        }
    }
    return true;
}

std::string param(const httplib::Request& req, const std::string& name, const std::string& fallback,
                  std::size_t max_len, bool digits_only) {
    if (!req.has_param(name)) {
        return fallback;
    }
    std::string v = req.get_param_value(name);
    if (!is_word(v, max_len, digits_only)) {
        refuse(400, "invalid_param", name);
    }
    return v;
}

class MarketView {
  public:
    explicit MarketView(const ConsoleLink& link) : _link(link) {}

    Json sandbox_info() const {
        Json clock = Json::object();
        clock["mode"] = _link.market_speed > 1.0 ? "fast" : "real";
        clock["speed"] = _link.market_speed;
        Json out = Json::object();
        out["exchange"] = _link.exchange_url.empty() ? Json(nullptr) : Json(_link.exchange_url);
        out["clock"] = clock;
        const int bridge = _bridge_port.load();
        out["bridge_port"] = bridge > 0 ? Json(bridge) : Json(nullptr);
        return out;
    }

    // Whoever started the runner's bridge says where it listens, so the page's key form
    // need not guess.
    Json set_bridge(const httplib::Request& req) {
        const Json body = parse_json_body(req.body);
        if (!body.is_object() || !body.contains("port") || !body["port"].is_number_integer()) {
            refuse(400, "invalid_field", "port");
        }
        const auto port = body["port"].get<long long>();
        if (port < 1 || port > 65535) {
            refuse(400, "invalid_field", "port");
        }
        _bridge_port = static_cast<int>(port);
        return sandbox_info();
    }

    // Every order the simulator holds, the exchange's own stop fills among them.
    Json orders() const {
        const Json answer = fetch("/sim/orders");
        if (!answer.is_object() || !answer.contains("orders") || !answer["orders"].is_array()) {
            refuse(502, "exchange_bad_answer");
        }
        Json out = Json::object();
        out["orders"] = answer["orders"];
        return out;
    }

    Json kline(const httplib::Request& req) const {
        const std::string category = req.has_param("category") ? req.get_param_value("category") : "linear";
        if (category != "linear" && category != "spot") {
            refuse(400, "invalid_param", "category");
        }
        const std::string symbol = param(req, "symbol", "", 20, false);
        if (symbol.empty()) {
            refuse(400, "invalid_param", "symbol");
        }
        const std::string interval = param(req, "interval", "1", 4, false);
        const std::string limit = param(req, "limit", "200", 4, true);
        const Json rows = kline_rows(category, symbol, interval, limit);
        Json candles = Json::array();
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            candles.push_back(candle(*it));
        }
        Json out = Json::object();
        out["symbol"] = symbol;
        out["category"] = category;
        out["interval"] = interval;
        out["candles"] = std::move(candles);
        out["clock"] = market_clock(category, symbol);
        out["tick_size"] = tick_size(category, symbol);
        return out;
    }

    Json positions() const {
        const Json answer = fetch("/sim/positions");
        if (!answer.is_object() || !answer.contains("positions") || !answer["positions"].is_array()) {
            refuse(502, "exchange_bad_answer");
        }
        Json out = Json::object();
        out["positions"] = answer["positions"];
        return out;
    }

  private:
    // The instrument's price step, read once; null when the simulator does not list it.
    Json tick_size(const std::string& category, const std::string& symbol) const {
        const std::string key = category + "/" + symbol;
        {
            std::lock_guard lock(_ticks_mutex);
            const auto it = _ticks.find(key);
            if (it != _ticks.end()) {
                return it->second;
            }
        }
        Json tick = nullptr;
        try {
            const Json answer =
                fetch("/v5/market/instruments-info?category=" + category + "&symbol=" + symbol);
            const Json& row = answer.at("result").at("list").at(0);
            tick = number(row.at("priceFilter").at("tickSize"));
        } catch (const std::exception&) {
            return nullptr;  // not cached: a later read may find it
        } catch (const Refused&) {
            return nullptr;
        }
        std::lock_guard lock(_ticks_mutex);
        _ticks[key] = tick;
        return tick;
    }

    Json fetch(const std::string& path_and_query) const {
        if (_link.exchange_url.empty()) {
            refuse(503, "no_exchange");
        }
        httplib::Client client(_link.exchange_url);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(5, 0);
        const auto res = client.Get(path_and_query);
        if (!res) {
            refuse(502, "exchange_unreachable");
        }
        Json body = parse_json_body(res->body);
        if (res->status != 200 || body.is_discarded()) {
            refuse(502, "exchange_bad_answer");
        }
        return body;
    }

    Json kline_rows(const std::string& category, const std::string& symbol, const std::string& interval,
                    const std::string& limit) const {
        const Json answer = fetch("/v5/market/kline?category=" + category + "&symbol=" + symbol +
                                  "&interval=" + interval + "&limit=" + limit);
        if (!answer.is_object() || !answer.contains("retCode") || !answer["retCode"].is_number()) {
            refuse(502, "exchange_bad_answer");
        }
        if (answer["retCode"] != 0) {
            Json b = Json::object();
            b["error"] = "exchange_refused";
            b["retCode"] = answer["retCode"];
            b["retMsg"] = answer.value("retMsg", "");
            throw Refused{400, b};
        }
        Json list = answer.contains("result") && answer["result"].is_object()
                        ? answer["result"].value("list", Json::array())
                        : Json::array();
        if (!list.is_array()) {
            refuse(502, "exchange_bad_answer");
        }
        return list;
    }

    static double number(const Json& cell) {
        if (cell.is_number()) {
            return cell.get<double>();
        }
        if (!cell.is_string()) {
            refuse(502, "exchange_bad_answer");
        }
        try {
            return std::stod(cell.get<std::string>());
        } catch (const std::exception&) {
            refuse(502, "exchange_bad_answer");
        }
    }

    // [start, open, high, low, close] as numbers.
    static Json candle(const Json& row) {
        if (!row.is_array() || row.size() < 5) {
            refuse(502, "exchange_bad_answer");
        }
        Json c = Json::array();
        c.push_back(static_cast<std::int64_t>(number(row[0])));
        for (std::size_t k = 1; k < 5; ++k) {
            c.push_back(number(row[k]));
        }
        return c;
    }

    std::int64_t wall_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   _link.clock->wall_now().time_since_epoch())
            .count();
    }

    // Event times are real times, candle times simulated ones; the page maps one onto the other
    // with this pair. Under a compressed clock the simulated now is read from the forming
    // one-minute candle, which a fast clock renews every real second: half a candle of error.
    Json market_clock(const std::string& category, const std::string& symbol) const {
        const std::int64_t wall = wall_ms();
        std::int64_t sim = wall;
        if (_link.market_speed > 1.0) {
            const Json newest = kline_rows(category, symbol, "1", "1");
            if (!newest.empty()) {
                sim = static_cast<std::int64_t>(number(candle(newest[0])[0])) + MINUTE_MS / 2;
            }
        }
        Json out = Json::object();
        out["speed"] = _link.market_speed;
        out["wall_ms"] = wall;
        out["sim_ms"] = sim;
        return out;
    }

    ConsoleLink _link;
    std::atomic<int> _bridge_port{0};
    mutable std::mutex _ticks_mutex;
    mutable std::map<std::string, Json> _ticks;
};

httplib::Server::Handler json_route(const ServerHost& host, std::function<Json(const httplib::Request&)> f) {
    return host.guarded([f = std::move(f)](const httplib::Request& req, httplib::Response& res) {
        try {
            ServerHost::send_json(res, 200, f(req));
        } catch (const Refused& r) {
            ServerHost::send_json(res, r.status, r.body);
        }
    });
}

void serve_files(httplib::Server& server, const std::string& dir) {
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
        return;
    }
    server.set_mount_point("/", dir);
    server.set_file_request_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", CONTENT_POLICY);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
    });
}

}  // namespace

void install_console_routes(ServerHost& host, const ConsoleLink& link) {
    auto view = std::make_shared<MarketView>(link);
    auto& s = host.server();
    s.Get("/dev/sandbox", json_route(host, [view](const httplib::Request&) { return view->sandbox_info(); }));
    s.Get("/dev/market/kline",
          json_route(host, [view](const httplib::Request& req) { return view->kline(req); }));
    s.Get("/dev/market/positions",
          json_route(host, [view](const httplib::Request&) { return view->positions(); }));
    s.Get("/dev/market/orders", json_route(host, [view](const httplib::Request&) { return view->orders(); }));
    s.Post("/dev/bridge",
           json_route(host, [view](const httplib::Request& req) { return view->set_bridge(req); }));
    serve_files(s, link.web_dir);
}

}  // namespace zerva::sandbox
