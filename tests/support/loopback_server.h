#pragma once
// Pieces of the scripted HTTP stand-ins some tests put where the sandbox servers never give the
// reply they need: the server on an ephemeral loopback port, the canned reply, a header lookup.

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace zerva::testing {

// A header of a recorded request, or "<absent>" so a missing one reads plainly in a failure.
inline std::string header_or_absent(const httplib::Headers& headers, const std::string& name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
}

// A canned answer: the status, and the body sent as JSON when not empty.
struct ScriptedReply {
    int status = 200;
    std::string body;

    void write_to(httplib::Response& res) const {
        res.status = status;
        if (!body.empty()) {
            res.set_content(body, "application/json");
        }
    }
};

// Add the routes to http(), then start(). The owner calls stop() before anything its
// handlers use goes away (or declares the server after that state). Http is httplib::Server or
// httplib::SSLServer, built from the constructor's arguments.
template <class Http>
class BasicLoopbackServer {
  public:
    template <class... Args>
    explicit BasicLoopbackServer(Args&&... args) : _server(std::forward<Args>(args)...) {
        // httplib closes a connection after 5 requests by default, which would hide reuse. The
        // owner may change these through http() before start().
        _server.set_keep_alive_max_count(100000);
        _server.set_keep_alive_timeout(1);
        _server.set_tcp_nodelay(true);
    }
    ~BasicLoopbackServer() { stop(); }
    BasicLoopbackServer(const BasicLoopbackServer&) = delete;
    BasicLoopbackServer& operator=(const BasicLoopbackServer&) = delete;

    Http& http() { return _server; }

    void start() {
        _port = _server.bind_to_any_port("127.0.0.1");
        if (_port <= 0) {
            throw std::runtime_error("loopback server: bind failed");
        }
        _thread = std::thread([this] { _server.listen_after_bind(); });
        // stop() before the loop runs would be lost.
        while (!_server.is_running()) {
            std::this_thread::yield();
        }
    }
    void stop() {
        if (_thread.joinable()) {
            _server.stop();
            _thread.join();
        }
    }
    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

  private:
    Http _server;
    int _port = 0;
    std::thread _thread;
};

using LoopbackServer = BasicLoopbackServer<httplib::Server>;

}  // namespace zerva::testing
