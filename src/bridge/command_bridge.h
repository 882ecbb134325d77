#pragma once
// The local HTTP bridge on 127.0.0.1: the web page in the user's browser saves verified
// exchange keys into .env and queues other commands. Requests are read side by side and
// handled one at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/bybit_verify.h"
#include "common/clock.h"
#include "common/json.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zerva::bridge {

class QueueIdSequence;

// Never any other interface: the bridge writes the user's keys.
inline constexpr const char* BRIDGE_HOST = "127.0.0.1";
inline constexpr int BRIDGE_DEFAULT_PORT = 8787;
// Largest body read; a larger Content-Length is refused before anything is read.
inline constexpr std::size_t BRIDGE_MAX_BODY = 64 * 1024;

// What a client may take of the bridge before its request is complete. The defaults keep a
// stalled or trickling client from holding anything for long while leaving a slow page ample
// time: loopback requests arrive in well under a millisecond.
struct ConnectionLimits {
    // From accept to the request's first byte: a page sends its request at once, so a
    // connection that stays silent gives its slot back soon.
    std::chrono::milliseconds first_byte_timeout{1000};
    // From accept to the end of the request's headers.
    std::chrono::milliseconds header_timeout{2000};
    // From accept to the end of its body.
    std::chrono::milliseconds request_timeout{5000};
    // Connections open at once, each on a thread of its own. When all are taken, a new one
    // takes the place of the oldest that has not finished sending its request (or is lingering
    // after its answer); only when every one holds a complete request is it closed at accept.
    std::size_t max_connections = 64;
};

struct BridgeOptions {
    // Application-data base holding `ZervaRunner`; empty: the platform's.
    std::filesystem::path app_data_base;
    // Time for the queued command ids; null: the system clock.
    std::shared_ptr<common::Clock> clock;
    // Where those ids come from; null: the process's own sequence.
    std::shared_ptr<QueueIdSequence> queue_ids;
    // Where console lines go; null: standard output, flushed.
    std::function<void(const std::string&)> console;
    VerifyOptions verify;
    ConnectionLimits limits;
};

// The port from BRIDGE_PORT (8787 when unset; an unusable value is logged and gives 8787).
int bridge_port_setting();

class Handler {
  public:
    explicit Handler(BridgeOptions options);

    // How many body bytes do_POST will use: the Content-Length of a request that gets as far as
    // reading its body (allowed origin, path /command, a readable length within the limit),
    // else 0. A refused request's body is never read.
    std::size_t body_length_to_read(const httplib::Request& req) const;
    // One answer from the table. `body` is what arrived of the announced bytes; fewer than
    // Content-Length (the client closed or stalled) is a failure: the 500 answer.
    void do_POST(const httplib::Request& req, const std::string& body, httplib::Response& res);
    void do_OPTIONS(const httplib::Request& req, httplib::Response& res);
    // Compact JSON with the bridge's headers.
    void _send(httplib::Response& res, int status, const Json& body);
    // The BRIDGE_ALLOWED_ORIGIN setting, else the deployment's web origin.
    std::string _cors_origin() const;
    // A JSON answer with the bridge's headers for a status the HTTP layer decided (a request it
    // could not parse, a method not served).
    void send_status(httplib::Response& res, int status);
    // The fixed 500 answer.
    void send_internal(httplib::Response& res);

  private:
    void _send_fixed(httplib::Response& res, int status, const std::string& body);
    void set_cors_headers(httplib::Response& res);
    void console(const std::string& line) const;
    bool origin_allowed(const httplib::Request& req) const;
    void handle_post(const httplib::Request& req, const std::string& body, httplib::Response& res);
    void handle_body(const std::string& body, httplib::Response& res);
    void set_api_keys(const Json& data, httplib::Response& res);
    std::int64_t now_ms() const;

    BridgeOptions _options;
};

class BridgeHttpServer;

// The bridge's HTTP server on 127.0.0.1.
class BridgeServer {
  public:
    explicit BridgeServer(const BridgeOptions& options = {});
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port. Throws
    // std::runtime_error when the port cannot be bound.
    int bind(int port);
    // Serves on the calling thread until stop().
    void serve();
    // bind() then serve() on a thread of its own; returns the bound port.
    int start(int port = 0);
    // Ends serve() (from any thread) and joins the own thread, if any.
    void stop();

    int port() const { return _port; }
    // Connections being read, waiting for their turn or being answered.
    std::size_t open_connections() const;
    // The listening socket's handle, for a look at its options.
    std::uintptr_t listening_socket() const;
    std::string base_url() const;
    const std::filesystem::path& app_data_base() const { return _app_data_base; }

  private:
    std::unique_ptr<Handler> _handler;
    std::unique_ptr<BridgeHttpServer> _server;
    std::filesystem::path _app_data_base;
    std::thread _thread;
    int _port = 0;
    std::atomic<bool> _serving{false};
    std::atomic<bool> _stop_requested{false};
    // Lets a stop() from another thread finish before the destructor's own stop() goes on.
    std::mutex _stop_mutex;
};

// The one entry of the bridge, for the standalone program and the desktop program's bridge
// thread: binds 127.0.0.1 on BRIDGE_PORT, calls `on_bound` (which may keep the server to stop
// it from another thread) and serves until the process ends or the server is stopped. A
// failure, a port in use included, is logged and returns false; it never throws.
bool start_bridge(const BridgeOptions& options = {}, const std::function<void(BridgeServer&)>& on_bound = {});

}  // namespace zerva::bridge
