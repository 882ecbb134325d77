#include "sandbox/store/server_host.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zerva::sandbox {

namespace {
std::string short_reason(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 401:
            return "unauthorized";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 413:
            return "payload too large";
        case 414:
            return "uri too long";
        case 416:
            return "range not satisfiable";
        default:
            return status >= 500 ? "internal error" : "request refused";
    }
}
// cpp-httplib 0.11 lets an idle kept-alive connection sit out its whole keep-alive time-out
// even after stop(), so a client that keeps its session open would hold stop() for a minute.
// Shutting down the sockets this server accepted (local port = ours, with a peer) ends those
// waits at once; httplib still closes the descriptors itself.
void shutdown_accepted_connections(int port) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) {
        return;
    }
    std::vector<int> fds;
    for (const auto& entry : it) {
        try {
            fds.push_back(std::stoi(entry.path().filename().string()));
        } catch (const std::exception&) {
        }
    }
    for (const int fd : fds) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            continue;
        }
        int local_port = -1;
        if (local.ss_family == AF_INET) {
            local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        } else if (local.ss_family == AF_INET6) {
            local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
        sockaddr_storage peer{};
        len = sizeof peer;
        if (local_port == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

}  // namespace

Json parse_json_body(const std::string& text) {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return parsed;
    }
    // Walk without recursion, for the same reason as the limit itself.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&parsed, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) {
            continue;
        }
        if (depth > MAX_JSON_DEPTH) {
            return Json(Json::value_t::discarded);
        }
        for (const auto& child : *node) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return parsed;
}

ServerHost::ServerHost(ErrorBody error_body) : _error_body(std::move(error_body)) {
    // The runner polls every 2 s and heartbeats every 12 s over one kept-alive connection each.
    _server.set_keep_alive_max_count(100000);
    _server.set_keep_alive_timeout(60);
    // Without it a reply written in two parts waits for the peer's delayed ACK (~40 ms).
    _server.set_tcp_nodelay(true);
    _server.set_payload_max_length(MAX_BODY_BYTES);
    // Each kept-alive connection holds a worker while idle; the default pool (8 on a small
    // machine) would make the ninth client of a test wait out someone else's keep-alive.
    _server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
    // Counted before routing: the logger runs only after the reply went out, too late for a
    // client that reads the count as soon as it has its answer.
    _server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(_mutex);
        _peers.emplace(req.remote_addr, req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    _server.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            send_json(res, res.status, _error_body(res.status, short_reason(res.status)));
        }
    });
    _server.set_exception_handler(
        [this](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            send_json(res, 500, _error_body(500, "internal error"));
        });
}

ServerHost::~ServerHost() {
    stop();
}

int ServerHost::start(const std::string& host, int port) {
    if (_thread.joinable()) {
        throw std::logic_error("server already started");
    }
    // The library's default adds SO_REUSEPORT, with which a second sandbox binds a port the
    // first one holds and the two share its connections: a taken port must fail to bind.
    _server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int bound = 0;
    if (port == 0) {
        bound = _server.bind_to_any_port(host);
    } else if (_server.bind_to_port(host, port)) {
        bound = port;
    }
    if (bound <= 0) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    _host = host;
    _port = bound;
    _thread = std::thread([this] { _server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs; wait for it so an early stop() cannot hang.
    while (!_server.is_running()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return bound;
}

void ServerHost::stop() {
    if (_thread.joinable()) {
        _server.stop();
        shutdown_accepted_connections(_port.load());
        _thread.join();
    }
}

std::string ServerHost::base_url() const {
    return "http://" + _host + ":" + std::to_string(_port.load());
}

std::size_t ServerHost::connection_count() const {
    std::lock_guard lock(_mutex);
    return _peers.size();
}

httplib::Server::Handler ServerHost::guarded(httplib::Server::Handler handler) const {
    return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(req, res);
        } catch (const std::exception& e) {
            send_json(res, 500, _error_body(500, e.what()));
        } catch (...) {
            send_json(res, 500, _error_body(500, "internal error"));
        }
    };
}

void ServerHost::send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

}  // namespace zerva::sandbox
