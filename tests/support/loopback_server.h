#pragma once
// Pieces of the scripted HTTP stand-ins some tests put where the sandbox servers never give the
// reply they need: the server on an ephemeral loopback port, the canned reply, a header lookup.

#include <httplib.h>

#include <string>
#include <thread>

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
// handlers use goes away.
class LoopbackServer {
  public:
    LoopbackServer() = default;
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& http() { return _server; }

    void start() {
        // httplib closes a connection after 5 requests by default, which would hide reuse.
        _server.set_keep_alive_max_count(100000);
        _server.set_keep_alive_timeout(1);
        _server.set_tcp_nodelay(true);
        _port = _server.bind_to_any_port("127.0.0.1");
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
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

  private:
    httplib::Server _server;
    int _port = 0;
    std::thread _thread;
};

}  // namespace zerva::testing
