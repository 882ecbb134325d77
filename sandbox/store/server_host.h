#pragma once
// What every sandbox server shares: a cpp-httplib server on its own thread, JSON error bodies
// for every refusal, a size limit on bodies, a catch-all so no input can crash it, and the
// count of distinct client connections the performance checks read.

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/json.h"

namespace zerva::sandbox {

inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr std::size_t WORKER_THREADS = 64;
// Printing JSON recurses once per level: a 1 MiB body of brackets would overflow a worker's stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The parsed body, or a discarded value when it is not JSON or nests deeper than MAX_JSON_DEPTH.
Json parse_json_body(const std::string& text);

class ServerHost {
  public:
    // `error_body` makes the JSON body of a refusal that no handler described (unknown route,
    // oversized body, failed handler) from the status and a short reason.
    using ErrorBody = std::function<Json(int status, const std::string& reason)>;
    explicit ServerHost(ErrorBody error_body);
    ~ServerHost();
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    httplib::Server& server() { return _server; }

    // Binds (port 0: any free port), starts serving on a thread and returns the bound port.
    int start(const std::string& host, int port);
    void stop();
    int port() const { return _port.load(); }
    std::string base_url() const;
    std::size_t connection_count() const;

    // Wraps a route handler so that any exception becomes a 500 with a JSON body.
    httplib::Server::Handler guarded(httplib::Server::Handler handler) const;

    static void send_json(httplib::Response& res, int status, const Json& body);

  private:
    ErrorBody _error_body;
    httplib::Server _server;
    std::thread _thread;
    std::string _host;
    std::atomic<int> _port{0};
    mutable std::mutex _mutex;
    std::set<std::pair<std::string, int>> _peers;
};

}  // namespace zerva::sandbox
