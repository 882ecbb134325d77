// Hostile input at every boundary of the running service: replies of the backend, rows of the
// store, answers of the exchange, lines of .env and command texts. Each is answered by the
// failure path: the poll loop goes on, no order reaches the exchange, a command queued beside
// it is still run, and memory stays bounded.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/command_bridge.h"
#include "bridge/command_queue.h"
#include "common/env_text.h"
#include "common/settings.h"
#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/command_records.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/pass_clock.h"
#include "support/rewrite_proxy.h"
#include "support/runner_probe.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/sim_records.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

using Strings = std::vector<std::string>;
using testing::PassClock;
using testing::RewriteProxy;

constexpr std::size_t MIB = 1024U * 1024U;

// The process's peak resident size in KiB (VmHWM), after an optional reset of the peak to the
// current size; -1 when the kernel does not say.
long peak_rss_kib(bool reset_first = false) {
    if (reset_first) {
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A control character other than the line break and tab of a logged trace.
bool has_raw_control(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t' && u != '\n') || u == 0x7f;
    });
}

// What the backend holds for a hostile command once its pass is over.
enum class Outcome {
    unread,    // nothing: the reply could not be read, no event or acknowledgement names it
    ignored,   // read, but without a usable id: nothing is written for it
    failed,    // acknowledged as failed at the end, no COMMAND_EXECUTED
    aborted,   // picked up, then the backend refused its COMMAND_RECEIVED: no handler ran
    executed,  // COMMAND_EXECUTED written (a harmless command in an odd but valid form)
};
const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::unread:
            return "unread";
        case Outcome::ignored:
            return "ignored";
        case Outcome::failed:
            return "failed";
        case Outcome::aborted:
            return "aborted";
        case Outcome::executed:
            return "executed";
    }
    return "?";
}

// A next-command reply served once in place of the backend's; "h-1" in it becomes the row's id.
struct ReplyCase {
    const char* name;
    std::string body;
    std::size_t stream_bytes;
    Outcome outcome;
    std::string id_tail = {};            // what follows the row's id in the command id, as decoded
    const char* fixed_id = nullptr;      // the command id when the row names its own
    std::size_t max_order_requests = 0;  // order requests the exchange may see (and refuse)
    bool chunked = false;                // a streamed body sent without its length
};

class BadInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* key : {"DEMO_MODE", "DEVICE_ID", "RUNNER_PAIRING_CODE", "RUNNER_ID",
                                "BYBIT_ORDER_PRICE_MAX_MARK_DEV", "BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX"}) {
            common::settings().erase(key);
        }
        stack = std::make_unique<testing::SandboxStack>();
        stack->apply_settings();
        common::settings().erase("BYBIT_API_KEY");
        common::settings().erase("BYBIT_API_SECRET");
        static std::atomic<int> counter{0};
        device_id = "dev-bad-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        stack->dev().register_and_pair(device_id);
        backend = std::make_unique<RewriteProxy>(stack->backend().port());
        store = std::make_unique<RewriteProxy>(stack->store().port());
        exchange = std::make_unique<RewriteProxy>(stack->exchange().port());
        stack->exchange().admin("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 100000}});
        testing::set_linear_book(stack->exchange(), "BTCUSDT", 65000.0, 65000.0, 64999.5, 65000.5);

        const auto env = dir.path() / "appdata" / "ZervaRunner" / ".env";
        std::filesystem::create_directories(env.parent_path());
        std::ofstream(env) << "BYBIT_API_KEY=sandbox-key\nBYBIT_API_SECRET=sandbox-secret\n"
                           << "SUPABASE_URL=" << store->url() << "\nSUPABASE_ANON_KEY=sandbox-anon-key\n"
                           << "RUNNER_BACKEND_URL=" << backend->url() << "\n"
                           << "BYBIT_TESTNET_BASE_URL=" << exchange->url() << "\n"
                           << "DEVICE_ID=" << device_id << "\n";
        clock = std::make_shared<PassClock>(false);
        service = std::make_unique<RunnerService>(
            RunnerServiceOptions{clock, dir.path() / "appdata", dir.path() / "home", dir.path() / "program"});
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(clock->await_waits(1)) << "first pass never ended";
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : capture->lines()) {
                if (line.message.find("NO COMMAND") == std::string::npos &&
                    line.message.find("requesting next-command") == std::string::npos) {
                    std::cerr << "  log: " << line.message.substr(0, 300) << "\n";
                }
            }
        }
        if (service) {
            service->stop();
        }
        service.reset();
        backend.reset();
        store.reset();
        exchange.reset();
        stack.reset();
    }

    // Moves time on by one poll interval and lets exactly one pass run.
    void step() { ASSERT_TRUE(clock->step(2.0)) << "pass never ended"; }
    // The same for a pass that sleeps on the clock: each of its sleeps is moved through too.
    void step_through_sleeps() {
        const int before = clock->waits();
        clock->advance(2.0);
        const bool ended = testing::eventually(
            [&] {
                if (clock->sleepers() > 0) {
                    clock->advance(clock->sleep_left());
                }
                return clock->waits() > before;
            },
            std::chrono::milliseconds(30000), std::chrono::milliseconds(1));
        ASSERT_TRUE(ended) << "pass never ended";
    }

    Strings types_of(const std::string& command_id) {
        return testing::command_event_types(stack->dev(), device_id, command_id);
    }
    std::size_t order_requests() {
        return testing::sim_requests_to(stack->exchange(), "/v5/order/create").size();
    }
    std::size_t orders_held() { return stack->exchange().admin("GET", "/sim/orders")["orders"].size(); }
    // Type, command id and payload of each event after the first `skip`, for a failure message.
    std::string new_events(std::size_t skip) {
        std::string out;
        const Json all = stack->dev().events(device_id);
        for (std::size_t i = skip; i < all.size(); ++i) {
            out += all[i]["type"].dump() + " " + all[i]["command_id"].dump() + " " +
                   all[i]["payload"].dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 200) +
                   "\n";
        }
        return out;
    }
    std::size_t device_event_count() { return stack->dev().events(device_id).size(); }

    void expect_outcome(Outcome expected, const std::string& hostile_id, std::size_t events_before) {
        const Strings types = types_of(hostile_id);
        const auto has = [&](const char* t) {
            return std::find(types.begin(), types.end(), t) != types.end();
        };
        switch (expected) {
            case Outcome::unread:
            case Outcome::ignored:
                EXPECT_EQ(device_event_count(), events_before)
                    << "an event was written: " << new_events(events_before);
                EXPECT_TRUE(testing::command_acks(stack->dev(), device_id, hostile_id).empty());
                break;
            case Outcome::failed: {
                const auto acks = testing::command_acks(stack->dev(), device_id, hostile_id);
                ASSERT_FALSE(acks.empty()) << "never acknowledged";
                EXPECT_EQ(acks.back()["status"], "failed");
                EXPECT_FALSE(has("COMMAND_EXECUTED"));
                break;
            }
            case Outcome::executed:
                EXPECT_TRUE(has("COMMAND_EXECUTED"));
                break;
            case Outcome::aborted:
                EXPECT_EQ(types, Strings{"COMMAND_CONSUMED"});
                break;
        }
    }

    // A ping queued at the backend while the hostile input was served: still run afterwards.
    void expect_queued_ping_runs(const std::string& ping_id) {
        for (int i = 0; i < 3 && types_of(ping_id).empty(); ++i) {
            step();
        }
        const Strings types = types_of(ping_id);
        EXPECT_NE(std::find(types.begin(), types.end(), "COMMAND_EXECUTED"), types.end())
            << "the queued command was lost";
    }

    void run_reply_rows(const std::vector<ReplyCase>& cases);

    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
    testing::ScopedCapture capture;
    std::unique_ptr<testing::SandboxStack> stack;
    std::unique_ptr<RewriteProxy> backend;
    std::unique_ptr<RewriteProxy> store;
    std::unique_ptr<RewriteProxy> exchange;
    std::shared_ptr<PassClock> clock;
    std::unique_ptr<RunnerService> service;
    std::string device_id;
};

// ---- next-command replies ----

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}
std::string open_payload(const std::string& qty) {
    return R"({"id":"h-1","payload":{"action":"OPEN_LONG","symbol":"BTCUSDT","qty":)" + qty + "}}";
}

std::vector<ReplyCase> reply_cases() {
    const std::string open_text = R"("text":"/trade open long BTCUSDT 0.01")";
    return {
        {"hundred_mib_body", R"({"id":"h-1","text":")", 100 * MIB, Outcome::unread},
        {"hundred_mib_chunked", R"({"id":"h-1","text":")", 100 * MIB, Outcome::unread, "", nullptr, 0, true},
        {"nested_200000_deep", R"({"id":"h-1","text":"/runner ping","payload":)" + nested(200000) + "}", 0,
         Outcome::unread},
        {"body_is_an_array", "[" + std::string(R"({"id":"h-1",)") + open_text + "}]", 0, Outcome::unread},
        {"id_array", R"({"id":["h-1"],)" + open_text + "}", 0, Outcome::ignored},
        {"id_object", R"({"id":{"h":1},)" + open_text + "}", 0, Outcome::ignored},
        {"id_true", R"({"id":true,)" + open_text + "}", 0, Outcome::ignored},
        {"id_empty", R"({"id":"",)" + open_text + "}", 0, Outcome::ignored},
        {"payload_string", R"({"id":"h-1","payload":"OPEN_LONG BTCUSDT 0.01"})", 0, Outcome::failed},
        {"payload_array", R"({"id":"h-1","payload":[{"action":"OPEN_LONG","symbol":"BTCUSDT","qty":0.01}]})",
         0, Outcome::failed},
        {"text_number", R"({"id":"h-1","text":0.01})", 0, Outcome::failed},
        {"action_number", R"({"id":"h-1","payload":{"action":7,"symbol":"BTCUSDT","qty":0.01}})", 0,
         Outcome::failed},
        {"lone_high_surrogate", R"({"id":"h-1","text":"/trade open long BTCUSDT 0.01 \ud800"})", 0,
         Outcome::unread},
        {"lone_low_surrogate", R"({"id":"h-1\udc00","text":"/runner ping"})", 0, Outcome::unread},
        {"nan_literal", open_payload("NaN"), 0, Outcome::unread},
        {"infinity_literal", open_payload("Infinity"), 0, Outcome::unread},
        {"qty_text_nan", open_payload(R"("NaN")"), 0, Outcome::failed},
        {"qty_text_infinity", open_payload(R"("Infinity")"), 0, Outcome::failed},
        {"qty_text_overflow", open_payload(R"("1e400")"), 0, Outcome::failed},
        {"qty_number_overflow", open_payload("1e400"), 0, Outcome::unread},
        {"qty_negative", open_payload("-5"), 0, Outcome::failed},
        {"qty_zero", open_payload("0"), 0, Outcome::failed},
        // Sent and refused by the exchange, or refused before sending where quantities are checked.
        {"qty_enormous", open_payload("1e20"), 0, Outcome::failed, "", nullptr, 1},
        {"qty_tiny", open_payload("1e-30"), 0, Outcome::failed, "", nullptr, 1},
        {"qty_object", open_payload(R"({"value":0.01})"), 0, Outcome::failed},
        {"text_qty_negative", R"({"id":"h-1","text":"/trade open long BTCUSDT -5"})", 0, Outcome::failed},
        {"numeric_id_ping", R"({"id":4242,"text":"/runner ping"})", 0, Outcome::executed, "", "4242"},
    };
}

void BadInputTest::run_reply_rows(const std::vector<ReplyCase>& cases) {
    int row = 0;
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", expected " + outcome_name(c.outcome));
        // Each row its own id: the runner remembers the ids it has seen.
        const std::string hostile_id = "h-" + std::to_string(++row);
        for (auto at = c.body.find("h-1"); at != std::string::npos; at = c.body.find("h-1", at + 1)) {
            c.body.replace(at, 3, hostile_id);
        }
        const std::string ping_id = stack->dev().queue_text(device_id, "/runner ping");
        const std::size_t events_before = device_event_count();
        const std::size_t log_before = capture->lines().size();
        const std::size_t requests_before = order_requests();
        const std::size_t orders_before = orders_held();
        backend->answer("/api/runner/next-command", {200, c.body, c.stream_bytes, c.chunked});
        const long peak_before = peak_rss_kib(true);
        step();
        const long peak_after = peak_rss_kib();
        ASSERT_EQ(backend->answered(), 1) << "the hostile reply was never asked for";
        if (c.stream_bytes > 0) {
            // The proxy learns of the cut at its next write, which a slow build may not have reached yet.
            EXPECT_TRUE(testing::eventually([&] { return backend->stream_cut(); }))
                << "the whole body was read";
            EXPECT_LT(backend->streamed(), 16 * MIB);
            if (peak_before > 0) {
                EXPECT_LT(peak_after - peak_before, 48L * 1024L) << "peak resident size grew in KiB";
            }
        }
        expect_outcome(c.outcome, c.fixed_id ? std::string(c.fixed_id) : hostile_id + c.id_tail,
                       events_before);
        EXPECT_EQ(orders_held(), orders_before) << "the exchange holds an order";
        EXPECT_LE(order_requests() - requests_before, c.max_order_requests) << "order requests sent";
        const auto lines = capture->lines();
        for (std::size_t i = log_before; i < lines.size(); ++i) {
            EXPECT_FALSE(has_raw_control(lines[i].message))
                << "raw control character logged: " << lines[i].message.substr(0, 200);
            EXPECT_LT(lines[i].message.size(), 64U * 1024U) << "log line of " << lines[i].message.size();
        }
        backend->clear();
        expect_queued_ping_runs(ping_id);
    }
}

TEST_F(BadInputTest, NextCommandRepliesTakeTheFailurePath) {
    run_reply_rows(reply_cases());
}

// ---- command texts ----

std::vector<ReplyCase> command_text_cases() {
    const std::string mib(MIB, 'x');
    return {
        {"escape_in_quantity", R"({"id":"h-1","text":"/trade open long BTCUSDT 0.01\u001b[2J"})", 0,
         Outcome::failed},
        {"nul_in_verb", R"({"id":"h-1","text":"/trade\u0000open long BTCUSDT 0.01"})", 0, Outcome::failed},
        {"bell_in_symbol", R"({"id":"h-1","text":"/trade open long BTC\u0007USDT 0.01"})", 0,
         Outcome::failed},
        {"line_break_in_id", R"({"id":"h-1\r\nINJECTED \u001b[31m","text":"/runner ping"})", 0,
         Outcome::executed, "\r\nINJECTED \x1b[31m"},
        // The backend refuses the 1 MiB COMMAND_RECEIVED, so the command stops before its handler.
        {"one_mib_tail", R"({"id":"h-1","text":"/trade open long BTCUSDT 0.01 )" + mib + R"("})", 0,
         Outcome::aborted},
        {"one_mib_symbol", R"({"id":"h-1","text":"/trade open long )" + mib + R"( 0.01"})", 0,
         Outcome::aborted},
        {"one_mib_payload_symbol",
         R"({"id":"h-1","payload":{"action":"OPEN_LONG","symbol":")" + mib + R"(","qty":0.01}})", 0,
         Outcome::aborted},
        // Undecodable bytes of a reply are dropped, and what is left is read as the command.
        {"invalid_utf8_in_ping", "{\"id\":\"h-1\",\"text\":\"/runner ping \xff\xfe\"}", 0, Outcome::executed},
        {"overlong_utf8_slash", "{\"id\":\"h-1\",\"text\":\"\xc0\xaftrade open long BTCUSDT 0.01\"}", 0,
         Outcome::failed},
        {"invalid_utf8_action",
         "{\"id\":\"h-1\",\"payload\":{\"action\":\"OPEN\x80LONG\",\"symbol\":\"BTCUSDT\",\"qty\":0.01}}", 0,
         Outcome::failed},
    };
}

TEST_F(BadInputTest, CommandTextsTakeTheFailurePath) {
    run_reply_rows(command_text_cases());
}

// The backend hands a command out and marks it delivered; its reply reaches the runner cut in
// half. The runner logs the unreadable reply and goes on polling; nothing names the command
// afterwards, so it stays delivered at the backend with no event and no acknowledgement.
TEST_F(BadInputTest, AReplyCutInHalfLeavesItsCommandDeliveredAndPollingGoesOn) {
    const std::string lost = stack->dev().queue_text(device_id, "/trade open long BTCUSDT 0.01");
    const std::string next = stack->dev().queue_text(device_id, "/runner ping");
    RewriteProxy::Reply cut;
    cut.cut_forwarded = true;
    backend->answer("/api/runner/next-command", cut);
    step();
    ASSERT_EQ(backend->answered(), 1);
    backend->clear();
    expect_queued_ping_runs(next);
    std::string state;
    for (const auto& command : stack->dev().commands(device_id)) {
        if (command["id"] == lost) {
            state = command["state"].get<std::string>();
        }
    }
    EXPECT_EQ(state, "delivered");
    EXPECT_TRUE(types_of(lost).empty());
    EXPECT_TRUE(testing::command_acks(stack->dev(), device_id, lost).empty());
    EXPECT_EQ(order_requests(), 0U);
    EXPECT_FALSE(capture->matching("_get_pending_command invalid JSON").empty());
}

// ---- acknowledgement and event replies ----

// Every acknowledgement (or every event) of one ping's pass answered with `body`; the backend
// then holds only the other half of the conversation, which the row names.
struct ProtocolReplyCase {
    const char* name;
    const char* path;
    std::string body;
    Strings recorded;  // for an event row the ping's acknowledgements, for an ack row its events
};

std::vector<ProtocolReplyCase> protocol_reply_cases() {
    const Strings all_events{"COMMAND_CONSUMED", "COMMAND_RECEIVED", "COMMAND_EXECUTED"};
    const Strings not_received{"consumed"};
    const Strings ran{"consumed", "consumed"};
    return {
        {"event_id_number", "/api/runner/event", R"({"ok":true,"event_id":5})", ran},
        {"event_id_true", "/api/runner/event", R"({"ok":true,"event_id":true})", ran},
        {"event_id_false", "/api/runner/event", R"({"ok":true,"event_id":false})", ran},
        {"event_id_empty_text", "/api/runner/event", R"({"ok":true,"event_id":""})", not_received},
        {"event_id_empty_array", "/api/runner/event", R"({"ok":true,"event_id":[]})", ran},
        {"event_id_object", "/api/runner/event", R"({"ok":true,"event_id":{"id":"x"}})", ran},
        {"event_id_nan_text", "/api/runner/event", R"({"ok":true,"event_id":"NaN"})", ran},
        {"event_body_array", "/api/runner/event", R"([{"event_id":"x"}])", not_received},
        {"event_body_not_json", "/api/runner/event", "<html>upstream</html>", not_received},
        {"event_body_deep", "/api/runner/event", R"({"event_id":"x","more":)" + nested(100000) + "}",
         not_received},
        {"ok_text_false", "/api/runner/ack", R"({"ok":"false"})", all_events},
        {"ok_zero", "/api/runner/ack", R"({"ok":0})", all_events},
        {"ok_null", "/api/runner/ack", R"({"ok":null})", all_events},
        {"ok_array", "/api/runner/ack", R"({"ok":[true]})", all_events},
        {"ack_body_deep", "/api/runner/ack", R"({"ok":true,"more":)" + nested(100000) + "}", all_events},
        {"ack_body_lone_surrogate", "/api/runner/ack", R"({"ok":true,"note":"\udfff"})", all_events},
    };
}

TEST_F(BadInputTest, AcknowledgementAndEventRepliesNeverStopThePoll) {
    for (const auto& c : protocol_reply_cases()) {
        SCOPED_TRACE(c.name);
        const std::string ping_id = stack->dev().queue_text(device_id, "/runner ping");
        backend->answer(c.path, {200, c.body}, 100);
        step();
        EXPECT_GT(backend->answered(), 0) << "no call was answered by the row";
        Strings recorded;
        if (std::string(c.path) == "/api/runner/event") {
            for (const auto& a : testing::command_acks(stack->dev(), device_id, ping_id)) {
                recorded.push_back(a["status"].get<std::string>());
            }
        } else {
            recorded = types_of(ping_id);
        }
        EXPECT_EQ(recorded, c.recorded);
        EXPECT_EQ(order_requests(), 0U);
        backend->clear();
        expect_queued_ping_runs(stack->dev().queue_text(device_id, "/runner ping"));
    }
}

// ---- store rows ----

// Every runner_tokens read of one pass answered with `body`: without a readable token the runner
// asks the backend nothing, and the ping queued meanwhile runs once the rows are sound again.
struct TokenRowCase {
    const char* name;
    std::string body;
};

std::vector<TokenRowCase> token_row_cases() {
    return {
        {"token_number", R"([{"token":12345,"device_id":"d","is_active":true}])"},
        {"token_array", R"([{"token":["abc"],"is_active":true}])"},
        {"token_null", R"([{"token":null}])"},
        {"token_line_break", R"([{"token":"abc\r\nX-Injected: 1"}])"},
        {"row_not_object", R"(["abc"])"},
        {"rows_an_object", R"({"token":"abc"})"},
        {"rows_deep", nested(100000)},
        {"rows_not_json", "<html>maintenance</html>"},
    };
}

TEST_F(BadInputTest, TokenRowsOfTheWrongShapeAskTheBackendNothing) {
    for (const auto& c : token_row_cases()) {
        SCOPED_TRACE(c.name);
        const std::string ping_id = stack->dev().queue_text(device_id, "/runner ping");
        const int asked_before = backend->forwarded("/api/runner/next-command");
        store->answer("/rest/v1/runner_tokens", {200, c.body}, 100);
        step();
        EXPECT_GT(store->answered(), 0) << "no token read was answered by the row";
        EXPECT_EQ(backend->forwarded("/api/runner/next-command"), asked_before);
        EXPECT_TRUE(types_of(ping_id).empty()) << "the ping ran without a token";
        store->clear();
        expect_queued_ping_runs(ping_id);
    }
}

// A chat row whose configuration is not a usable object: BOT_START_FAILED, no bot runs, no order.
struct ChatRowCase {
    const char* name;
    std::string body;
};

std::vector<ChatRowCase> chat_row_cases() {
    return {
        {"config_state_array", R"([{"id":"chat-bad","user_id":"u","config_state":[1,2,3]}])"},
        {"config_state_number", R"([{"id":"chat-bad","user_id":"u","config_state":7}])"},
        {"config_state_nan_text", R"([{"id":"chat-bad","user_id":"u","config_state":"NaN"}])"},
        {"config_state_deep", R"([{"id":"chat-bad","user_id":"u","config_state":)" + nested(100000) + "}]"},
        {"config_values_wrong_types",
         R"([{"id":"chat-bad","user_id":"u","config_state":{"symbol":["BTCUSDT"],"timeframe":{},"risk_pct":"NaN",)"
         R"("leverage":-5,"strategy":true}}])"},
        {"rows_an_object", R"({"id":"chat-bad","config_state":{}})"},
    };
}

TEST_F(BadInputTest, ChatRowsOfTheWrongShapeFailTheBotStart) {
    for (const auto& c : chat_row_cases()) {
        SCOPED_TRACE(c.name);
        const std::string id = stack->dev().queue(Json{
            {"device_id", device_id}, {"text", "/bot start"}, {"payload", Json{{"chat_id", "chat-bad"}}}});
        store->answer("/rest/v1/chats", {200, c.body}, 100);
        step();
        EXPECT_GT(store->answered(), 0) << "no chat read was answered by the row";
        const Strings types = types_of(id);
        EXPECT_NE(std::find(types.begin(), types.end(), "BOT_START_FAILED"), types.end()) << new_events(0);
        EXPECT_FALSE(probe(service)._bot.running);
        store->clear();
        for (int i = 0; i < 3; ++i) {
            step();
        }
        EXPECT_EQ(order_requests(), 0U);
    }
}

// ---- exchange answers ----

// One exchange path answered with `body` (every call of it) while a linear open runs: the open
// fails before any order is sent, unless the rows it reads are sound (market reads go by the
// rows, not by `retCode`).
struct ExchangeAnswerCase {
    const char* name;
    const char* path;
    std::string body;
    bool rows_sound = false;
};

std::string ticker_answer(const std::string& list) {
    return R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":)" + list + "}}";
}

std::vector<ExchangeAnswerCase> exchange_answer_cases() {
    const char* tickers = "/v5/market/tickers";
    return {
        // Market reads take sound rows whatever the code says.
        {"tickers_retcode_text_rejection", tickers,
         R"({"retCode":"10001","retMsg":"OK","result":{"list":[{"symbol":"BTCUSDT","lastPrice":"65000",)"
         R"("markPrice":"65000","bid1Price":"64999.5","ask1Price":"65000.5"}]}})",
         true},
        {"tickers_retcode_word", tickers,
         R"({"retCode":"zero","retMsg":"OK","result":{"list":[{"symbol":"BTCUSDT","lastPrice":"65000",)"
         R"("markPrice":"65000","bid1Price":"64999.5","ask1Price":"65000.5"}]}})",
         true},
        {"tickers_retcode_missing", tickers,
         R"({"retMsg":"OK","result":{"list":[{"symbol":"BTCUSDT","lastPrice":"65000",)"
         R"("markPrice":"65000","bid1Price":"64999.5","ask1Price":"65000.5"}]}})",
         true},
        {"tickers_list_object", tickers, ticker_answer(R"({"symbol":"BTCUSDT","lastPrice":"65000"})")},
        {"tickers_result_missing", tickers, R"({"retCode":0,"retMsg":"OK"})"},
        {"tickers_result_text", tickers, R"({"retCode":0,"retMsg":"OK","result":"list"})"},
        {"tickers_prices_missing", tickers, ticker_answer(R"([{"symbol":"BTCUSDT"}])")},
        {"tickers_prices_nan", tickers,
         ticker_answer(
             R"([{"symbol":"BTCUSDT","lastPrice":"NaN","markPrice":"NaN","bid1Price":"NaN","ask1Price":"NaN"}])")},
        {"tickers_prices_infinite", tickers,
         ticker_answer(
             R"([{"symbol":"BTCUSDT","lastPrice":"Infinity","markPrice":"1e999","bid1Price":"-Infinity",)"
             R"("ask1Price":"Infinity"}])")},
        {"tickers_prices_negative", tickers,
         ticker_answer(
             R"([{"symbol":"BTCUSDT","lastPrice":"-65000","markPrice":"-65000","bid1Price":"-65000",)"
             R"("ask1Price":"-65000"}])")},
        {"tickers_prices_numbers_not_texts", tickers,
         ticker_answer(R"([{"symbol":"BTCUSDT","lastPrice":[65000],"markPrice":{"v":1},"bid1Price":true,)"
                       R"("ask1Price":null}])")},
        {"tickers_deep", tickers, ticker_answer(nested(100000))},
        {"tickers_not_json", tickers, "<html>502 Bad Gateway</html>"},
    };
}

TEST_F(BadInputTest, ExchangeAnswersOfTheWrongShapeSendNoOrder) {
    for (const auto& c : exchange_answer_cases()) {
        SCOPED_TRACE(c.name);
        const std::string id = stack->dev().queue_text(device_id, "/trade open long BTCUSDT 0.01");
        const std::size_t requests_before = order_requests();
        exchange->answer(c.path, {200, c.body}, 100);
        step();
        EXPECT_GT(exchange->answered(), 0) << "the path was never asked";
        const auto acks = testing::command_acks(stack->dev(), device_id, id);
        ASSERT_FALSE(acks.empty());
        EXPECT_EQ(acks.back()["status"], c.rows_sound ? "consumed" : "failed") << new_events(0);
        const Strings types = types_of(id);
        EXPECT_EQ(std::find(types.begin(), types.end(), "COMMAND_EXECUTED") != types.end(), c.rows_sound);
        EXPECT_EQ(order_requests() - requests_before, c.rows_sound ? 1U : 0U) << "order requests sent";
        exchange->clear();
        expect_queued_ping_runs(stack->dev().queue_text(device_id, "/runner ping"));
    }
}

// A position read whose answer cannot be read is a failed read, never "no position": the
// status command fails instead of reporting the symbol flat.
struct PositionAnswerCase {
    const char* name;
    std::string body;
};

std::vector<PositionAnswerCase> position_answer_cases() {
    return {
        {"retcode_text_rejection", R"({"retCode":"10001","retMsg":"params error","result":{"list":[]}})"},
        {"retcode_missing", R"({"retMsg":"OK","result":{"category":"linear","list":[]}})"},
        {"retcode_array", R"({"retCode":[0],"retMsg":"OK","result":{"category":"linear","list":[]}})"},
        {"list_an_object",
         R"({"retCode":0,"retMsg":"OK","result":{"list":{"symbol":"BTCUSDT","size":"1"}}})"},
        {"list_missing", R"({"retCode":0,"retMsg":"OK","result":{"category":"linear"}})"},
        {"result_missing", R"({"retCode":0,"retMsg":"OK"})"},
        {"result_text", R"({"retCode":0,"retMsg":"OK","result":"[]"})"},
        {"answer_an_array", R"([{"retCode":0}])"},
        {"answer_deep", R"({"retCode":0,"result":{"list":)" + nested(100000) + "}}"},
    };
}

TEST_F(BadInputTest, PositionAnswersOfTheWrongShapeFailTheStatus) {
    for (const auto& c : position_answer_cases()) {
        SCOPED_TRACE(c.name);
        const std::string id = stack->dev().queue_text(device_id, "/trade status BTCUSDT");
        exchange->answer("/v5/position/list", {200, c.body}, 100);
        step();
        EXPECT_GT(exchange->answered(), 0) << "the position list was never asked";
        const auto acks = testing::command_acks(stack->dev(), device_id, id);
        ASSERT_FALSE(acks.empty());
        EXPECT_EQ(acks.back()["status"], "failed") << new_events(0);
        exchange->clear();
        expect_queued_ping_runs(stack->dev().queue_text(device_id, "/runner ping"));
    }
    EXPECT_EQ(order_requests(), 0U);
}

// After the exchange accepted the open, a position read that fails (rejected, or with no rows)
// never turns the open into a failure.
TEST_F(BadInputTest, APositionReadFailingAfterTheOrderKeepsTheOpenExecuted) {
    for (const auto& c : position_answer_cases()) {
        SCOPED_TRACE(c.name);
        const std::string id = stack->dev().queue_text(device_id, "/trade open long BTCUSDT 0.01");
        const std::size_t requests_before = order_requests();
        exchange->answer("/v5/position/list", {200, c.body}, 100);
        step_through_sleeps();
        exchange->clear();
        EXPECT_EQ(order_requests() - requests_before, 1U);
        const auto acks = testing::command_acks(stack->dev(), device_id, id);
        ASSERT_FALSE(acks.empty());
        EXPECT_EQ(acks.back()["status"], "consumed") << new_events(0);
        const Strings types = types_of(id);
        EXPECT_NE(std::find(types.begin(), types.end(), "COMMAND_EXECUTED"), types.end());
        EXPECT_EQ(std::find(types.begin(), types.end(), "COMMAND_FAILED"), types.end());
    }
}

// ---- .env lines ----

// A hostile line between two sound ones: the reader keeps both neighbours whole and takes the
// hostile line as the row says, and a second read of the same file gives the same settings.
struct EnvLineCase {
    const char* name;
    std::string line;
    std::string key;                   // the hostile line's key; empty when it sets none
    std::optional<std::string> value;  // what it reads as
};

std::vector<EnvLineCase> env_line_cases() {
    const std::string mib(MIB, 'v');
    return {
        {"no_equals_sign", "JUST_A_WORD", "JUST_A_WORD", std::nullopt},
        {"only_equals", "=value", "", std::nullopt},
        {"crlf_ending", "CRLF_KEY=crlf-value\r", "CRLF_KEY", "crlf-value"},
        {"lone_cr_inside", "CR_KEY=left\rright", "CR_KEY", "left\rright"},
        {"nul_in_value", std::string("NUL_KEY=ab\0cd", 13), "NUL_KEY", std::string("ab\0cd", 5)},
        {"nul_in_key", std::string("NUL\0KEY=v", 9), std::string("NUL\0KEY", 7), "v"},
        {"escape_in_value", "ESC_KEY=a\x1b[2Jb", "ESC_KEY", "a\x1b[2Jb"},
        {"one_mib_value", "BIG_KEY=" + mib, "BIG_KEY", mib},
        {"one_mib_no_equals", mib, "", std::nullopt},
        {"unclosed_quote", "QUOTE_KEY=\"never closed", "QUOTE_KEY", "\"never closed"},
        {"export_only", "export ", "", std::nullopt},
        {"bom_mid_file", "\xEF\xBB\xBFMID_BOM=1", "\xEF\xBB\xBFMID_BOM", "1"},
    };
}

class EnvLineTest : public ::testing::Test {
  protected:
    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
};

TEST_F(EnvLineTest, HostileLinesLoseNoNeighbour) {
    for (const auto& c : env_line_cases()) {
        SCOPED_TRACE(c.name);
        for (const char* bom : {"", "\xEF\xBB\xBF"}) {
            common::settings().clear();
            const auto path = dir.path() / ".env";
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bom << "FIRST_KEY=first\r\n"
                                                                    << c.line << "\nLAST_KEY=last\r\n";
            ASSERT_NO_THROW(common::load_dotenv(path));
            EXPECT_EQ(common::settings().get("FIRST_KEY"), std::optional<std::string>("first"));
            EXPECT_EQ(common::settings().get("LAST_KEY"), std::optional<std::string>("last"));
            if (!c.key.empty()) {
                EXPECT_EQ(common::settings().get(c.key), c.value);
            }
            EXPECT_EQ(common::settings().snapshot().size(), 2U + (c.value ? 1U : 0U));
        }
    }
}

// A file that is not UTF-8 sets nothing at all, rather than a part of it.
TEST_F(EnvLineTest, AFileThatIsNotUtf8SetsNothing) {
    common::settings().clear();
    const auto path = dir.path() / ".env";
    std::ofstream(path, std::ios::binary) << "FIRST_KEY=first\nBAD_KEY=\xff\xfe\nLAST_KEY=last\n";
    EXPECT_THROW(common::load_dotenv(path), std::filesystem::filesystem_error);
    EXPECT_TRUE(common::settings().snapshot().empty());
}

// ---- command texts at the local bridge ----

// A hostile POST to the bridge: its answer, then a sound command still queued, and every line
// of the queue file one whole JSON object with no raw control character.
struct BridgeBodyCase {
    const char* name;
    std::string body;
    int status;
};

std::vector<BridgeBodyCase> bridge_body_cases() {
    return {
        {"control_characters", R"({"action":"OPEN_LONG\r\nINJECTED\u0000\u001b[2J","symbol":"BTC\nUSDT"})",
         200},
        {"one_mib_action", R"({"action":")" + std::string(MIB, 'A') + R"("})", 413},
        {"invalid_utf8", "{\"action\":\"OPEN\xff\xfeLONG\"}", 500},
        {"lone_surrogate", R"({"action":"OPEN_LONG\ud800"})", 500},
        {"deep_action", R"({"action":)" + nested(20000) + "}", 500},
        {"qty_text_nan", R"({"action":"OPEN_LONG","symbol":"BTCUSDT","qty":"NaN"})", 500},
    };
}

class BridgeBadInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        common::settings().set("BRIDGE_ALLOWED_ORIGIN", ORIGIN);
        bridge::BridgeOptions options;
        options.app_data_base = dir.path();
        options.console = [](const std::string&) {};
        bridge = std::make_unique<bridge::BridgeServer>(options);
        port = bridge->start(0);
    }
    void TearDown() override { bridge->stop(); }

    httplib::Result post(const std::string& body) {
        httplib::Client client("127.0.0.1", port);
        return client.Post("/command", httplib::Headers{{"Origin", ORIGIN}}, body, "application/json");
    }

    static constexpr const char* ORIGIN = "http://127.0.0.1:5173";
    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
    testing::ScopedCapture capture;
    std::unique_ptr<bridge::BridgeServer> bridge;
    int port = 0;
};

TEST_F(BridgeBadInputTest, HostileBodiesAreAnsweredAndTheQueueStaysWhole) {
    for (const auto& c : bridge_body_cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t log_before = capture->lines().size();
        const auto answer = post(c.body);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->status, c.status) << answer->body;
        const auto sound = post(R"({"action":"CLOSE","symbol":"BTCUSDT"})");
        ASSERT_TRUE(sound);
        EXPECT_EQ(sound->status, 200);
        const auto lines = capture->lines();
        for (std::size_t i = log_before; i < lines.size(); ++i) {
            EXPECT_FALSE(has_raw_control(lines[i].message)) << lines[i].message.substr(0, 200);
            EXPECT_LT(lines[i].message.size(), 64U * 1024U);
        }
    }
    std::ifstream queue(bridge::commands_file(dir.path()), std::ios::binary);
    std::string line;
    int closes = 0;
    while (std::getline(queue, line)) {
        EXPECT_FALSE(has_raw_control(line)) << line.substr(0, 200);
        const Json command = Json::parse(line, nullptr, false);
        ASSERT_TRUE(command.is_object()) << line.substr(0, 200);
        closes += command["action"] == "CLOSE" ? 1 : 0;
    }
    EXPECT_EQ(closes, static_cast<int>(bridge_body_cases().size()));
}

}  // namespace
}  // namespace zerva::runner
