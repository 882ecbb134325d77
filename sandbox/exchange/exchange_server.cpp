#include "sandbox/exchange/exchange_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox/exchange/exchange_book.h"
#include "sandbox/exchange/sim_util.h"

namespace zerva::sandbox {
namespace {

using sim::ApiError;
using sim::ApiResult;
using sim::ExchangeBook;
using zerva::Json;

// Bound on the recorded calls; past it, intercept() drops the oldest.
constexpr std::size_t kMaxRequests = 5000;

// Works on the text alone and resolves no names. Besides the two literals it accepts any dotted
// IPv4 address whose first byte is 127; other spellings and host names are refused.
bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Returns the query exactly as sent, still percent-encoded. The signature covers these bytes, so
// text rebuilt from the decoded req.params could fail to match.
std::string raw_query(const httplib::Request& req) {
    const auto pos = req.target.find('?');
    return pos == std::string::npos ? std::string() : req.target.substr(pos + 1);
}

// The remote end of a connection, as the HTTP library reports it in a request.
struct Peer {
    std::string addr;
    int port = 0;
};

bool same_peer(const sockaddr_storage& ss, const Peer& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    return port == peer.port && (peer.addr.empty() || peer.addr == text);
}

// Gives -1 for other socket families, which equals no bound port, so the caller skips them.
int local_port_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    }
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    }
    return -1;
}

// The HTTP library does not hand its sockets to handlers, so accepted connections are found by
// their addresses among the process's descriptors and shut down (never closed: the library
// still owns and closes them). `peer` empty: every accepted connection of the port.
void shutdown_connections(int local_port, const std::optional<Peer>& peer) {
    // This relies on Linux's /proc. If the directory cannot be opened, no connection is shut down
    // and the caller is not told.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    // The numbers are gathered first and the directory closed before any socket is touched, so the
    // scan's own descriptor is gone by the time the list is used.
    std::vector<int> fds;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers throughout are descriptors; "." and ".." fail here because
        // strtol consumes nothing.
        if (end != entry->d_name && *end == '\0') {
            fds.push_back(static_cast<int>(fd));
        }
    }
    closedir(dir);
    for (const int fd : fds) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        // getsockname() fails for files, pipes and descriptors closed since the scan, so those are
        // passed over along with sockets on other ports.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local_port_of(local) != local_port) {
            continue;
        }
        sockaddr_storage remote{};
        // getsockname() overwrote len with the size it used, so the full capacity has to be
        // restored before the next call.
        len = sizeof remote;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) {
            continue;  // the listening socket
        }
        if (!peer || same_peer(remote, *peer)) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

// Client bytes (bodies, symbols) may be invalid UTF-8; they must never make an answer fail.
std::string text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The common wrapper of the exchange-style JSON answers. Its time comes from sim::unix_ms_now(),
// not from the clock that drives the book.
Json envelope(int code, const std::string& message, const Json& result) {
    return Json{{"retCode", code},
                {"retMsg", message},
                {"result", result},
                {"retExtInfo", Json::object()},
                {"time", sim::unix_ms_now()}};
}

struct Fault {
    std::string path;
    long long remaining = 1;
    long long pass = 0;  // matching calls let through untouched before the fault acts
    std::optional<int> ret_code;
    std::string ret_msg;
    std::optional<int> http_status;
    long long delay_ms = 0;
    bool drop = false;
    bool garbage = false;
    // The call is carried out, then its connection is dropped instead of answered: an order
    // that exists at the exchange while its client never hears of it.
    bool drop_after = false;
    // An order create answered by the fault is still taken in by the gateway, which carries it
    // out only when this many order look-ups have missed it: found on a later look-up only.
    std::optional<int> hold_lookups;
    // No answer of its own: the call is carried out and the fault acts on its answer.
    bool on_answer() const { return !ret_code && !http_status && !drop && !garbage; }
};

// An order create the gateway holds: carried out once `misses` more look-ups have come in.
struct HeldOrder {
    Json params;
    int misses = 0;
};

bool is_order_lookup(const std::string& path) {
    return path == "/v5/order/realtime" || path == "/v5/order/history";
}

template <typename T>
std::optional<T> optional_int(const Json& body, const char* key, long long lo, long long hi) {
    if (!body.contains(key) || body[key].is_null()) {
        return std::nullopt;
    }
    if (!body[key].is_number_integer()) {
        throw std::invalid_argument(std::string(key) + " must be a whole number");
    }
    const auto v = body[key].get<long long>();
    if (v < lo || v > hi) {
        throw std::invalid_argument(std::string(key) + " out of range");
    }
    return static_cast<T>(v);
}

// Missing and null both mean false; 1 or "true" is refused rather than converted.
bool optional_flag(const Json& body, const char* key) {
    if (!body.contains(key) || body[key].is_null()) {
        return false;
    }
    if (!body[key].is_boolean()) {
        throw std::invalid_argument(std::string(key) + " must be true or false");
    }
    return body[key].get<bool>();
}

// A fault as the admin API describes it; throws std::invalid_argument on a malformed one.
Fault fault_from(const Json& body) {
    Fault f;
    if (!body.contains("path") || !body["path"].is_string() ||
        body["path"].get<std::string>().rfind('/', 0) != 0) {
        throw std::invalid_argument("path must be a route such as /v5/order/create");
    }
    f.path = body["path"].get<std::string>();
    f.remaining = optional_int<long long>(body, "count", 1, 1'000'000).value_or(1);
    f.pass = optional_int<long long>(body, "after", 0, 1'000'000).value_or(0);
    f.ret_code = optional_int<int>(body, "retCode", -1'000'000'000, 1'000'000'000);
    if (body.contains("retMsg") && body["retMsg"].is_string()) {
        f.ret_msg = body["retMsg"].get<std::string>();
    }
    f.http_status = optional_int<int>(body, "http_status", 100, 599);
    f.delay_ms = optional_int<long long>(body, "delay_ms", 0, 120'000).value_or(0);
    f.drop = optional_flag(body, "drop");
    f.garbage = optional_flag(body, "garbage");
    f.drop_after = optional_flag(body, "drop_after");
    if (f.drop_after && !f.on_answer()) {
        throw std::invalid_argument("drop_after acts on the call's own answer: only delay_ms goes with it");
    }
    f.hold_lookups = optional_int<int>(body, "hold_lookups", 0, 1000);
    if (f.hold_lookups && (f.path != "/v5/order/create" || f.on_answer())) {
        throw std::invalid_argument(
            "hold_lookups holds an order create answered by retCode, http_status, drop or garbage");
    }
    if (!f.ret_code && !f.http_status && f.delay_ms == 0 && !f.drop && !f.garbage && !f.drop_after) {
        throw std::invalid_argument(
            "a fault needs retCode, http_status, delay_ms, drop, garbage or drop_after");
    }
    return f;
}

}  // namespace

class ExchangeSimulator::Impl {
  public:
    // The book's initialiser reads options and calls engine_now(), which uses clock. Members
    // initialise in declaration order, so both must stay declared above book.
    Impl(ExchangeOptions opts, std::shared_ptr<common::Clock> clk)
        : options(std::move(opts)),
          clock(std::move(clk)),
          book(std::make_unique<ExchangeBook>(options.seed, options.fast, engine_now())) {}

    // Engine time in milliseconds, read from the injected clock. It moves the book and stamps the
    // recorded requests; authentication and the rate windows use sim::unix_ms_now() instead.
    std::int64_t engine_now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch())
            .count();
    }

    // The server takes the first route that matches, so the /v5/.* catch-all of
    // install_fallbacks() comes after every named route.
    void install_routes();
    void install_v5_routes();
    void install_time_route();
    void install_admin_routes();
    void install_fallbacks();
    void handle(const httplib::Request& req, httplib::Response& res,
                ApiResult (ExchangeBook::*op)(const Json&), bool is_signed);
    std::optional<std::pair<int, ApiResult>> authenticate(const httplib::Request& req,
                                                          const std::string& payload);
    // Records the call and applies an injected fault; true when the fault answered it. A fault
    // that acts on the call's own answer (a delay alone, drop_after) comes back in `held`.
    bool intercept(const httplib::Request& req, httplib::Response& res, std::optional<Fault>& held);
    // After the call was carried out: the held fault's delay, then its dropped connection.
    static void finish(const httplib::Request& req, httplib::Response& res, const std::optional<Fault>& held);
    void rate_headers(const std::string& path, httplib::Response& res);
    // Takes a faulted order create into the gateway when its fault holds it and it is signed.
    void hold_order(const httplib::Request& req, const Fault& fault);
    // An order look-up came in: held orders whose misses are used up are carried out before it.
    void release_held_orders();
    Json admin(const std::string& method, const std::string& path, const Json& body);

    ExchangeOptions options;
    std::shared_ptr<common::Clock> clock;
    // Exists only between start() and stop(); each start builds a new one.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Set by start() and cleared by the server thread when its accept loop ends. start() and
    // stop() poll it from another thread, hence the atomic.
    std::atomic<bool> listening{false};
    std::string host = "127.0.0.1";
    int port = 0;

    mutable std::mutex mutex;  // guards everything below
    std::unique_ptr<ExchangeBook> book;
    std::set<std::pair<std::string, int>> connections;
    std::deque<Json> requests;
    std::vector<Fault> faults;
    std::vector<HeldOrder> held_orders;
    // Per path, the times of the signed calls of the last second, oldest first.
    std::map<std::string, std::deque<std::int64_t>> rate_windows;
};

void ExchangeSimulator::Impl::hold_order(const httplib::Request& req, const Fault& fault) {
    if (!fault.hold_lookups || authenticate(req, req.body)) {
        return;
    }
    Json params = Json::parse(req.body, nullptr, false);
    if (!params.is_object()) {
        return;
    }
    std::lock_guard lock(mutex);
    held_orders.push_back(HeldOrder{std::move(params), *fault.hold_lookups});
}

void ExchangeSimulator::Impl::release_held_orders() {
    std::lock_guard lock(mutex);
    for (auto it = held_orders.begin(); it != held_orders.end();) {
        if (it->misses > 0) {
            --it->misses;
            ++it;
            continue;
        }
        book->advance(engine_now());
        try {
            book->order_create(it->params);
        } catch (const std::exception&) {
            // Refused once it left the gateway: nothing at the exchange, as for any refusal.
        }
        it = held_orders.erase(it);
    }
}

bool ExchangeSimulator::Impl::intercept(const httplib::Request& req, httplib::Response& res,
                                        std::optional<Fault>& held) {
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex);
        connections.emplace(req.remote_addr, req.remote_port);
        // Only what a client put on the wire besides its headers: no signature, no secret.
        requests.push_back(Json{{"method", req.method},
                                {"path", req.path},
                                {"query", raw_query(req)},
                                {"body", req.body},
                                {"at", sim::iso_ms(engine_now())}});
        if (requests.size() > kMaxRequests) {
            requests.pop_front();
        }
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->path == req.path) {
                if (it->pass > 0) {
                    --it->pass;
                    break;
                }
                fault = *it;
                if (--it->remaining <= 0) {
                    faults.erase(it);
                }
                break;
            }
        }
    }
    if (!fault) {
        return false;
    }
    if (fault->on_answer()) {
        // The exchange acted; only its answer is late (or lost).
        held = fault;
        return false;
    }
    hold_order(req, *fault);
    if (fault->delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    }
    if (fault->drop) {
        shutdown_connections(req.local_port, Peer{req.remote_addr, req.remote_port});
        res.status = 500;
        res.set_content(" ", "text/plain");
        return true;
    }
    if (fault->garbage) {
        res.status = fault->http_status.value_or(200);
        res.set_content("<html><body>upstream hiccup</body></html>", "text/html");
        return true;
    }
    if (fault->ret_code) {
        res.status = fault->http_status.value_or(200);
        const std::string msg = fault->ret_msg.empty() ? "injected fault" : fault->ret_msg;
        res.set_content(text(envelope(*fault->ret_code, msg, Json::object())), "application/json");
        return true;
    }
    if (fault->http_status) {
        res.status = *fault->http_status;
        res.set_content("injected HTTP status " + std::to_string(*fault->http_status), "text/plain");
        return true;
    }
    return false;
}

// Must run after the answer is written to `res`, because a dropped connection overwrites it. The
// book's changes stay either way.
void ExchangeSimulator::Impl::finish(const httplib::Request& req, httplib::Response& res,
                                     const std::optional<Fault>& held) {
    if (!held) {
        return;
    }
    if (held->delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(held->delay_ms));
    }
    if (held->drop_after) {
        shutdown_connections(req.local_port, Peer{req.remote_addr, req.remote_port});
        res.status = 500;
        res.set_content(" ", "text/plain");
    }
}

// Checks run from headers to key, sign type, receive window, timestamp and signature, and the
// first failure decides the answer. `payload` is the raw query for a GET and the raw body for a
// POST.
std::optional<std::pair<int, ApiResult>> ExchangeSimulator::Impl::authenticate(const httplib::Request& req,
                                                                               const std::string& payload) {
    auto fail = [](int http, int code, std::string msg) {
        ApiResult r;
        r.code = code;
        r.msg = std::move(msg);
        return std::make_optional(std::make_pair(http, r));
    };
    const std::string key = req.get_header_value("X-BAPI-API-KEY");
    const std::string ts_text = req.get_header_value("X-BAPI-TIMESTAMP");
    const std::string sign = req.get_header_value("X-BAPI-SIGN");
    const std::string recv_text = req.get_header_value("X-BAPI-RECV-WINDOW");
    if (key.empty() || ts_text.empty() || sign.empty()) {
        return fail(401, 10003, "missing authentication headers");
    }
    // The exchange answers an unknown key with HTTP 401, as it does missing headers.
    if (key != options.api_key) {
        return fail(401, 10003, "API key is invalid.");
    }
    // The sign type header may be left out, but if sent it must be "2".
    if (req.has_header("X-BAPI-SIGN-TYPE") && req.get_header_value("X-BAPI-SIGN-TYPE") != "2") {
        return fail(200, 10004, "error sign! unsupported X-BAPI-SIGN-TYPE");
    }
    long long recv_window = 5000;
    if (!recv_text.empty()) {
        const auto parsed = sim::parse_decimal(recv_text);
        if (!parsed || parsed->decimals > 0 || parsed->value <= 0) {
            return fail(200, 10001, "params error: recv_window invalid");
        }
        recv_window = static_cast<long long>(parsed->value);
    }
    const long long server_time = sim::unix_ms_now();
    const auto ts = sim::parse_decimal(ts_text);
    // An unreadable or fractional timestamp becomes -1, far older than an ordinary window reaches,
    // so it gets the timestamp error below.
    const long long timestamp = ts && ts->decimals == 0 ? static_cast<long long>(ts->value) : -1;
    // The window is lopsided: recv_window back, but less than one second ahead. At server time
    // 1000000 with the default 5000, timestamps 995000 to 1000999 pass.
    if (!(server_time - recv_window <= timestamp && timestamp < server_time + 1000)) {
        return fail(
            200, 10002,
            "invalid request, please check your server timestamp or recv_window param. req_timestamp[" +
                ts_text + "],server_timestamp[" + std::to_string(server_time) + "],recv_window[" +
                std::to_string(recv_window) + "]");
    }
    // The header texts are joined exactly as received. If no receive window was sent, an empty
    // string is signed, not the default 5000.
    const std::string origin = ts_text + key + recv_text + payload;
    if (sign != sim::hmac_sha256_hex(options.api_secret, origin)) {
        return fail(200, 10004, "error sign! origin_string[" + origin + "]");
    }
    return std::nullopt;
}

// Counts calls per path over a sliding second and reports the result in headers. The eleventh call
// within a second to a path capped at 10 still goes through, with 0 left.
void ExchangeSimulator::Impl::rate_headers(const std::string& path, httplib::Response& res) {
    const bool trade = path == "/v5/order/create" || path == "/v5/order/cancel-all" ||
                       path == "/v5/position/set-leverage" || path == "/v5/position/trading-stop";
    const long long cap = trade ? 10 : 50;
    const std::int64_t now = sim::unix_ms_now();
    long long used = 0;
    std::int64_t reset = now;
    {
        std::lock_guard lock(mutex);
        auto& window = rate_windows[path];
        // A call exactly 1000 ms old has already left the window.
        while (!window.empty() && window.front() <= now - 1000) {
            window.pop_front();
        }
        // Adding this call first guarantees that front() exists below. The reset time is when the
        // oldest counted call expires.
        window.push_back(now);
        used = static_cast<long long>(window.size());
        reset = window.front() + 1000;
    }
    // Reported only; 10006 comes from an injected fault, so fast tests never trip it.
    res.set_header("X-Bapi-Limit", std::to_string(cap));
    res.set_header("X-Bapi-Limit-Status", std::to_string(std::max(0LL, cap - used)));
    res.set_header("X-Bapi-Limit-Reset-Timestamp", std::to_string(reset));
}

// Carries out a book call for any route; the member pointer selects the operation. Failures are
// thrown and caught here, so they leave in the same JSON envelope as results.
void ExchangeSimulator::Impl::handle(const httplib::Request& req, httplib::Response& res,
                                     ApiResult (ExchangeBook::*op)(const Json&), bool is_signed) {
    // Only an ApiError changes this status. Other exceptions are reported as retCode 10016 under
    // HTTP 200.
    int http = 200;
    ApiResult out;
    try {
        const bool get = req.method == "GET";
        const std::string length = req.get_header_value("Content-Length");
        // A GET with "Content-Length: 0" passes, since it announces no body.
        if (get && (!req.body.empty() || (!length.empty() && length != "0") ||
                    req.has_header("Transfer-Encoding"))) {
            // The unread body is still on the connection, so it cannot be reused.
            res.status = 403;
            res.set_header("Connection", "close");
            res.set_content("403 Forbidden", "text/plain");
            return;
        }
        const std::string payload = get ? raw_query(req) : req.body;
        if (is_signed) {
            // Runs before authentication, so refused calls are counted and carry the headers too.
            rate_headers(req.path, res);
            if (auto failure = authenticate(req, payload)) {
                throw ApiError(failure->second.code, failure->second.msg, failure->first);
            }
        }
        Json params = Json::object();
        if (get) {
            for (const auto& [k, v] : req.params) {
                // For a repeated query key the first value wins: symbol=A&symbol=B gives A. Query
                // values stay strings, whereas a POST body keeps its JSON types.
                if (!params.contains(k)) {
                    params[k] = v;
                }
            }
        } else if (!req.body.empty()) {
            // Parsing with exceptions off marks bad input as discarded, so the client gets 10001
            // rather than the generic server error. An empty POST body is taken as an object
            // without fields.
            params = Json::parse(req.body, nullptr, false);
            if (params.is_discarded() || !params.is_object()) {
                throw ApiError(10001, "params error: request body is not a JSON object");
            }
        }
        // Taken only now because rate_headers() locks the same mutex, which is not recursive;
        // locking earlier would deadlock.
        std::lock_guard lock(mutex);
        // The book is brought to the current engine time before the operation, under the same
        // lock, so no other call can come between the two.
        book->advance(engine_now());
        out = (book.get()->*op)(params);
    } catch (const ApiError& e) {
        out = ApiResult{e.code(), e.what(), Json::object()};
        http = e.http_status();
    } catch (const std::exception& e) {
        out = ApiResult{10016, std::string("Server error: ") + e.what(), Json::object()};
    } catch (...) {
        out = ApiResult{10016, "Server error.", Json::object()};
    }
    res.status = http;
    res.set_content(text(envelope(out.code, out.msg, out.result)), "application/json");
}

Json ExchangeSimulator::Impl::admin(const std::string& method, const std::string& path, const Json& body_in) {
    const Json body = body_in.is_null() ? Json::object() : body_in;
    if (!body.is_object()) {
        throw std::invalid_argument("body must be a JSON object");
    }
    std::lock_guard lock(mutex);
    book->advance(engine_now());
    if (method == "GET" && path == "/sim/orders") {
        return book->admin_orders();
    }
    if (method == "GET" && path == "/sim/positions") {
        return book->admin_positions();
    }
    if (method == "GET" && path == "/sim/requests") {
        Json list = Json::array();
        for (const Json& r : requests) {
            list.push_back(r);
        }
        return Json{{"requests", list}};
    }
    if (method != "POST") {
        throw std::invalid_argument("unknown admin route " + method + " " + path);
    }
    if (path == "/sim/price") {
        return book->admin_price(body);
    }
    if (path == "/sim/path") {
        return book->admin_path(body);
    }
    if (path == "/sim/wallet") {
        return book->admin_wallet(body);
    }
    if (path == "/sim/fault") {
        const Fault f = fault_from(body);
        faults.push_back(f);
        return Json{{"ok", true}, {"path", f.path}, {"count", f.remaining}};
    }
    if (path == "/sim/reset") {
        book = std::make_unique<ExchangeBook>(options.seed, options.fast, engine_now());
        faults.clear();
        held_orders.clear();
        requests.clear();
        rate_windows.clear();
        return Json{{"ok", true}};
    }
    throw std::invalid_argument("unknown admin route " + method + " " + path);
}

void ExchangeSimulator::Impl::install_routes() {
    install_v5_routes();
    install_time_route();
    install_admin_routes();
    install_fallbacks();
}

void ExchangeSimulator::Impl::install_v5_routes() {
    struct Route {
        bool post;
        const char* path;
        ApiResult (ExchangeBook::*op)(const Json&);
        bool is_signed;
    };
    static const Route routes[] = {
        {false, "/v5/market/tickers", &ExchangeBook::tickers, false},
        {false, "/v5/market/kline", &ExchangeBook::kline, false},
        {false, "/v5/market/instruments-info", &ExchangeBook::instruments_info, false},
        {false, "/v5/position/list", &ExchangeBook::position_list, true},
        {false, "/v5/account/wallet-balance", &ExchangeBook::wallet_balance, true},
        {false, "/v5/order/realtime", &ExchangeBook::order_realtime, true},
        {false, "/v5/order/history", &ExchangeBook::order_history, true},
        {true, "/v5/order/create", &ExchangeBook::order_create, true},
        {true, "/v5/order/cancel", &ExchangeBook::order_cancel, true},
        {true, "/v5/order/cancel-all", &ExchangeBook::order_cancel_all, true},
        {true, "/v5/position/set-leverage", &ExchangeBook::set_leverage, true},
        {true, "/v5/position/switch-isolated", &ExchangeBook::switch_isolated, true},
        {true, "/v5/position/switch-mode", &ExchangeBook::switch_mode, true},
        {true, "/v5/position/trading-stop", &ExchangeBook::trading_stop, true},
        {true, "/v5/account/set-margin-mode", &ExchangeBook::set_margin_mode, true},
    };
    for (const Route& r : routes) {
        auto handler = [this, r](const httplib::Request& req, httplib::Response& res) {
            std::optional<Fault> held;
            if (!intercept(req, res, held)) {
                if (is_order_lookup(r.path)) {
                    release_held_orders();
                }
                handle(req, res, r.op, r.is_signed);
                finish(req, res, held);
            }
        };
        if (r.post) {
            server->Post(r.path, handler);
        } else {
            server->Get(r.path, handler);
        }
    }
}

// Needs neither the book nor a signature, so it bypasses handle(), but it can still be recorded
// and faulted.
void ExchangeSimulator::Impl::install_time_route() {
    server->Get("/v5/market/time", [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<Fault> held;
        if (intercept(req, res, held)) {
            return;
        }
        const std::int64_t now = sim::unix_ms_now();
        // Both fields come from one millisecond reading: 1700000000123 gives second 1700000000
        // and, with six zeros appended, nanosecond 1700000000123000000.
        const Json result{{"timeSecond", std::to_string(now / 1000)},
                          {"timeNano", std::to_string(now) + "000000"}};
        res.set_content(text(envelope(0, "OK", result)), "application/json");
        finish(req, res, held);
    });
}

void ExchangeSimulator::Impl::install_admin_routes() {
    // These calls skip intercept(), so they are not recorded, cannot be faulted and do not count
    // as connections. A standard exception becomes a 400 with its message.
    auto admin_handler = [this](const httplib::Request& req, httplib::Response& res) {
        try {
            Json body = Json::object();
            if (!req.body.empty()) {
                body = Json::parse(req.body, nullptr, false);
                if (body.is_discarded()) {
                    throw std::invalid_argument("body is not JSON");
                }
            }
            res.set_content(text(admin(req.method, req.path, body)), "application/json");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(text(Json{{"error", e.what()}}), "application/json");
        }
    };
    // Both path lists have to agree with the branches in Impl::admin(): a path missing here is
    // unreachable over HTTP, and one missing there gives a 400.
    for (const char* p : {"/sim/orders", "/sim/positions", "/sim/requests"}) {
        server->Get(p, admin_handler);
    }
    for (const char* p : {"/sim/price", "/sim/path", "/sim/wallet", "/sim/fault", "/sim/reset"}) {
        server->Post(p, admin_handler);
    }
}

void ExchangeSimulator::Impl::install_fallbacks() {
    // Unknown exchange routes are still recorded (and can be faulted) before their 404.
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
        std::optional<Fault> held;
        if (!intercept(req, res, held)) {
            res.status = 404;
            res.set_content(text(envelope(10017, "route not found", Json::object())), "application/json");
            finish(req, res, held);
        }
    };
    server->Get("/v5/.*", unknown);
    server->Post("/v5/.*", unknown);
    server->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            // The library calls this handler for its own errors and for error statuses set by
            // handlers. A body already present, such as an injected fault's, must be left as it
            // is.
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            if (req.path.rfind("/sim/", 0) == 0) {
                res.set_content(text(Json{{"error", "not found"}}), "application/json");
            } else {
                res.set_content(text(envelope(10017, "route not found", Json::object())), "application/json");
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    // Last resort for exceptions that escape a handler. Unlike the errors caught in handle(),
    // these are sent as HTTP 500.
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            res.status = 500;
            res.set_content(text(envelope(10016, "Server error.", Json::object())), "application/json");
        });
}

ExchangeSimulator::ExchangeSimulator(ExchangeOptions options)
    : ExchangeSimulator(std::move(options), common::system_clock()) {}

// A null clock falls back to the system clock, so Impl can use its clock without checking.
ExchangeSimulator::ExchangeSimulator(ExchangeOptions options, std::shared_ptr<common::Clock> clock)
    : _impl(std::make_unique<Impl>(std::move(options), clock ? std::move(clock) : common::system_clock())) {}

// Destroying a joinable std::thread ends the process, so the server thread has to be joined first.
ExchangeSimulator::~ExchangeSimulator() {
    stop();
}

// Returns the bound port, which for port 0 is one the system picked. Throws if already started, if
// the host is not loopback or if binding fails. It may be called again after stop(); the book and
// records then carry over.
int ExchangeSimulator::start(const std::string& host, int port) {
    if (_impl->thread.joinable()) {
        throw std::logic_error("exchange simulator already started");
    }
    if (!is_loopback_host(host)) {
        // The admin API has no authentication: never reachable from another machine.
        throw std::invalid_argument("exchange simulator binds loopback addresses only, not " + host);
    }
    _impl->server = std::make_unique<httplib::Server>();
    auto& server = *_impl->server;
    // Keep-alive connections stay open (connection reuse is measured); each holds a worker.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(60);
    // Request bodies are limited to 1 MiB.
    server.set_payload_max_length(1 << 20);
    _impl->install_routes();
    // Both ways of binding are reduced to one value: the port, or something not positive on
    // failure.
    const int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        _impl->server.reset();
        throw std::runtime_error("exchange simulator cannot bind " + host + ":" + std::to_string(port));
    }
    _impl->host = host == "localhost" ? "127.0.0.1" : host;
    _impl->port = bound;
    // Set before the thread starts. Set afterwards, it could overwrite the thread's own false and
    // leave stop() polling until its deadline.
    _impl->listening = true;
    _impl->thread = std::thread([impl = _impl.get()] {
        impl->server->listen_after_bind();
        impl->listening = false;
    });
    // A stop() that came before the accept loop runs would be lost: wait for the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting also ends if the accept loop has already exited or after ten seconds, so a failed
    // loop cannot block start() for good.
    while (!server.is_running() && _impl->listening && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return bound;
}

// Does nothing if the server is not running, so a repeated call and the destructor's call after it
// are harmless.
void ExchangeSimulator::stop() {
    if (!_impl->thread.joinable()) {
        return;
    }
    _impl->server->stop();
    // Idle keep-alive connections would hold the workers until their time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The sweep repeats every 5 ms because one pass could miss a connection accepted just before
    // listening ended.
    while (_impl->listening && std::chrono::steady_clock::now() < deadline) {
        shutdown_connections(_impl->port, std::nullopt);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The join must come before the reset, since the thread is still using the server. It has no
    // time limit of its own.
    _impl->thread.join();
    _impl->server.reset();
}

// 0 before the first start; after stop() it keeps the last bound port.
int ExchangeSimulator::port() const {
    return _impl->port;
}

// An IPv6 host needs brackets so that its colons are not read as the port separator: ::1 becomes
// [::1].
std::string ExchangeSimulator::base_url() const {
    const std::string& h = _impl->host;
    return "http://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
           std::to_string(_impl->port);
}

// Counts the distinct connections seen by intercept() since construction, including closed ones.
// Calls sharing a keep-alive connection add one between them.
std::size_t ExchangeSimulator::connection_count() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->connections.size();
}

// Same dispatch as the HTTP admin routes, but errors reach the caller as exceptions instead of a
// 400.
Json ExchangeSimulator::admin(const std::string& method, const std::string& path, const Json& body) {
    return _impl->admin(method, path, body);
}

// Goes through the admin route, so it takes the lock and advances the book before the price is
// set.
void ExchangeSimulator::set_price(const std::string& category, const std::string& symbol, double price) {
    _impl->admin("POST", "/sim/price", Json{{"symbol", symbol}, {"category", category}, {"price", price}});
}

// The book is advanced first, so the price belongs to the current engine time and not to the last
// call. An unknown instrument throws before the lock is taken.
double ExchangeSimulator::last_price(const std::string& category, const std::string& symbol) {
    const auto i = sim::find_instrument(category, symbol);
    if (!i) {
        throw std::invalid_argument("unknown instrument " + category + " " + symbol);
    }
    std::lock_guard lock(_impl->mutex);
    _impl->book->advance(_impl->engine_now());
    return _impl->book->last_price(*i);
}

}  // namespace zerva::sandbox
