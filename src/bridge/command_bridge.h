#pragma once
// The local HTTP bridge on 127.0.0.1: the web page in the user's browser saves verified
// exchange keys into .env and queues other commands. One request at a time.

#include <atomic>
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
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zerva::bridge {

// Never any other interface: the bridge writes the user's keys.
inline constexpr const char* BRIDGE_HOST = "127.0.0.1";
inline constexpr int BRIDGE_DEFAULT_PORT = 8787;
// Largest body read; a larger Content-Length is refused before anything is read.
inline constexpr std::size_t BRIDGE_MAX_BODY = 64 * 1024;

struct BridgeOptions {
    // Application-data base holding `ZervaRunner`; empty: the platform's.
    std::filesystem::path app_data_base;
    // Time for the queued command ids; null: the system clock.
    std::shared_ptr<common::Clock> clock;
    // Where console lines go; null: standard output, flushed.
    std::function<void(const std::string&)> console;
    VerifyOptions verify;
};

// The port from BRIDGE_PORT (8787 when unset; an unusable value is logged and gives 8787).
int bridge_port_setting();

class Handler {
  public:
    explicit Handler(BridgeOptions options);

    void do_POST(const httplib::Request& req, httplib::Response& res);
    void do_OPTIONS(const httplib::Request& req, httplib::Response& res);
    // Compact JSON with the bridge's headers.
    void _send(httplib::Response& res, int status, const Json& body);
    // The BRIDGE_ALLOWED_ORIGIN setting, else the deployment's web origin.
    std::string _cors_origin() const;

    // Answers what must not reach do_POST: a Content-Length that cannot be read (400) or is
    // too large (413), and a POST without one (its body counts as empty, never read to the
    // end of the stream). True when it answered.
    bool screen_post(const httplib::Request& req, httplib::Response& res);

  private:
    void _send_fixed(httplib::Response& res, int status, const std::string& body);
    void set_cors_headers(httplib::Response& res);
    void console(const std::string& line) const;
    void handle_post(const httplib::Request& req, httplib::Response& res);
    void set_api_keys(const Json& data, httplib::Response& res);
    std::int64_t now_ms() const;

    BridgeOptions _options;
};

// The bridge's HTTP server on 127.0.0.1 with one worker thread.
class BridgeServer {
  public:
    explicit BridgeServer(BridgeOptions options = {});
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
    std::string base_url() const;
    const std::filesystem::path& app_data_base() const { return _app_data_base; }

  private:
    std::unique_ptr<httplib::Server> _server;
    std::unique_ptr<Handler> _handler;
    std::filesystem::path _app_data_base;
    std::thread _thread;
    int _port = 0;
    std::atomic<bool> _serving{false};
    std::atomic<bool> _stop_requested{false};
    // Lets a stop() from another thread finish before the destructor's own stop() goes on.
    std::mutex _stop_mutex;
};

// The desktop program's bridge: binds 127.0.0.1 on BRIDGE_PORT and serves until the process
// ends (or until `on_bound`'s server is stopped). A failure, a port in use included, is
// logged and returns; it never throws.
void start_bridge(BridgeOptions options = {}, const std::function<void(BridgeServer&)>& on_bound = {});

}  // namespace zerva::bridge
