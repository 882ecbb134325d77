#pragma once
// The Zerva backend as the runner sees it (/api/runner/*), plus the developer API (/dev/*) that
// tests, scripts and the web console use to pair, queue commands and read what the runner sent.

#include <cstddef>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "sandbox/store/store_db.h"

namespace zerva::sandbox {

struct BackendOptions {
    // Where pairing writes runner_tokens rows and where tokens are looked up; null gives the
    // backend a private in-memory store.
    std::shared_ptr<StoreDb> store;
    // Owner written into token rows when /dev/pair names none: one sandbox user, so chats
    // created for it stay valid across re-pairings.
    std::string default_user_id = "sandbox-user";
    // Static web console served at "/" when the folder exists.
    std::string console_dir;
    // The exchange simulator the console charts (empty: no market views), and how fast its
    // price clock runs (simulated seconds per real second).
    std::string exchange_url;
    double market_speed = 1.0;
    // Times recorded with events, acknowledgements and heartbeats.
    std::shared_ptr<common::Clock> clock;
};

class BackendServer {
  public:
    explicit BackendServer(BackendOptions options = {});
    ~BackendServer();
    BackendServer(const BackendServer&) = delete;
    BackendServer& operator=(const BackendServer&) = delete;

    int start(const std::string& host = "127.0.0.1", int port = 0);  // returns the bound port
    void stop();
    int port() const;
    std::string base_url() const;          // "http://127.0.0.1:PORT"
    std::size_t connection_count() const;  // distinct client (addr, port) pairs seen

    class Impl;

  private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace zerva::sandbox
