#pragma once
// The runner's link to the Zerva backend and its data store: the store client, the runner token,
// registration and the pairing code it hands out, the next command, events, acknowledgements and
// the heartbeat. The service owns one and gives it what it needs at construction.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"

namespace zerva::net {
class HttpSession;
struct HttpResponse;
}  // namespace zerva::net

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
    // Events go out one after the other, in the order they were given, on the event writer's
    // own connection. write_event waits for its event and gives the new event's id (the reply's
    // event_id value; null when not written); post_event leaves it queued and returns (waiting
    // only while the queue is full: nothing is dropped). A failure is logged either way.
    Json write_event(const std::string& type, const std::optional<std::string>& command_id = std::nullopt,
                     const std::optional<Json>& payload = std::nullopt);
    void post_event(const std::string& type, const std::optional<std::string>& command_id = std::nullopt,
                    const std::optional<Json>& payload = std::nullopt);
    // Returns once every event given before has been sent or has failed. The acknowledgements,
    // the next-command request and the heartbeat call it first, so the backend sees the events in
    // the order of the calls around them.
    void flush_events();
    static constexpr std::size_t MAX_QUEUED_EVENTS = 64;
    // Stopping the writer sends what it holds for at most this long (real time); what is left
    // then is logged as unsent.
    static constexpr double EVENT_DRAIN_SECONDS = 5.0;

    // While one lives, the fetched command's events and acknowledgements use the token it was
    // fetched with instead of a store lookup each: a token revoked meanwhile takes effect at the
    // next command.
    class CommandScope {
      public:
        explicit CommandScope(BackendLink& link);
        ~CommandScope();
        CommandScope(const CommandScope&) = delete;
        CommandScope& operator=(const CommandScope&) = delete;

      private:
        BackendLink& _link;
    };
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
    // On `session` when one is given, else on one of the channel's.
    net::HttpResponse _post_json(const std::string& url, const Json& body,
                                 const std::optional<std::string>& token, double timeout,
                                 net::HttpSession* session = nullptr);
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
    // The event writer (event_writer.cpp): its queue, its thread and its connection.
    class EventWriter;
    struct QueuedEvent {
        std::string type;
        std::optional<std::string> command_id;
        std::optional<Json> payload;
        std::string device_id;
        std::string url;
        std::optional<std::string> token;  // the command's; null: looked up when sent
        // The event id, for write_event's caller; null for a posted event.
        std::shared_ptr<std::promise<Json>> result;
    };
    // The event as the caller gave it, with the device id and, in a command, the token; null
    // (logged) without a device id.
    std::unique_ptr<QueuedEvent> _event_for(const std::string& type,
                                            const std::optional<std::string>& command_id,
                                            const std::optional<Json>& payload);
    // On the writer's thread: the post, its log lines and the event id (null when not written).
    Json _send_event(const QueuedEvent& event, net::HttpSession& session);
    // The command's token inside a CommandScope, else the store's answer.
    std::optional<std::string> _call_token();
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
    // The token of the last command fetched, and of the command in its scope.
    std::optional<std::string> _fetched_token;
    std::optional<std::string> _command_token;
    // Poll thread only: monotonic time before which next-command is not asked again, as a 429's
    // Retry-After said.
    std::optional<double> _next_command_not_before;
    // Last: stopped (its queue sent) before the fields above go.
    std::unique_ptr<EventWriter> _writer;
};

}  // namespace zerva::runner
