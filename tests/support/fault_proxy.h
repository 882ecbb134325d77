#pragma once
// A loopback proxy that stands in front of any HTTP peer (backend, store, exchange) and, while a
// fault is set, answers the calls it matches the way a broken peer or network would: nobody
// listening, a stall past the caller's time-out, an error status, a 429 with Retry-After, a body
// that is not JSON or has the wrong shape, a body cut mid-way, a redirect to another host, a slow
// drip. Every other call reaches the peer unchanged. Canned faults never reach the peer, so a
// command queued at the backend stays queued and an order refused here was never placed.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zerva::testing {

enum class FaultKind {
    none,
    refused,  // the port has no listener
    stall,    // held without an answer past the caller's time-out
    status_500,
    status_502,
    status_503,
    too_many,     // 429 with Retry-After
    not_json,     // 200 with an HTML page
    wrong_shape,  // 200 with JSON no peer of ours sends
    cut,          // 200 whose body ends before its announced length
    redirect,     // 307 to another loopback host
    drip,         // the peer's own answer, a few bytes at a time
};

struct FaultPlan {
    FaultKind kind = FaultKind::none;
    std::string path_prefix = "/";  // the calls it matches
    int count = 1 << 30;            // how many matched calls it answers, then it is spent
    int skip = 0;                   // matched calls let through before it acts
    double stall_seconds = 10.5;    // stall: how long a call is held
    int retry_after_seconds = 3;    // too_many: the header's value
    std::string redirect_to;        // redirect: the other host's base address
    // The peer carries the call out and only its answer is broken on the way back (an order
    // placed whose answer is lost); otherwise the peer never sees a faulted call.
    bool reach_peer = false;
};

class FaultProxy {
  public:
    FaultProxy(std::string target_host, int target_port)
        : _target_host(std::move(target_host)), _target_port(target_port) {
        listen(0);
    }
    ~FaultProxy() {
        {
            std::lock_guard lock(_mutex);
            _closing = true;
        }
        _cv.notify_all();
        close_listener();
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    int port() const { return _port; }

    void set(const FaultPlan& plan) {
        {
            std::lock_guard lock(_mutex);
            _plan = plan;
        }
        if (plan.kind == FaultKind::refused) {
            close_listener();
        }
    }
    // Back to forwarding everything; a held call is let go.
    void clear() {
        bool reopen = false;
        {
            std::lock_guard lock(_mutex);
            reopen = _plan.kind == FaultKind::refused;
            _plan = FaultPlan{};
        }
        _cv.notify_all();
        if (reopen) {
            listen(_port);
        }
    }
    // Matched calls answered by a fault so far, and calls seen at all.
    int faulted() const { return _faulted; }
    int seen() const { return _seen; }

  private:
    void listen(int port) {
        auto server = std::make_unique<httplib::Server>();
        server->set_keep_alive_timeout(1);
        server->set_tcp_nodelay(true);
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        server->Get(".*", handler);
        server->Post(".*", handler);
        server->Patch(".*", handler);
        server->Put(".*", handler);
        server->Delete(".*", handler);
        if (port == 0) {
            _port = server->bind_to_any_port("127.0.0.1");
        } else if (!server->bind_to_port("127.0.0.1", port)) {
            throw std::runtime_error("fault proxy: port " + std::to_string(port) + " taken on reopening");
        }
        if (_port <= 0) {
            throw std::runtime_error("fault proxy: bind failed");
        }
        _server = std::move(server);
        _thread = std::thread([s = _server.get()] { s->listen_after_bind(); });
        while (!_server->is_running()) {
            std::this_thread::yield();
        }
    }
    void close_listener() {
        if (_server) {
            _server->stop();
            _thread.join();
            _server.reset();
        }
    }

    // The fault that answers this call, or none; a matched call uses up one of its count.
    FaultPlan take(const std::string& path) {
        std::lock_guard lock(_mutex);
        ++_seen;
        if (_plan.kind == FaultKind::none || path.rfind(_plan.path_prefix, 0) != 0 || _plan.count <= 0) {
            return FaultPlan{};
        }
        if (_plan.skip > 0) {
            --_plan.skip;
            return FaultPlan{};
        }
        --_plan.count;
        ++_faulted;
        return _plan;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        const FaultPlan fault = take(req.path);
        if (fault.reach_peer && fault.kind != FaultKind::drip) {
            httplib::Response ignored;
            forward(req, ignored);
        }
        switch (fault.kind) {
            case FaultKind::none:
            case FaultKind::refused:  // a call that got in before the listener closed
                forward(req, res);
                return;
            case FaultKind::stall: {
                std::unique_lock lock(_mutex);
                _cv.wait_for(lock, std::chrono::duration<double>(fault.stall_seconds),
                             [this] { return _closing; });
                res.status = 504;
                return;
            }
            case FaultKind::status_500:
            case FaultKind::status_502:
            case FaultKind::status_503:
                res.status = fault.kind == FaultKind::status_500   ? 500
                             : fault.kind == FaultKind::status_502 ? 502
                                                                   : 503;
                res.set_content(R"({"detail":"injected failure"})", "application/json");
                return;
            case FaultKind::too_many:
                res.status = 429;
                res.set_header("Retry-After", std::to_string(fault.retry_after_seconds));
                res.set_content(R"({"detail":"slow down"})", "application/json");
                return;
            case FaultKind::not_json:
                res.status = 200;
                res.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
                return;
            case FaultKind::wrong_shape:
                res.status = 200;
                res.set_content(R"([{"unexpected":true,"list":{"a":[1,2]}}])", "application/json");
                return;
            case FaultKind::cut:
                cut_answer(res);
                return;
            case FaultKind::redirect:
                res.status = 307;
                res.set_header("Location", fault.redirect_to + req.target);
                return;
            case FaultKind::drip:
                forward(req, res);
                drip(res);
                return;
        }
    }

    static void cut_answer(httplib::Response& res) {
        static const std::string body =
            R"({"id":"cut-0001","text":"/runner ping","retCode":0,"result":{"list":[)";
        res.status = 200;
        // Twice the bytes announced that are sent: the client reads a short body, then the close.
        res.set_content_provider(body.size() * 2, "application/json",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write(body.data(), body.size());
                                         return true;
                                     }
                                     return false;
                                 });
    }

    // The answer already in `res`, sent in pieces a moment apart (well inside every time-out).
    void drip(httplib::Response& res) {
        if (res.body.empty()) {
            return;
        }
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        const std::string type = res.get_header_value("Content-Type");
        res.headers.erase("Content-Type");
        const size_t piece = std::max<size_t>(1, body->size() / 8);
        res.set_content_provider(body->size(), type.empty() ? "application/json" : type,
                                 [body, piece](size_t offset, size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(15));
                                     const size_t n = std::min(piece, body->size() - offset);
                                     sink.write(body->data() + offset, n);
                                     return true;
                                 });
    }

    void forward(const httplib::Request& req, httplib::Response& res) {
        httplib::Client client(_target_host, _target_port);
        client.set_read_timeout(30, 0);
        client.set_url_encode(false);
        httplib::Request out;
        out.method = req.method;
        out.path = req.target;
        out.body = req.body;
        for (const auto& [name, value] : req.headers) {
            static const std::vector<std::string> skip = {"host",        "content-length", "connection",
                                                          "remote_addr", "remote_port",    "local_addr",
                                                          "local_port",  "accept-encoding"};
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (std::find(skip.begin(), skip.end(), lower) == skip.end()) {
                out.headers.emplace(name, value);
            }
        }
        auto reply = client.send(out);
        if (!reply) {
            res.status = 502;
            return;
        }
        res.status = reply->status;
        for (const auto& [name, value] : reply->headers) {
            if (name == "Retry-After" || name == "Location") {
                res.set_header(name, value);
            }
        }
        res.set_content(reply->body, reply->get_header_value("Content-Type"));
    }

    std::string _target_host;
    int _target_port;
    int _port = 0;
    std::mutex _mutex;
    std::condition_variable _cv;
    FaultPlan _plan;
    bool _closing = false;
    std::atomic<int> _faulted{0};
    std::atomic<int> _seen{0};
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
};

// The other host a redirect names: records whether anything reached it and with which
// credentials.
class RedirectTarget {
  public:
    RedirectTarget() {
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            ++_hits;
            for (const char* name : {"x-runner-token", "apikey", "authorization", "x-bapi-api-key"}) {
                if (req.has_header(name)) {
                    _credentials.emplace_back(name);
                }
            }
            res.status = 200;
            res.set_content(R"({"id":"decoy","text":"/runner ping"})", "application/json");
        };
        _server.Get(".*", handler);
        _server.Post(".*", handler);
        _server.Patch(".*", handler);
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running()) {
            std::this_thread::yield();
        }
    }
    ~RedirectTarget() {
        _server.stop();
        _thread.join();
    }
    RedirectTarget(const RedirectTarget&) = delete;
    RedirectTarget& operator=(const RedirectTarget&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    int hits() {
        std::lock_guard lock(_mutex);
        return _hits;
    }
    std::vector<std::string> credentials() {
        std::lock_guard lock(_mutex);
        return _credentials;
    }

  private:
    std::mutex _mutex;
    int _hits = 0;
    std::vector<std::string> _credentials;
    httplib::Server _server;
    int _port = 0;
    std::thread _thread;
};

}  // namespace zerva::testing
