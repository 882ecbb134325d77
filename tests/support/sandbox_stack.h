#pragma once
// The offline stack in the test process: store, backend and exchange simulator on port 0,
// plus a client of the backend's developer API so a test drives it like the README walkthrough.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "net/http_session.h"
#include "sandbox/backend/backend_server.h"
#include "sandbox/exchange/exchange_server.h"
#include "sandbox/store/store_server.h"

namespace zerva::testing {

struct PairResult {
    std::string device_id;
    std::string token;
    std::string user_id;
};

// Thin client of the backend's /dev/* and /api/runner/register routes. Failures throw
// (net::HttpStatusError, net::ConnectionError), so a broken stack fails the test loudly.
class DevClient {
  public:
    explicit DevClient(std::string backend_url);

    // What a runner does at start: returns the pairing code.
    std::string register_runner(const std::string& runner_id, const std::string& device_id);
    PairResult pair(const std::string& code, const std::optional<std::string>& user_id = std::nullopt);
    // Registers a runner for the device and pairs it in one go.
    PairResult register_and_pair(const std::string& device_id, const std::string& runner_id = "runner-test");

    std::string queue_text(const std::string& device_id, const std::string& text);
    std::string queue_payload(const std::string& device_id, const Json& payload,
                              const std::optional<Json>& payload_complete = std::nullopt);
    // The raw /dev/commands body ({device_id, text?, payload?, payload_complete?}).
    std::string queue(const Json& body);

    Json events(const std::string& device_id, long long after = 0);  // the "events" array
    Json acks(const std::string& device_id);                         // the "acks" array
    Json heartbeats(const std::string& device_id);                   // the "heartbeats" array
    Json commands(const std::string& device_id);                     // the "commands" array

    void expire_token(const std::string& device_id);
    void put_chat(const Json& chat);  // {id, user_id, config_state?, config?, bot_config?}
    void reset();

    // Polls the events of the device (every few milliseconds, real time) until `done` holds
    // for the array or the limit passes; returns the last array seen.
    Json wait_for_events(const std::string& device_id, const std::function<bool(const Json&)>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // The first event of that type, waiting for it as above; null when it never came.
    Json wait_for_event(const std::string& device_id, const std::string& type,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // Any call: status and parsed body (null when empty or not JSON); never throws on status.
    struct Reply {
        long status = 0;
        Json body;
        std::string text;
    };
    Reply call(const std::string& method, const std::string& path,
               const std::optional<Json>& body = std::nullopt, const net::Headers& headers = {});

  private:
    Json checked(const std::string& method, const std::string& path,
                 const std::optional<Json>& body = std::nullopt);
    std::string _base;
    net::HttpSession _session;
};

struct SandboxStackOptions {
    bool store = true;
    bool backend = true;
    bool exchange = true;
    std::string anon_key = "sandbox-anon-key";
    std::string api_key = "sandbox-key";
    std::string api_secret = "sandbox-secret";
    std::uint64_t seed = 1;
    bool fast = false;                     // the exchange's faster price engine
    std::string store_path;                // empty: in memory
    std::shared_ptr<common::Clock> clock;  // times the backend records; default the system clock
};

class SandboxStack {
  public:
    explicit SandboxStack(SandboxStackOptions options = {});
    ~SandboxStack();
    SandboxStack(const SandboxStack&) = delete;
    SandboxStack& operator=(const SandboxStack&) = delete;

    sandbox::StoreServer& store() { return *_store; }
    sandbox::BackendServer& backend() { return *_backend; }
    sandbox::ExchangeSimulator& exchange() { return *_exchange; }
    bool has_exchange() const { return static_cast<bool>(_exchange); }

    std::string store_url() const;
    std::string backend_url() const;
    std::string exchange_url() const;
    const SandboxStackOptions& options() const { return _options; }

    DevClient& dev();  // throws when the stack has no backend

    // Writes SUPABASE_URL, SUPABASE_ANON_KEY, RUNNER_BACKEND_URL, BYBIT_TESTNET_BASE_URL,
    // BYBIT_API_KEY and BYBIT_API_SECRET into the process settings, pointing at this stack.
    void apply_settings() const;

    void stop();

  private:
    SandboxStackOptions _options;
    std::unique_ptr<sandbox::StoreServer> _store;
    std::unique_ptr<sandbox::BackendServer> _backend;
    std::unique_ptr<sandbox::ExchangeSimulator> _exchange;
    std::unique_ptr<DevClient> _dev;
};

}  // namespace zerva::testing
