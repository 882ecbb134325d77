#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/secrets.h"
#include "common/settings.h"
#include "platform/files.h"
#include "runner/backend/data_store.h"
#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/checked.h"
#include "support/fake_clock.h"
#include "support/loopback_server.h"
#include "support/runner_probe.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

// A backend stand-in for replies the sandbox backend never gives. Each path answers from a
// queue of replies (the last one repeats); every request is recorded.
class ScriptedBackend {
  public:
    struct Request {
        std::string path;
        std::string body;
        httplib::Headers headers;
        std::string header(const std::string& name) const { return testing::header_or_absent(headers, name); }
    };
    using Reply = testing::ScriptedReply;

    // With a service, its kept-alive connection is dropped first so that stopping is quick.
    explicit ScriptedBackend(RunnerService* service = nullptr) : _service(service) {
        _server.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Reply reply{404, ""};
            {
                std::lock_guard lock(_mutex);
                _requests.push_back({req.path, req.body, req.headers});
                auto& queue = _replies[req.path];
                if (!queue.empty()) {
                    reply = queue.front();
                    if (queue.size() > 1) {
                        queue.erase(queue.begin());
                    }
                }
            }
            reply.write_to(res);
        });
        _server.start();
    }
    ~ScriptedBackend() {
        if (_service != nullptr) {
            std::lock_guard lock(probe(_service)._fields_mutex);
            probe(_service)._backend_channel.reset();
        }
        _server.stop();
    }
    ScriptedBackend(const ScriptedBackend&) = delete;
    ScriptedBackend& operator=(const ScriptedBackend&) = delete;

    std::string url() const { return _server.url(); }
    void on(const std::string& path, std::vector<Reply> replies) {
        std::lock_guard lock(_mutex);
        _replies[path] = std::move(replies);
    }
    std::vector<Request> requests(const std::string& path) {
        std::lock_guard lock(_mutex);
        std::vector<Request> out;
        for (const auto& r : _requests) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

  private:
    RunnerService* _service;
    testing::LoopbackServer _server;
    std::mutex _mutex;
    std::map<std::string, std::vector<Reply>> _replies;
    std::vector<Request> _requests;
};

std::string closed_port_url() {
    ScriptedBackend gone;
    return gone.url();
}

constexpr const char* DEVICE = "pc-proto-test";
constexpr const char* RUNNER = "runner-proto-test";
constexpr const char* SCRIPTED_TOKEN = "tok-scripted-0123456789";

class BackendProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _dir = _tmp.path();
        auto& s = common::settings();
        for (const char* key : {"RUNNER_PAIRING_CODE", "DEVICE_ID", "RUNNER_BACKEND_URL"}) {
            s.erase(key);
        }
        s.set("RUNNER_ID", RUNNER);
        zerva::testing::SandboxStackOptions stack_options;
        stack_options.exchange = false;
        _stack = std::make_unique<zerva::testing::SandboxStack>(stack_options);
        _stack->apply_settings();
        _clock = std::make_shared<zerva::testing::FakeClock>();
        RunnerServiceOptions options;
        options.clock = _clock;
        options.config_base = _dir / "appdata";
        options.home_dir = _dir / "home";
        options.program_dir = _dir / "program";
        _service = std::make_unique<RunnerService>(options);
        probe(_service)._device_id = DEVICE;
    }
    void TearDown() override {
        _service.reset();
        _stack.reset();
    }

    // A token row for the device straight in the store, for calls aimed at a scripted backend.
    void seed_token_row(const std::string& token = SCRIPTED_TOKEN) {
        SimpleSupabaseClient client(_stack->store_url(), _stack->options().anon_key);
        Json row = Json::object();
        row["token"] = token;
        row["device_id"] = DEVICE;
        row["is_active"] = true;
        (void)client.table("runner_tokens").insert(row).execute();
    }
    void use_backend(const std::string& url) {
        std::lock_guard lock(probe(_service)._fields_mutex);
        probe(_service)._backend_url = url;
    }
    std::filesystem::path config_dir() const { return _dir / "appdata" / "ZervaRunner"; }
    std::filesystem::path state_file() const {
        return _dir / "program" / "memory" / "queue" / "runner_state.json";
    }

    testing::SettingsSnapshot _settings;
    testing::TempDir _tmp;
    std::filesystem::path _dir;
    std::unique_ptr<zerva::testing::SandboxStack> _stack;
    std::shared_ptr<zerva::testing::FakeClock> _clock;
    std::unique_ptr<RunnerService> _service;
};

// ---- against the sandbox backend ----

TEST_F(BackendProtocolTest, PairingThenCommandEventsAndAcksFlow) {
    const auto code = _service->force_refresh_pairing_code();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->size(), 6u);
    EXPECT_EQ(platform::read_file(config_dir() / "pairing_code.txt"), *code);
    EXPECT_EQ(_service->get_pairing_code(), *code);

    const auto paired = _stack->dev().pair(*code);
    EXPECT_EQ(paired.device_id, DEVICE);
    EXPECT_EQ(_service->resolve_runner_token(), paired.token);

    testing::ScopedCapture capture;
    EXPECT_EQ(probe(_service)._get_pending_command(), std::nullopt);
    EXPECT_TRUE(capture->contains("[POLL] _get_pending_command NO COMMAND (204) URL=" +
                                  _stack->backend_url() + "/api/runner/next-command"));

    const std::string id = _stack->dev().queue_text(DEVICE, "/trade status");
    const auto command = probe(_service)._get_pending_command();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->at("id"), id);
    EXPECT_EQ(command->at("text"), "/trade status");
    EXPECT_TRUE(capture->contains("[CMD_POLL] command found id=" + id));

    EXPECT_TRUE(probe(_service)._mark_command_consumed(id));
    EXPECT_TRUE(capture->contains("[ACK] _mark_command_consumed CALLING URL=" + _stack->backend_url() +
                                  "/api/runner/ack command_id=" + id +
                                  " token_prefix=" + paired.token.substr(0, 6)));
    EXPECT_TRUE(probe(_service)._mark_command_failed(id, std::string("Bybit API error: x (code: 1)")));

    Json payload = Json::object();
    payload["device_id"] = DEVICE;
    payload["debug"] = "Command picked up from pending queue";
    const Json event_id = probe(_service)._write_event("COMMAND_CONSUMED", id, payload);
    const Json bot_event = probe(_service)._write_event("BOT_TICK");
    ASSERT_FALSE(event_id.is_null());

    const Json events = _stack->dev().events(DEVICE);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event_id"], event_id);
    EXPECT_EQ(events[0]["type"], "COMMAND_CONSUMED");
    EXPECT_EQ(events[0]["command_id"], id);
    EXPECT_EQ(events[0]["payload"], payload);
    EXPECT_EQ(events[1]["event_id"], bot_event);
    EXPECT_TRUE(events[1]["command_id"].is_null());

    const Json acks = _stack->dev().acks(DEVICE);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["status"], "consumed");
    EXPECT_EQ(acks[1]["status"], "failed");
    EXPECT_EQ(acks[1]["error_message"], "Bybit API error: x (code: 1)");

    EXPECT_TRUE(probe(_service)._send_heartbeat(_stack->backend_url() + "/", RUNNER, DEVICE));
    const Json beats = _stack->dev().heartbeats(DEVICE);
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0]["runner_id"], RUNNER);
    // The token never reaches the log beyond its prefix.
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(line.message.find(paired.token), std::string::npos) << line.message;
    }
    EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(BackendProtocolTest, WithoutTokenNothingIsSentAndStandardOutputComplains) {
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(probe(_service)._get_pending_command(), std::nullopt);
    }
    EXPECT_FALSE(probe(_service)._mark_command_consumed("c1"));
    EXPECT_FALSE(probe(_service)._mark_command_failed("c1", std::string("x")));
    EXPECT_TRUE(probe(_service)._write_event("COMMAND_RECEIVED", std::string("c1")).is_null());
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string missing = "[RUNNER ERROR] runner_token NON trovato → eventi NON inviati\n";
    const std::string critical = "[CRITICAL] runner_token mancante da più tentativi consecutivi\n";
    EXPECT_EQ(out, missing + missing + missing + critical);
    EXPECT_EQ(probe(_service)._missing_token_count.load(), 3);
    EXPECT_TRUE(_stack->dev().acks(DEVICE).empty());
    EXPECT_TRUE(_stack->dev().events(DEVICE).empty());

    // The counter only goes back to 0 when an event is written.
    _stack->dev().register_and_pair(DEVICE);
    EXPECT_EQ(probe(_service)._get_pending_command(), std::nullopt);
    EXPECT_EQ(probe(_service)._missing_token_count.load(), 3);
    EXPECT_FALSE(probe(_service)._write_event("COMMAND_RECEIVED", std::string("c1")).is_null());
    EXPECT_EQ(probe(_service)._missing_token_count.load(), 0);
}

TEST_F(BackendProtocolTest, ExpiredTokenRegistersAndRetriesFourTimes) {
    _stack->dev().register_and_pair(DEVICE);
    _stack->dev().queue_text(DEVICE, "/ping");
    _stack->dev().expire_token(DEVICE);
    testing::ScopedCapture capture;

    EXPECT_EQ(probe(_service)._get_pending_command(), std::nullopt);
    EXPECT_DOUBLE_EQ(_clock->elapsed(), 20.5);
    EXPECT_EQ(capture->matching("TOKEN_EXPIRED: refreshing token").size(), 5u);
    EXPECT_EQ(
        capture->matching("[REFRESH_TOKEN] Token refresh successful runner_id=" + std::string(RUNNER)).size(),
        5u);
    const std::string url = _stack->backend_url() + "/api/runner/next-command";
    EXPECT_TRUE(
        capture->contains("[POLL] requesting next-command device_id=" + std::string(DEVICE) + " url=" + url));
    const char* expected[] = {
        "[POLL] Token refreshed, retrying after 1.5s (attempt 1/5)",
        "[POLL] Token refreshed, retrying after 3.0s (attempt 2/5)",
        "[POLL] Token refreshed, retrying after 6.0s (attempt 3/5)",
        "[POLL] Token refreshed, retrying after 10.0s (attempt 4/5)",
        "[POLL] Token refreshed, retrying after 10.0s (attempt 5/5)",
        "[POLL] retry 1/4 requesting next-command",
        "[POLL] retry 4/4 requesting next-command",
        "[POLL] Max retries reached after token refresh",
    };
    for (const char* line : expected) {
        EXPECT_TRUE(capture->contains(line)) << line;
    }
    EXPECT_FALSE(capture->contains("[POLL] retry 5/4"));
    // Registration handed out fresh codes along the way.
    EXPECT_TRUE(_service->get_pairing_code().has_value());
}

TEST_F(BackendProtocolTest, PerformanceOneConnectionPerPeer) {
    _stack->dev().register_and_pair(DEVICE);
    const auto store_before = _stack->store().connection_count();
    const auto backend_before = _stack->backend().connection_count();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(_service->resolve_runner_token().has_value());
        ASSERT_FALSE(probe(_service)._write_event("PRICE_PING").is_null());
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // Each event also looks the token up: 200 store round trips, 100 backend round trips.
    EXPECT_LE(_stack->store().connection_count() - store_before, 1u);
    EXPECT_LE(_stack->backend().connection_count() - backend_before, 1u);
    std::cout << "[perf] 100 lookups + 100 events: " << ms << " ms, store connections "
              << (_stack->store().connection_count() - store_before) << ", backend connections "
              << (_stack->backend().connection_count() - backend_before) << std::endl;
}

// ---- against a scripted backend ----

TEST_F(BackendProtocolTest, PairingCallDoesNotWaitForAnotherThreadsHangingRequest) {
    // A heartbeat the backend holds (as a backend that accepts and never answers would) while
    // the main thread asks for a fresh pairing code.
    std::mutex mutex;
    std::condition_variable cv;
    bool heartbeat_arrived = false;
    bool released = false;
    testing::LoopbackServer backend;
    backend.http().Post("/api/runner/heartbeat", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        heartbeat_arrived = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(4), [&] { return released; });
        res.status = 200;
    });
    backend.http().Post("/api/runner/register", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code": "654321"})", "application/json");
    });
    backend.start();
    use_backend(backend.url());

    std::thread poller([&] { probe(_service)._send_heartbeat(backend.url(), RUNNER, DEVICE); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return heartbeat_arrived; }));
    }
    const auto started = std::chrono::steady_clock::now();
    const auto code = _service->force_refresh_pairing_code();
    const auto waited = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    cv.notify_all();
    poller.join();
    EXPECT_EQ(code, std::optional<std::string>("654321"));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    std::lock_guard lock(probe(_service)._fields_mutex);
    probe(_service)._backend_channel.reset();
}

TEST_F(BackendProtocolTest, RequestBodiesHaveTheirFieldsInOrder) {
    seed_token_row();
    ScriptedBackend backend(_service.get());
    use_backend(" " + backend.url() + "// ");
    backend.on("/api/runner/register", {{200, R"({"code":" 654321 "})"}});
    backend.on("/api/runner/next-command", {{204, ""}});
    backend.on("/api/runner/ack", {{200, R"({"ok":true})"}});
    backend.on("/api/runner/event", {{200, R"({"event_id":"e1"})"}});
    backend.on("/api/runner/heartbeat", {{200, "{}"}});

    EXPECT_TRUE(probe(_service)._refresh_runner_token());
    EXPECT_EQ(_service->get_pairing_code(), "654321");
    EXPECT_EQ(probe(_service)._get_pending_command(), std::nullopt);
    EXPECT_TRUE(probe(_service)._mark_command_consumed("c1"));
    EXPECT_TRUE(probe(_service)._mark_command_failed("c1", std::string("boom")));
    EXPECT_TRUE(probe(_service)._mark_command_failed("c2", std::string()));
    EXPECT_TRUE(probe(_service)._mark_command_failed("c3", std::nullopt));
    Json payload = Json::object();
    payload["z"] = 1;
    payload["a"] = "ü";
    EXPECT_EQ(probe(_service)._write_event("ORDER_INTENT", std::string("c1"), payload), "e1");
    EXPECT_EQ(probe(_service)._write_event("SIGNAL", std::string(""), std::nullopt), "e1");
    EXPECT_TRUE(probe(_service)._send_heartbeat(backend.url(), RUNNER, DEVICE));

    struct Case {
        const char* path;
        std::size_t index;
        std::string body;
        bool token;
    };
    const std::string dev = DEVICE;
    const Case cases[] = {
        {"/api/runner/register", 0,
         R"({"runner_id":")" + std::string(RUNNER) + R"(","device_id":")" + dev + R"("})", false},
        {"/api/runner/next-command", 0, R"({"device_id":")" + dev + R"("})", true},
        {"/api/runner/ack", 0, R"({"command_id":"c1","status":"consumed"})", true},
        {"/api/runner/ack", 1, R"({"command_id":"c1","status":"failed","error_message":"boom"})", true},
        {"/api/runner/ack", 2, R"({"command_id":"c2","status":"failed"})", true},
        {"/api/runner/ack", 3, R"({"command_id":"c3","status":"failed"})", true},
        {"/api/runner/event", 0,
         R"({"device_id":")" + dev +
             R"(","type":"ORDER_INTENT","command_id":"c1","payload":{"z":1,"a":"ü"}})",
         true},
        {"/api/runner/event", 1, R"({"device_id":")" + dev + R"(","type":"SIGNAL"})", true},
        {"/api/runner/heartbeat", 0,
         R"({"runner_id":")" + std::string(RUNNER) + R"(","device_id":")" + dev + R"("})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " #" + std::to_string(c.index));
        const auto reqs = backend.requests(c.path);
        ASSERT_GT(reqs.size(), c.index);
        const auto& req = reqs[c.index];
        EXPECT_EQ(Json::parse(req.body).dump(), Json::parse(c.body).dump());
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        EXPECT_EQ(req.header("x-runner-token"),
                  c.token ? std::string(SCRIPTED_TOKEN) : std::string("<absent>"));
    }
    EXPECT_EQ(platform::read_file(config_dir() / "pairing_code.txt"), "654321");
}

TEST_F(BackendProtocolTest, NextCommandReplies) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool command;
        std::vector<std::string> lines;
        std::optional<std::string> last_error;
    };
    const std::vector<Case> cases = {
        {"accepted is a failure",
         202,
         "{}",
         false,
         {"[POLL] _get_pending_command FAILED HTTP 202 URL="},
         std::nullopt},
        {"empty body",
         200,
         "",
         false,
         {"[POLL] _get_pending_command response non è un oggetto JSON URL="},
         std::nullopt},
        {"a list",
         200,
         "[1,2]",
         false,
         {"[POLL] _get_pending_command response non è un oggetto JSON URL="},
         std::nullopt},
        {"not JSON",
         200,
         "{oops",
         false,
         {"[POLL] _get_pending_command invalid JSON URL=", " error="},
         std::nullopt},
        {"command",
         200,
         R"({"id":"c9","text":"/ping","payload":null})",
         true,
         {"[POLL] _get_pending_command status_code=200 URL=",
          "[POLL] _get_pending_command FOUND command_id=c9 URL=", "[CMD_POLL] command found id=c9"},
         std::nullopt},
        {"other 401 detail",
         401,
         R"({"detail":"Invalid runner token"})",
         false,
         {R"(status=401 body={"detail":"Invalid runner token"})"},
         "Errore next-command: HTTP 401"},
        {"401 without JSON",
         401,
         "nope",
         false,
         {"[POLL] Could not parse error detail: ", "status=401 body=nope"},
         "Errore next-command: HTTP 401"},
        {"401 with a list",
         401,
         R"(["Expired runner token"])",
         false,
         {"[POLL] Could not parse error detail: "},
         "Errore next-command: HTTP 401"},
        {"server error",
         500,
         R"({"detail":"Expired runner token"})",
         false,
         {"[POLL] _get_pending_command HTTPError URL="},
         "Errore next-command: HTTP 500"},
    };
    seed_token_row();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend(_service.get());
        use_backend(backend.url());
        backend.on("/api/runner/next-command", {{c.status, c.body}});
        {
            std::lock_guard lock(probe(_service)._fields_mutex);
            probe(_service)._last_error.reset();
        }
        testing::ScopedCapture capture;
        const auto command = probe(_service)._get_pending_command();
        EXPECT_EQ(command.has_value(), c.command);
        if (command) {
            EXPECT_EQ(*command, Json::parse(c.body));
        }
        for (const auto& line : c.lines) {
            EXPECT_TRUE(capture->contains(line)) << line;
        }
        EXPECT_EQ(_service->get_last_error(), c.last_error);
        // No retry and no registration for any of them.
        EXPECT_EQ(backend.requests("/api/runner/next-command").size(), 1u);
        EXPECT_TRUE(backend.requests("/api/runner/register").empty());
        EXPECT_EQ(_clock->elapsed(), 0.0);
    }
}

TEST_F(BackendProtocolTest, ExpiredTokenWhileRegistrationFails) {
    seed_token_row();
    ScriptedBackend backend(_service.get());
    use_backend(backend.url());
    backend.on("/api/runner/next-command", {{401, R"({"detail":"Expired runner token"})"}});
    backend.on("/api/runner/register", {{500, R"({"detail":"down"})"}});
    testing::ScopedCapture capture;

    EXPECT_EQ(probe(_service)._get_pending_command(), std::nullopt);
    EXPECT_EQ(backend.requests("/api/runner/next-command").size(), 5u);
    EXPECT_EQ(backend.requests("/api/runner/register").size(), 5u);
    EXPECT_DOUBLE_EQ(_clock->elapsed(), 20.5);
    EXPECT_EQ(capture->matching("[POLL] Token refresh failed").size(), 5u);
    EXPECT_EQ(capture->matching("[POLL] Retrying after").size(), 4u);
    EXPECT_TRUE(capture->contains("[POLL] Retrying after 10.0s (attempt 4/5)"));
    EXPECT_TRUE(capture->contains(R"([REFRESH_TOKEN] HTTPError status=500 body={"detail":"down"})"));
    EXPECT_FALSE(capture->contains("Max retries"));
    EXPECT_EQ(_service->get_last_error(), std::nullopt);
}

TEST_F(BackendProtocolTest, AcknowledgementReplies) {
    seed_token_row();
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool ok;
        const char* consumed_line;  // null: no warning or error expected
        const char* failed_line;
        std::optional<std::string> consumed_error;
        std::optional<std::string> failed_error;
    };
    const Case cases[] = {
        {"ok", 200, R"({"ok":true})", true, nullptr, nullptr, std::nullopt, std::nullopt},
        {"ok false", 200, R"({"ok":false})", false,
         "[ACK] _mark_command_consumed response ok=False URL=", nullptr, std::nullopt, std::nullopt},
        {"no ok field", 200, "", false, "response ok=False", nullptr, std::nullopt, std::nullopt},
        {"unexpected status", 202, "{}", false, "[ACK] _mark_command_consumed FAILED HTTP 202 URL=",
         "[ACK] failed HTTP 202 body={}", std::nullopt, std::nullopt},
        {"error status", 409, R"({"detail":"already"})", false,
         R"(status=409 command_id=c1 body={"detail":"already"})",
         R"([ACK] HTTPError status=409 body={"detail":"already"})", "Errore ACK consumed: HTTP 409",
         "Errore ACK failed: HTTP 409"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend(_service.get());
        use_backend(backend.url());
        backend.on("/api/runner/ack", {{c.status, c.body}});
        testing::ScopedCapture capture;
        {
            std::lock_guard lock(probe(_service)._fields_mutex);
            probe(_service)._last_error.reset();
        }
        EXPECT_EQ(probe(_service)._mark_command_consumed("c1"), c.ok);
        EXPECT_EQ(_service->get_last_error(), c.consumed_error);
        const auto warnings = capture->matching("ok=False").size();
        EXPECT_EQ(warnings,
                  std::string(c.name) == "ok false" || std::string(c.name) == "no ok field" ? 1u : 0u);
        EXPECT_EQ(probe(_service)._mark_command_failed("c1", std::string("m")), c.ok);
        EXPECT_EQ(_service->get_last_error(), c.failed_error ? c.failed_error : c.consumed_error);
        // The failed acknowledgement never warns about ok.
        EXPECT_EQ(capture->matching("ok=False").size(), warnings);
        if (c.consumed_line != nullptr) {
            EXPECT_TRUE(capture->contains(c.consumed_line));
        }
        if (c.failed_line != nullptr) {
            EXPECT_TRUE(capture->contains(c.failed_line));
        }
        if (c.status < 400) {
            EXPECT_TRUE(capture->contains("[ACK] status_code=" + std::to_string(c.status) +
                                          " command_id=c1 status=failed"));
        }
    }
}

TEST_F(BackendProtocolTest, EventReplies) {
    seed_token_row();
    ScriptedBackend backend(_service.get());
    use_backend(backend.url());
    backend.on("/api/runner/event",
               {{200, R"({"ok":true})"}, {202, "{}"}, {500, "down"}, {200, R"({"event_id":17})"}});
    probe(_service)._missing_token_count = 4;
    testing::ScopedCapture capture;

    EXPECT_TRUE(probe(_service)._write_event("BOT_TICK").is_null());
    EXPECT_TRUE(capture->contains(R"([EVENT] _write_event response senza event_id URL=)" + backend.url() +
                                  R"(/api/runner/event type=BOT_TICK response={"ok":true})"));
    EXPECT_EQ(probe(_service)._missing_token_count.load(), 0);

    EXPECT_TRUE(probe(_service)._write_event("BOT_TICK", std::string("c1")).is_null());
    EXPECT_TRUE(capture->contains("[EVENT] _write_event FAILED HTTP 202 URL=" + backend.url() +
                                  "/api/runner/event type=BOT_TICK command_id=c1 body={}"));
    EXPECT_EQ(_service->get_last_error(), std::nullopt);

    EXPECT_TRUE(probe(_service)._write_event("BOT_TICK").is_null());
    EXPECT_TRUE(capture->contains("status=500 type=BOT_TICK command_id=None body=down"));
    EXPECT_EQ(_service->get_last_error(), "Errore invio evento: HTTP 500");

    EXPECT_EQ(probe(_service)._write_event("BOT_TICK"), 17);
    EXPECT_TRUE(capture->contains("[EVENT] _write_event SUCCESS event_id=17 URL="));

    // Without a device id nothing is looked up or sent.
    probe(_service)._device_id.reset();
    EXPECT_TRUE(probe(_service)._write_event("SIGNAL").is_null());
    EXPECT_TRUE(capture->contains("[RUNNER] _write_event fallito: device_id mancante event_type=SIGNAL"));
    EXPECT_EQ(backend.requests("/api/runner/event").size(), 4u);
}

TEST_F(BackendProtocolTest, UnreachableBackendSetsTheErrorTexts) {
    seed_token_row();
    use_backend(closed_port_url());
    testing::ScopedCapture capture;
    struct Case {
        std::function<void()> call;
        const char* line;
        const char* error_prefix;
    };
    RunnerService& s = *_service;
    const Case cases[] = {
        {[&] { EXPECT_EQ(probe(s)._get_pending_command(), std::nullopt); },
         "[POLL] _get_pending_command URLError URL=", "Errore next-command: "},
        {[&] { EXPECT_FALSE(probe(s)._mark_command_consumed("c1")); },
         "[ACK] _mark_command_consumed URLError URL=", "Errore ACK consumed: "},
        {[&] { EXPECT_FALSE(probe(s)._mark_command_failed("c1", std::string("x"))); },
         "[ACK] URLError: ", "Errore ACK failed: "},
        {[&] { EXPECT_TRUE(probe(s)._write_event("SIGNAL").is_null()); },
         "[EVENT] _write_event URLError URL=", "Errore invio evento: "},
        {[&] { EXPECT_FALSE(probe(s)._refresh_runner_token()); },
         "[REFRESH_TOKEN] URLError reason=", "Errore invio evento: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        c.call();
        EXPECT_TRUE(capture->contains(c.line));
        const auto error = _service->get_last_error();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->rfind(c.error_prefix, 0), 0u) << *error;
        // Registration leaves the previous text alone, so the last case still shows the event's.
        EXPECT_GT(error->size(), std::string(c.error_prefix).size());
    }
}

// Which branch each failure takes and which lines carry the error's trace. Only failures to
// reach the server are URLError; an address that cannot be used is an "Exception".
TEST_F(BackendProtocolTest, FailureBranchesAndTheirTraces) {
    seed_token_row();
    ScriptedBackend failing(_service.get());
    for (const char* path :
         {"/api/runner/next-command", "/api/runner/ack", "/api/runner/event", "/api/runner/register"}) {
        failing.on(path, {{500, "down"}});
    }
    const std::string closed = closed_port_url();
    RunnerService& s = *_service;
    const std::function<void()> calls[] = {
        [&] { EXPECT_EQ(probe(s)._get_pending_command(), std::nullopt); },
        [&] { EXPECT_FALSE(probe(s)._mark_command_consumed("c1")); },
        [&] { EXPECT_FALSE(probe(s)._mark_command_failed("c1", std::string("x"))); },
        [&] { EXPECT_TRUE(probe(s)._write_event("SIGNAL").is_null()); },
        [&] { EXPECT_FALSE(probe(s)._refresh_runner_token()); },
    };
    struct Line {
        const char* start;
        bool trace;
    };
    struct Case {
        const char* name;
        std::string base;   // empty: RUNNER_BACKEND_URL set to an empty value
        const Line* lines;  // one per call above
    };
    const Line http_error[5] = {{"[POLL] _get_pending_command HTTPError URL=", true},
                                {"[ACK] _mark_command_consumed HTTPError URL=", true},
                                {"[ACK] HTTPError status=500 body=down", false},
                                {"[EVENT] _write_event HTTPError URL=", true},
                                {"[REFRESH_TOKEN] HTTPError status=500 body=down", true}};
    const Line unreachable[5] = {{"[POLL] _get_pending_command URLError URL=", true},
                                 {"[ACK] _mark_command_consumed URLError URL=", true},
                                 {"[ACK] URLError: ", false},
                                 {"[EVENT] _write_event URLError URL=", true},
                                 {"[REFRESH_TOKEN] URLError reason=", false}};
    const Line unusable[5] = {{"[POLL] _get_pending_command Exception URL=", true},
                              {"[ACK] _mark_command_consumed Exception URL=", true},
                              {"[ACK] Exception: ", true},
                              {"[EVENT] _write_event Exception URL=", true},
                              {"[REFRESH_TOKEN] Exception: ", false}};
    const Case cases[] = {
        {"error status", failing.url(), http_error},
        {"closed port", closed, unreachable},
        {"empty address", "", unusable},
        {"unsupported protocol", "gopher-x://127.0.0.1:1", unusable},
        {"malformed address", "http://[::1", unusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_backend(c.base);
        common::settings().set("RUNNER_BACKEND_URL", c.base);
        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::string(c.name) + ": " + c.lines[i].start);
            testing::ScopedCapture capture;
            calls[i]();
            const auto found = capture->matching(c.lines[i].start);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].rfind(c.lines[i].start, 0), 0u) << found[0];
            const bool traced = found[0].find("\nTraceback (most recent call last):\n") != std::string::npos;
            EXPECT_EQ(traced, c.lines[i].trace) << found[0];
            if (traced && c.lines == http_error) {
                EXPECT_NE(found[0].find("HttpStatusError: HTTP Error 500"), std::string::npos) << found[0];
            }
            EXPECT_FALSE(c.lines == unusable && capture->contains("URLError")) << found[0];
        }
    }
    common::settings().erase("RUNNER_BACKEND_URL");
}

TEST_F(BackendProtocolTest, HeartbeatOutcomes) {
    ScriptedBackend backend(_service.get());
    const std::string long_body(300, 'b');
    backend.on("/api/runner/heartbeat", {{200, "{}"}, {202, "later"}, {503, long_body}});
    testing::ScopedCapture capture;

    EXPECT_TRUE(probe(_service)._send_heartbeat(backend.url(), RUNNER, DEVICE));
    EXPECT_TRUE(capture->contains("[HEARTBEAT] sending device_id=" + std::string(DEVICE) +
                                  " url=" + backend.url() + "/api/runner/heartbeat"));
    EXPECT_TRUE(capture->contains("[HEARTBEAT] ok"));
    EXPECT_FALSE(probe(_service)._send_heartbeat(backend.url(), RUNNER, DEVICE));
    EXPECT_TRUE(capture->contains("[HEARTBEAT] failed: HTTP 202 - later"));
    EXPECT_FALSE(probe(_service)._send_heartbeat(backend.url(), RUNNER, DEVICE));
    const auto failed = capture->matching("[HEARTBEAT] failed: HTTP 503 Service Unavailable - ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "[HEARTBEAT] failed: HTTP 503 Service Unavailable - " + long_body.substr(0, 200));

    // A blank device id is derived afresh and used.
    common::settings().set("DEVICE_ID", "pc-from-settings");
    probe(_service)._device_id.reset();
    backend.on("/api/runner/heartbeat", {{200, "{}"}});
    EXPECT_TRUE(probe(_service)._send_heartbeat(backend.url(), RUNNER, "  "));
    EXPECT_TRUE(capture->contains("[HEARTBEAT] device_id mancante o vuoto, re-inizializzazione..."));
    EXPECT_EQ(Json::parse(testing::last_of(backend.requests("/api/runner/heartbeat")).body)["device_id"],
              "pc-from-settings");
    EXPECT_EQ(_service->get_device_id(), "pc-from-settings");

    EXPECT_FALSE(probe(_service)._send_heartbeat(closed_port_url(), RUNNER, DEVICE));
    EXPECT_EQ(capture->matching("[HEARTBEAT] failed: ").size(), 3u);
    // Heartbeat failures are not the service's error.
    EXPECT_EQ(_service->get_last_error(), std::nullopt);
}

TEST_F(BackendProtocolTest, RegistrationReplies) {
    ScriptedBackend backend(_service.get());
    use_backend(backend.url());
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool ok;
        const char* line;
    };
    const Case cases[] = {
        {"code", 200, R"({"code":"111222","token":"ignored"})", true,
         "[REFRESH_TOKEN] Token refresh successful"},
        {"no code", 200, R"({"ok":true})", true, "[REFRESH_TOKEN] Token refresh successful"},
        {"blank code", 200, R"({"code":"   "})", true, "[REFRESH_TOKEN] Token refresh successful"},
        {"empty body", 200, "", true, "[REFRESH_TOKEN] Token refresh successful"},
        {"not JSON", 200, "<html>", false, "[REFRESH_TOKEN] Invalid JSON response: "},
        {"unexpected status", 201, "{}", false, "[REFRESH_TOKEN] Failed HTTP 201 body={}"},
        {"error status", 500, "down", false, "[REFRESH_TOKEN] HTTPError status=500 body=down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("/api/runner/register", {{c.status, c.body}});
        testing::ScopedCapture capture;
        EXPECT_EQ(probe(_service)._refresh_runner_token(), c.ok);
        EXPECT_TRUE(capture->contains(c.line));
        EXPECT_TRUE(capture->contains("[REFRESH_TOKEN] calling /api/runner/register runner_id=" +
                                      std::string(RUNNER) + " device_id=" + DEVICE));
        // Only the first reply carried a code; the others leave it as it was.
        EXPECT_EQ(probe(_service)._cached_pairing_code, "111222");
    }

    // A forced refresh whose registration brings no code has nothing to return.
    backend.on("/api/runner/register", {{200, R"({"ok":true})"}});
    EXPECT_EQ(_service->force_refresh_pairing_code(), std::nullopt);
    EXPECT_EQ(probe(_service)._cached_pairing_code, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "pairing_code.txt"));
    EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(BackendProtocolTest, PairingCodeLookupOrder) {
    ScriptedBackend backend(_service.get());
    use_backend(backend.url());
    backend.on("/api/runner/register", {{200, R"({"code":"555555"})"}});
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(state_file().parent_path());
    platform::write_file_atomic(config_dir() / "pairing_code.txt", " 333333\n");
    platform::write_file_atomic(state_file(), R"({"pairing_code":" 444444 "})");
    common::settings().set("RUNNER_PAIRING_CODE", " 111111 ");
    probe(_service)._cached_pairing_code = " 222222 ";

    EXPECT_EQ(_service->get_pairing_code(), "111111");
    common::settings().erase("RUNNER_PAIRING_CODE");
    EXPECT_EQ(_service->get_pairing_code(), "222222");
    probe(_service)._cached_pairing_code = "  ";
    EXPECT_EQ(_service->get_pairing_code(), "333333");
    EXPECT_EQ(probe(_service)._cached_pairing_code, "333333");
    probe(_service)._cached_pairing_code.reset();
    std::filesystem::remove(config_dir() / "pairing_code.txt");
    EXPECT_EQ(_service->get_pairing_code(), "444444");
    EXPECT_EQ(probe(_service)._cached_pairing_code, std::nullopt);  // the state file's code is not cached
    EXPECT_TRUE(backend.requests("/api/runner/register").empty());

    platform::write_file_atomic(state_file(), R"({"pairing_code":7})");
    EXPECT_EQ(_service->get_pairing_code(), "555555");
    EXPECT_EQ(backend.requests("/api/runner/register").size(), 1u);

    probe(_service)._cached_pairing_code.reset();
    std::filesystem::remove(config_dir() / "pairing_code.txt");
    backend.on("/api/runner/register", {{500, "down"}});
    EXPECT_EQ(_service->get_pairing_code(), std::nullopt);
}

TEST_F(BackendProtocolTest, ForcedRefreshRewritesTheStateFile) {
    ScriptedBackend backend(_service.get());
    use_backend(backend.url());
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(state_file().parent_path());
    platform::write_file_atomic(config_dir() / "pairing_code.txt", "000001");
    platform::write_file_atomic(state_file(), R"({"città":"Milano","pairing_code":"000002","n":[1,2]})");
    common::settings().set("RUNNER_PAIRING_CODE", "999999");  // never consulted by a forced refresh
    probe(_service)._cached_pairing_code = "000003";

    // Registration down: the old copies are gone, the state file keeps its other keys.
    backend.on("/api/runner/register", {{503, ""}});
    EXPECT_EQ(_service->force_refresh_pairing_code(), std::nullopt);
    EXPECT_EQ(probe(_service)._cached_pairing_code, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "pairing_code.txt"));
    EXPECT_EQ(platform::read_file(state_file()),
              "{\n  \"città\": \"Milano\",\n  \"n\": [\n    1,\n    2\n  ]\n}");

    backend.on("/api/runner/register", {{200, R"({"code":"246810"})"}});
    EXPECT_EQ(_service->force_refresh_pairing_code(), "246810");
    EXPECT_EQ(platform::read_file(config_dir() / "pairing_code.txt"), "246810");
    EXPECT_EQ(
        platform::read_file(state_file()),
        "{\n  \"città\": \"Milano\",\n  \"n\": [\n    1,\n    2\n  ],\n  \"pairing_code\": \"246810\"\n}");

    // A state file that is not an object is left alone.
    platform::write_file_atomic(state_file(), "[1]");
    EXPECT_EQ(_service->force_refresh_pairing_code(), "246810");
    EXPECT_EQ(platform::read_file(state_file()), "[1]");
}

// Replies no backend gives. A redirect is a failed call and its target never sees the request
// (nor the token it carries); a body past the size cap is a transport failure; nesting past the
// depth limit is JSON that cannot be read. None of them becomes a command.
TEST_F(BackendProtocolTest, HostileNextCommandRepliesAreFailedCalls) {
    seed_token_row();
    ScriptedBackend elsewhere;
    elsewhere.on("/api/runner/next-command", {{200, R"({"id":"c-elsewhere","text":"/ping"})"}});
    elsewhere.on("/api/runner/register", {{200, R"({"code":"111111"})"}});
    elsewhere.on("/api/runner/ack", {{200, R"({"ok":true})"}});
    elsewhere.on("/api/runner/heartbeat", {{200, "{}"}});
    const std::string huge = R"({"id":"c-huge","text":")" + std::string(3 * 1024 * 1024, 'x') + "\"}";
    const std::string deep =
        R"({"id":"c-deep","payload":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> reply;
        std::string line;
        std::optional<std::string> last_error_start;
    };
    const auto redirect = [&](int status) {
        return [&elsewhere, status](httplib::Response& res) {
            res.status = status;
            res.set_header("Location", elsewhere.url() + "/api/runner/next-command");
        };
    };
    const std::vector<Case> cases = {
        {"307", redirect(307), "[POLL] _get_pending_command FAILED HTTP 307 URL=", std::nullopt},
        {"308", redirect(308), "[POLL] _get_pending_command FAILED HTTP 308 URL=", std::nullopt},
        {"302", redirect(302), "[POLL] _get_pending_command FAILED HTTP 302 URL=", std::nullopt},
        {"3 MiB", [&](httplib::Response& res) { res.set_content(huge, "application/json"); },
         "[POLL] _get_pending_command URLError URL=", "Errore next-command: reply body larger than"},
        {"200000 levels", [&](httplib::Response& res) { res.set_content(deep, "application/json"); },
         "[POLL] _get_pending_command invalid JSON URL=", std::nullopt},
    };
    std::function<void(httplib::Response&)> current;
    std::mutex mutex;
    testing::LoopbackServer backend;
    backend.http().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        current(res);
    });
    backend.start();
    use_backend(backend.url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            current = c.reply;
        }
        {
            std::lock_guard lock(probe(_service)._fields_mutex);
            probe(_service)._last_error.reset();
        }
        testing::ScopedCapture capture;
        EXPECT_EQ(probe(_service)._get_pending_command(), std::nullopt);
        EXPECT_TRUE(capture->contains(c.line)) << c.line;
        const auto last_error = _service->get_last_error();
        EXPECT_EQ(last_error.has_value(), c.last_error_start.has_value());
        if (last_error && c.last_error_start) {
            EXPECT_EQ(last_error->rfind(*c.last_error_start, 0), 0u) << *last_error;
        }
    }
    // The other calls refuse redirects too.
    {
        std::lock_guard lock(mutex);
        current = [&elsewhere](httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", elsewhere.url() + "/api/runner/ack");
        };
    }
    EXPECT_FALSE(probe(_service)._refresh_runner_token());
    EXPECT_FALSE(probe(_service)._mark_command_consumed("c1"));
    EXPECT_FALSE(probe(_service)._send_heartbeat(backend.url(), RUNNER, DEVICE));
    for (const char* path :
         {"/api/runner/next-command", "/api/runner/register", "/api/runner/ack", "/api/runner/heartbeat"}) {
        EXPECT_TRUE(elsewhere.requests(path).empty()) << path;
    }
    {
        std::lock_guard lock(probe(_service)._fields_mutex);
        probe(_service)._backend_channel.reset();
    }
    backend.stop();
}

// What the backend is sent never carries a remembered secret, even where an error text quotes
// it (written plainly or with escapes): event payloads and failed acknowledgements alike. A
// command id with a line break is logged escaped, on one line.
TEST_F(BackendProtocolTest, SecretsNeverReachTheBackendAndIdsStayOnOneLine) {
    seed_token_row();
    ScriptedBackend backend(_service.get());
    use_backend(backend.url());
    backend.on("/api/runner/event", {{200, R"({"event_id":"e1"})"}});
    backend.on("/api/runner/ack", {{200, R"({"ok":true})"}});
    const std::string key = "event-key-0123456789";
    common::remember_secret(key);
    Json payload = Json::object();
    payload["error"] = "Bybit API error: echo " + key + " (code: 10004)";
    payload["nested"] = Json::array({R"(\u0065vent-key-0123456789)"});
    testing::ScopedCapture capture;
    EXPECT_EQ(probe(_service)._write_event("COMMAND_FAILED", "c1\r\nforged", payload), "e1");
    EXPECT_TRUE(probe(_service)._mark_command_failed("c1", "failed: " + key));
    const auto events = backend.requests("/api/runner/event");
    ASSERT_EQ(events.size(), 1u);
    const Json sent = Json::parse(events[0].body);
    EXPECT_EQ(sent["payload"]["error"], "Bybit API error: echo *** (code: 10004)");
    EXPECT_EQ(sent["payload"]["nested"][0], "***");
    EXPECT_EQ(Json::parse(backend.requests("/api/runner/ack")[0].body)["error_message"], "failed: ***");
    EXPECT_TRUE(capture->contains("type=COMMAND_FAILED command_id=c1\\r\\nforged device_id="));
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(key), std::string::npos) << line.message;
    }
}

}  // namespace
}  // namespace zerva::runner
