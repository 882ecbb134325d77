#pragma once
// A loopback proxy in front of the sandbox backend that lets a test refuse, fail or hold single
// runner calls (the consumed acknowledgement, one event, a hanging next-command) while every
// other call reaches the real backend unchanged.

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace zerva::testing {

class BackendFaultProxy {
  public:
    struct Canned {
        int status = 500;
        std::string body = R"({"detail":"injected"})";
        std::vector<std::pair<std::string, std::string>> headers = {};
    };
    // Called for every request with its path and body; a canned reply replaces forwarding.
    using Rule = std::function<std::optional<Canned>(const std::string& path, const std::string& body)>;

    BackendFaultProxy(const std::string& target_host, int target_port)
        : _target_host(target_host), _target_port(target_port) {
        _server.http().Post(
            ".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        _server.start();
    }
    ~BackendFaultProxy() {
        // A held call would keep stop() waiting for its handler.
        release();
        _server.stop();
    }
    BackendFaultProxy(const BackendFaultProxy&) = delete;
    BackendFaultProxy& operator=(const BackendFaultProxy&) = delete;

    std::string base_url() const { return _server.url(); }

    void set_rule(Rule rule) {
        std::lock_guard lock(_mutex);
        _rule = std::move(rule);
    }
    // Makes the next calls to `path` wait (after arriving) until release().
    void hold(const std::string& path) {
        std::lock_guard lock(_mutex);
        _held_path = path;
        _released = false;
    }
    void release() {
        {
            std::lock_guard lock(_mutex);
            _released = true;
        }
        _cv.notify_all();
    }
    // Blocks (real time, bounded) until a call to the held path has arrived.
    bool wait_for_held_call(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, limit, [this] { return _held_arrivals > 0; });
    }
    // Paths of every call seen, in arrival order.
    std::vector<std::string> paths() {
        std::lock_guard lock(_mutex);
        return _paths;
    }

  private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        Rule rule;
        {
            std::unique_lock lock(_mutex);
            _paths.push_back(req.path);
            rule = _rule;
            if (_held_path && *_held_path == req.path) {
                ++_held_arrivals;
                _cv.notify_all();
                _cv.wait(lock, [this] { return _released; });
            }
        }
        if (rule) {
            if (const auto canned = rule(req.path, req.body)) {
                res.status = canned->status;
                for (const auto& [name, value] : canned->headers) {
                    res.set_header(name, value);
                }
                res.set_content(canned->body, "application/json");
                return;
            }
        }
        httplib::Client client(_target_host, _target_port);
        client.set_read_timeout(30, 0);
        httplib::Headers headers;
        for (const auto& [name, value] : req.headers) {
            if (name == "x-runner-token" || name == "X-Runner-Token") {
                headers.emplace(name, value);
            }
        }
        auto reply = client.Post(req.path, headers, req.body, "application/json");
        if (!reply) {
            res.status = 502;
            return;
        }
        res.status = reply->status;
        res.set_content(reply->body, reply->get_header_value("Content-Type"));
    }

    std::string _target_host;
    int _target_port;
    std::mutex _mutex;
    std::condition_variable _cv;
    Rule _rule;
    std::optional<std::string> _held_path;
    bool _released = true;
    int _held_arrivals = 0;
    std::vector<std::string> _paths;
    // Last, so it stops before the state its handlers use goes.
    LoopbackServer _server;
};

}  // namespace zerva::testing
