#pragma once
// The runner's link to the Zerva backend and its data store: the store client, the runner token,
// registration and the pairing code it hands out, the next command, events, acknowledgements and
// the heartbeat. The service owns one and gives it what it needs at construction.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"

namespace zerva::net {
struct HttpResponse;
}

namespace zerva::testing {
struct RunnerServiceProbe;
}

namespace zerva::runner {

class SimpleSupabaseClient;

// What the link asks of the service: the time, the identity and the folders the service keeps.
struct BackendLinkContext {
    std::shared_ptr<common::Clock> clock;
    // The device id in use ("" when none), and one derived afresh (which the service then keeps).
    std::function<std::string()> device_id_now;
    std::function<std::string()> derive_device_id;
    std::function<std::string()> runner_id;
    std::function<std::filesystem::path()> config_dir;
    // The folder of the executable (or the tests' stand-in); may throw when it cannot be found.
    std::function<std::filesystem::path()> program_dir;
    std::function<void(std::optional<std::string>)> set_last_error;
};

class BackendLink {
  public:
    explicit BackendLink(BackendLinkContext context);
    ~BackendLink();
    BackendLink(const BackendLink&) = delete;
    BackendLink& operator=(const BackendLink&) = delete;

    // ---- data store and runner token (runner_token.cpp) ----
    std::shared_ptr<SimpleSupabaseClient> create_supabase_client();
    // The client in use, as a copy: a replacement meanwhile never frees a client being used.
    std::shared_ptr<SimpleSupabaseClient> current_client() const;
    void replace_client(std::shared_ptr<SimpleSupabaseClient> client);
    std::optional<std::string> resolve_runner_token();
    bool update_runner_token_device_id();

    // ---- the backend's calls (backend_protocol.cpp) ----
    // The address the poll session fixed; empty leaves RUNNER_BACKEND_URL (or the built-in one).
    void set_backend_url(std::optional<std::string> url);
    // PendingCommand: the next-command reply object, passed on whole.
    std::optional<Json> get_pending_command();
    // False while a 429's Retry-After holds the next next-command request back.
    bool next_command_due(double now) const;
    bool refresh_runner_token();
    bool mark_command_consumed(const std::string& command_id);
    bool mark_command_failed(const std::string& command_id, const std::optional<std::string>& error_message);
    // The new event's id (the reply's event_id value); null when not written.
    Json write_event(const std::string& type, const std::optional<std::string>& command_id = std::nullopt,
                     const std::optional<Json>& payload = std::nullopt);
    bool send_heartbeat(const std::string& base_url, const std::string& runner_id,
                        const std::string& device_id);

    // ---- pairing code (pairing_code.cpp) ----
    std::optional<std::string> get_pairing_code();
    std::optional<std::string> force_refresh_pairing_code();
    // Empty when the program folder cannot be found: the optional file then counts as absent.
    std::filesystem::path runner_state_path() const;

  private:
    friend struct zerva::testing::RunnerServiceProbe;

    // The HTTP sessions to the backend, one per concurrent caller, reused (keep-alive).
    struct BackendChannel;
    std::shared_ptr<BackendChannel> _backend_channel();
    void _drop_backend_channel();
    net::HttpResponse _post_json(const std::string& url, const Json& body,
                                 const std::optional<std::string>& token, double timeout);
    // The fixed backend address when one is set, else RUNNER_BACKEND_URL or the built-in one.
    std::string _backend_base() const;
    // One backend call: the post, the reply to `on_reply`, which claims it (its result) or leaves
    // it a failure (null); every failure logged and the last error set as `failures` says.
    struct BackendRequest;
    struct CallFailures;
    template <class T>
    T _call(const BackendRequest& request, const CallFailures& failures, T failed,
            const std::function<std::optional<T>(const net::HttpResponse&)>& on_reply);
    bool _read_registration_reply(const net::HttpResponse& resp, const std::string& runner_id);
    // A 429 with Retry-After holds the next next-command request back (at most a minute).
    void _hold_next_command(const net::HttpResponse& resp);
    // After an expired-token reply to `attempt` (0-based): the token refreshed and the back-off
    // waited; false when no attempt is left.
    bool _retry_after_token_refresh(int attempt);
    // The registration reply's pairing code, kept in memory and in the configuration folder.
    void _keep_pairing_code(const Json& reply);
    std::optional<std::string> _cached_code() const;
    void _set_cached_code(std::optional<std::string> code);
    std::filesystem::path _pairing_code_path() const;

    BackendLinkContext _ctx;
    // Guards the fields below, which the tray and main threads read while the poll thread writes
    // them. Never held while the context is asked.
    mutable std::mutex _mutex;
    std::shared_ptr<SimpleSupabaseClient> _client;
    std::shared_ptr<BackendChannel> _channel;
    std::optional<std::string> _backend_url;
    std::optional<std::string> _cached_pairing_code;
    bool _runner_token_missing_logged = false;
    std::atomic<int> _missing_token_count{0};
    // Poll thread only: monotonic time before which next-command is not asked again, as a 429's
    // Retry-After said.
    std::optional<double> _next_command_not_before;
};

}  // namespace zerva::runner
