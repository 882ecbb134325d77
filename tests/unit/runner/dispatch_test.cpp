// process_command against the sandbox backend and store over loopback: events and
// acknowledgements are read back from the backend's developer API.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "runner/runner_service.h"
#include "support/backend_fault_proxy.h"
#include "support/capture_sink.h"
#include "support/command_records.h"
#include "support/fake_clock.h"
#include "support/proxied_backend_test.h"
#include "support/runner_probe.h"
#include "support/sandbox_stack.h"

namespace zerva::runner {
namespace {

using testing::BackendFaultProxy;
using testing::SandboxStack;

// The fixture points a fresh RunnerService at a fault proxy standing in front of the sandbox
// backend, so a test can both watch and replace what the service sends. A test sets any proxy rule
// or log capture first, then calls run(), which takes one command from queue to result and returns
// its id. The other helpers use that id to read back what the backend stored. The parameterised
// fixtures below derive from this class and add only their case type.
class DispatchTest : public testing::ProxiedBackendTest {
  protected:
    void SetUp() override {
        start_backend();
        auto& s = common::settings();
        s.set("BYBIT_API_KEY", "");  // trade handlers refuse without keys: no trading here
        s.set("BYBIT_API_SECRET", "");
        // These two are erased, not blanked, so that no value from the settings stands beside the
        // device id written into the service below.
        s.erase("RUNNER_PAIRING_CODE");
        s.erase("DEVICE_ID");

        // The counter is static, so each SetUp in the process gets a new id: the first test uses
        // dev-dispatch-1, the next dev-dispatch-2. Reads by device id therefore can't pick up
        // another test's events.
        static std::atomic<int> counter{0};
        device_id = "dev-dispatch-" + std::to_string(++counter);
        service = std::make_unique<RunnerService>(RunnerServiceOptions{
            std::make_shared<testing::FakeClock>(), dir / "appdata", dir / "home", dir / "prog"});
        {
            // The service's fields are written under its own mutex, and the inner scope releases
            // it before the backend is called.
            std::lock_guard lock(probe(service)._fields_mutex);
            probe(service)._device_id = device_id;
            // Using the proxy's address is what lets set_rule() answer for the backend and paths()
            // list the requests the service made.
            probe(service)._backend_url = proxy->base_url();
        }
        // Pairing goes through the developer API and not through the service.
        // CommandWithoutIdSendsNothing relies on this: it expects the proxy to have seen no
        // request after SetUp.
        stack->dev().register_and_pair(device_id);
    }
    void TearDown() override { stop_backend(); }

    // Queues the command at the backend, fetches it the way the poll loop does and processes it.
    std::pair<bool, std::string> run(Json body) {
        // The body is taken by value, so the device id is added to a copy and the cases needn't
        // carry one.
        body["device_id"] = device_id;
        const std::string id = stack->dev().queue(body);
        const auto command = probe(service)._get_pending_command();
        // ASSERT_TRUE can't be used in a function that returns a value, so the check is non-fatal
        // and the branch below leaves before the empty optional is read.
        EXPECT_TRUE(command.has_value());
        if (!command) {
            return {false, id};
        }
        // Confirms that the command fetched is the one just queued; otherwise the id returned here
        // would lead later reads to the wrong events.
        EXPECT_EQ(command->value("id", ""), id);
        return {service->process_command(*command), id};
    }
    std::vector<Json> events_of(const std::string& command_id) {
        return testing::command_events(stack->dev(), device_id, command_id);
    }
    std::vector<std::string> event_types(const std::string& command_id) {
        return testing::command_event_types(stack->dev(), device_id, command_id);
    }
    std::vector<Json> acks_of(const std::string& command_id) {
        return testing::command_acks(stack->dev(), device_id, command_id);
    }
    // A missing event fails the test here, where its name is known.
    Json event_payload(const std::string& command_id, const std::string& type) {
        const auto e = testing::find_command_event(stack->dev(), device_id, command_id, type);
        if (!e) {
            ADD_FAILURE() << "no " << type << " event for " << command_id;
            // The failure above doesn't end the test. The caller gets JSON null, whose dump is
            // "null", so its comparison with an expected object fails as well.
            return nullptr;
        }
        return (*e)["payload"];
    }
};

struct FlowCase {
    const char* name;
    const char* body;  // the /dev/commands body without device_id
    bool ok;
    std::vector<std::string> events;
    const char* ack_status;
    const char* ack_error;  // nullptr: none
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << c.name;
}

class DispatchFlowTest : public DispatchTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(DispatchFlowTest, WritesItsEventsThenOneFinalAcknowledgement) {
    const FlowCase& c = GetParam();
    const auto [ok, id] = run(Json::parse(c.body));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(event_types(id), c.events);
    const auto acks = acks_of(id);
    // Fatal, because acks[0] is read next; it also rejects a second acknowledgement for the same
    // command.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["status"], c.ack_status);
    // A row without an error expects JSON null, which differs from an empty string. The
    // conditional also avoids building a Json from a null char pointer.
    EXPECT_EQ(acks[0]["error_message"], c.ack_error ? Json(c.ack_error) : Json());
}

const std::vector<std::string> kReceivedExecuted = {"COMMAND_RECEIVED", "COMMAND_EXECUTED"};
const std::vector<std::string> kReceivedFailed = {"COMMAND_RECEIVED", "COMMAND_FAILED"};
// An unknown action ends with this list: no COMMAND_FAILED event is written, and the refusal shows
// only in the failed acknowledgement. A text that can't be parsed does get COMMAND_FAILED.
const std::vector<std::string> kReceivedOnly = {"COMMAND_RECEIVED"};

// Action names are upper-cased but not trimmed. "Ping" becomes PING and succeeds, while " test "
// becomes " TEST " and is unknown, which is why its error has two blanks after the colon; the
// three-blank action gives four. A text inside the payload is trimmed, so "  /runner_ping " is
// accepted. Each row's name becomes part of the test name and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Commands, DispatchFlowTest,
    ::testing::Values(FlowCase{"runner_ping", R"({"text":"/runner ping"})", true, kReceivedExecuted,
                               "consumed", nullptr},
                      FlowCase{"open_without_qty", R"({"text":"/trade open long BTCUSDT"})", false,
                               kReceivedFailed, "failed", "Comando non riconosciuto"},
                      FlowCase{"open_with_word_qty", R"({"text":"/trade open long BTCUSDT abc"})", false,
                               kReceivedFailed, "failed", "Comando non riconosciuto"},
                      FlowCase{"no_slash", R"({"text":"trade status"})", false, kReceivedFailed, "failed",
                               "Comando non riconosciuto"},
                      FlowCase{"payload_test", R"({"payload":{"action":"test"}})", true, kReceivedExecuted,
                               "consumed", nullptr},
                      FlowCase{"payload_ping", R"({"payload":{"action":"Ping"}})", true, kReceivedExecuted,
                               "consumed", nullptr},
                      // Actions are compared whole: blanks around a name make it another action,
                      // and a text of blanks is an (unknown) action, not an unrecognised command.
                      FlowCase{"payload_action_with_blanks", R"({"payload":{"action":" test "}})", false,
                               kReceivedOnly, "failed", "Action sconosciuta:  TEST "},
                      FlowCase{"payload_action_of_blanks", R"({"payload":{"action":"   "}})", false,
                               kReceivedOnly, "failed", "Action sconosciuta:    "},
                      FlowCase{"payload_text", R"({"payload":{"text":"  /runner_ping "}})", true,
                               kReceivedExecuted, "consumed", nullptr},
                      FlowCase{"payload_unknown_action", R"({"payload":{"action":"trade"}})", false,
                               kReceivedOnly, "failed", "Action sconosciuta: TRADE"},
                      // A bot start without a chat is refused by its own event and still consumed.
                      FlowCase{"bot_start_without_chat",
                               R"({"text":"/bot start"})",
                               true,
                               {"COMMAND_RECEIVED", "BOT_START_FAILED"},
                               "consumed",
                               nullptr}),
    [](const ::testing::TestParamInfo<FlowCase>& p) { return std::string(p.param.name); });

// The surrounding blanks are gone from all three text fields, the symbol is upper-cased, and the
// leverage arrives as the number 10, not as a string.
TEST_F(DispatchTest, ReceivedEventCarriesTheRecordKeysInOrder) {
    const auto [ok, id] = run(Json{{"text", " /trade set_leverage btcusdt 10 "}});
    (void)ok;
    const Json expected = {{"command_id", id},
                           {"device_id", device_id},
                           {"text", "/trade set_leverage btcusdt 10"},
                           {"effective_text", "/trade set_leverage btcusdt 10"},
                           {"action", "SET_LEVERAGE"},
                           {"symbol", "BTCUSDT"},
                           {"leverage", 10},
                           {"raw_text", "/trade set_leverage btcusdt 10"}};
    // Comparing the dumped text makes key order part of the check, so reordering the keys of the
    // event breaks this test.
    EXPECT_EQ(event_payload(id, "COMMAND_RECEIVED").dump(), expected.dump());
}

TEST_F(DispatchTest, PayloadFallbackTakesFirstNonEmptySymbolAndQuantity) {
    // The empty symbol is skipped and pair comes before market, giving ETHUSDT. For the quantity,
    // 0 and false both count as empty, so size supplies 0.01.
    const Json payload = {{"action", "open_long"}, {"symbol", ""}, {"pair", "ETHUSDT"},
                          {"market", "XRPUSDT"},   {"qty", 0},     {"quantity", false},
                          {"size", 0.01}};
    const auto [ok, id] = run(Json{{"text", ""}, {"payload", payload}});
    EXPECT_FALSE(ok);  // no exchange keys in this fixture
    // With no text to quote, raw_text is built from the action, while text and effective_text stay
    // as empty strings.
    const Json expected = {{"command_id", id},     {"device_id", device_id},        {"text", ""},
                           {"effective_text", ""}, {"action", "OPEN_LONG"},         {"symbol", "ETHUSDT"},
                           {"qty", 0.01},          {"raw_text", "action=OPEN_LONG"}};
    // The event exists although the command failed, because it is written before the handler runs
    // and refuses.
    EXPECT_EQ(event_payload(id, "COMMAND_RECEIVED").dump(), expected.dump());
    ASSERT_EQ(acks_of(id).size(), 1u);
    EXPECT_EQ(acks_of(id)[0]["status"], "failed");
}

TEST_F(DispatchTest, UnrecognisedCommandReportsTextsAndPayload) {
    testing::ScopedCapture capture;
    // This payload has neither an action nor a text, so it can't rescue the open command, which
    // lacks a quantity.
    const Json payload = {{"note", "x"}};
    const auto [ok, id] = run(Json{{"text", "  /trade open long BTCUSDT  "}, {"payload", payload}});
    EXPECT_FALSE(ok);
    // An unrecognised command has no parsed record, so this event carries the texts, the raw
    // payload and the error instead, without command_id or device_id. The COMMAND_FAILED event
    // below leaves the payload out.
    const Json received = {{"text", "/trade open long BTCUSDT"},
                           {"effective_text", "/trade open long BTCUSDT"},
                           {"payload", payload},
                           {"error", "Comando non riconosciuto"}};
    EXPECT_EQ(event_payload(id, "COMMAND_RECEIVED").dump(), received.dump());
    const Json failed = {{"reason", "Comando non riconosciuto"},
                         {"text", "/trade open long BTCUSDT"},
                         {"effective_text", "/trade open long BTCUSDT"}};
    EXPECT_EQ(event_payload(id, "COMMAND_FAILED").dump(), failed.dump());
    EXPECT_TRUE(
        capture->contains("[RUNNER] Comando non riconosciuto: text='/trade open long BTCUSDT' "
                          "effective_text='/trade open long BTCUSDT' payload={\"note\":\"x\"}"));
    // The START line names an action, and here parsing yielded none.
    EXPECT_FALSE(capture->contains("[RUNNER] START"));
}

TEST_F(DispatchTest, LogsStartHandlerAndEndInOrder) {
    testing::ScopedCapture capture;
    const auto [ok, id] = run(Json{{"text", "/runner ping"}});
    ASSERT_TRUE(ok);
    // These are prefixes. The two lines with an event id stop at "event_id=" because the backend
    // assigns that id during the run.
    const std::vector<std::string> expected = {
        "[RUNNER] START cmd_id=" + id + " ACTION=RUNNER_PING",
        "[RUNNER] COMMAND_RECEIVED written: event_id=",
        "[RUNNER] Processing RUNNER_PING: cmd_id=" + id,
        "[RUNNER] COMMAND_EXECUTED event written: event_id=",
        "[RUNNER] Command marked as consumed: cmd_id=" + id,
        "[RUNNER] END cmd_id=" + id + " success=True",
    };
    std::size_t next = 0;
    for (const auto& line : capture->lines()) {
        // rfind with position 0 tests for a prefix. Other log lines may come in between, but next
        // advances only on the line awaited, so a missing or early line leaves it short. The size
        // check comes first to keep expected[next] in range after the last match.
        if (next < expected.size() && line.message.rfind(expected[next], 0) == 0) {
            ++next;
        }
    }
    // On failure, next is the index of the first line that wasn't found in its place, and the
    // message shows it.
    EXPECT_EQ(next, expected.size()) << "missing or out of order: "
                                     << (next < expected.size() ? expected[next] : "");
    // The event id logged is the one the backend gave the COMMAND_RECEIVED event.
    const std::string received_id = events_of(id).at(0)["event_id"].get<std::string>();
    EXPECT_TRUE(capture->contains("COMMAND_RECEIVED written: event_id=" + received_id + " cmd_id=" + id));
}

TEST_F(DispatchTest, CommandWithoutIdSendsNothing) {
    testing::ScopedCapture capture;
    // process_command is called directly, since run() would give the command an id from the
    // backend. This text parses; the next call pairs an empty id with one that doesn't, so both
    // paths are covered.
    EXPECT_FALSE(service->process_command(Json{{"text", "/runner ping"}}));
    EXPECT_FALSE(service->process_command(Json{{"id", ""}, {"text", "/nonsense"}}));
    EXPECT_TRUE(proxy->paths().empty());
    EXPECT_TRUE(capture->contains("[RUNNER] START cmd_id=None ACTION=RUNNER_PING"));
    EXPECT_TRUE(capture->contains("[RUNNER] Comando senza id, ignorato"));
    EXPECT_TRUE(stack->dev().events(device_id).empty());
}

TEST_F(DispatchTest, RefusedReceivedEventStopsBeforeTheHandler) {
    // A returned Canned is the proxy's own answer, and nullopt lets the request through. Matching
    // on the event type in the body blocks this one event, while fetching the command still works.
    proxy->set_rule(
        [](const std::string& path, const std::string& body) -> std::optional<BackendFaultProxy::Canned> {
            if (path == "/api/runner/event" && body.find("COMMAND_RECEIVED") != std::string::npos) {
                return BackendFaultProxy::Canned{};
            }
            return std::nullopt;
        });
    testing::ScopedCapture capture;
    const auto [ok, id] = run(Json{{"text", "/runner ping"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(events_of(id).empty());
    // The abort sends no acknowledgement either, not even a failed one.
    EXPECT_TRUE(acks_of(id).empty());
    EXPECT_TRUE(
        capture->contains("[RUNNER] FAILED to write COMMAND_RECEIVED for cmd_id=" + id + " - ABORTING"));
    EXPECT_FALSE(capture->contains("Processing RUNNER_PING"));
}

class ClosingEventRefusedTest : public DispatchTest, public ::testing::WithParamInterface<const char*> {};

// The work itself succeeds and COMMAND_RECEIVED is stored, but success counts only once
// COMMAND_EXECUTED is written. When that write is refused, the command is acknowledged as failed.
TEST_P(ClosingEventRefusedTest, TurnsSuccessIntoFailure) {
    proxy->set_rule(
        [](const std::string& path, const std::string& body) -> std::optional<BackendFaultProxy::Canned> {
            if (path == "/api/runner/event" && body.find("COMMAND_EXECUTED") != std::string::npos) {
                return BackendFaultProxy::Canned{};
            }
            return std::nullopt;
        });
    const auto [ok, id] = run(Json::parse(GetParam()));
    EXPECT_FALSE(ok);
    // No COMMAND_FAILED event takes the place of the refused one; the acknowledgement alone
    // carries the reason.
    EXPECT_EQ(event_types(id), kReceivedOnly);
    const auto acks = acks_of(id);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["status"], "failed");
    EXPECT_EQ(acks[0]["error_message"], "Failed to write COMMAND_EXECUTED event");
}

// The two bodies take different routes: RUNNER_PING has a handler, while TEST is a simple success
// without one.
INSTANTIATE_TEST_SUITE_P(PingAndTest, ClosingEventRefusedTest,
                         ::testing::Values(R"({"text":"/runner ping"})", R"({"payload":{"action":"TEST"}})"));

struct HandlerInputCase {
    const char* name;
    const char* body;     // the /dev/commands body without device_id
    const char* handler;  // the handler's own start line
    const char* given;    // what that line shows the handler was given, as JSON
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const HandlerInputCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlerInputTest : public DispatchTest, public ::testing::WithParamInterface<HandlerInputCase> {};

// TRADE_OPEN* and TRADE_CLOSE hand over the command's payload untouched; every other action
// hands over the parsed record.
TEST_P(HandlerInputTest, HandlerGetsTheRecordOrThePayloadItself) {
    const HandlerInputCase& c = GetParam();
    testing::ScopedCapture capture;
    const auto [ok, id] = run(Json::parse(c.body));
    EXPECT_FALSE(ok);  // no exchange keys in this fixture
    // Parsing and dumping the expected JSON removes the line breaks and blanks of the table's raw
    // strings but keeps the comparison textual, so values must match exactly.
    const std::string line = "[RUNNER] " + std::string(c.handler) + " START command_id=" + id +
                             " parsed=" + Json::parse(c.given).dump();
    EXPECT_TRUE(capture->contains(line)) << line;
    EXPECT_EQ(event_types(id).front(), "COMMAND_RECEIVED");
}

// The payload rows keep everything as sent: "ethusdt" in lower case, the quantity "half" and the
// extra key x. The record rows are normalised: market becomes symbol, x is dropped, and a close
// without a quantity gets "all". Only the record parsed from text has a kind.
INSTANTIATE_TEST_SUITE_P(
    Actions, HandlerInputTest,
    ::testing::Values(
        HandlerInputCase{"trade_close_payload",
                         R"({"payload":{"action":"trade_close","symbol":"ethusdt","qty":"half","x":1}})",
                         "_process_close_command",
                         R"({"action":"trade_close","symbol":"ethusdt","qty":"half","x":1})"},
        HandlerInputCase{"trade_open_long_payload",
                         R"({"payload":{"action":"Trade_Open_Long","pair":"BTCUSDT","size":0.5,"tp_pct":2}})",
                         "_process_trade_command",
                         R"({"action":"Trade_Open_Long","pair":"BTCUSDT","size":0.5,"tp_pct":2})"},
        HandlerInputCase{"close_text_record", R"({"text":"/trade close_short ethusdt"})",
                         "_process_close_command",
                         R"({"kind":"trade","action":"CLOSE_SHORT","raw_text":"/trade close_short ethusdt",
                             "symbol":"ETHUSDT","qty":"all"})"},
        HandlerInputCase{
            "open_payload_record",
            R"({"text":"","payload":{"action":"open_short","market":"SOLUSDT","qty":2,"x":1}})",
            "_process_trade_command",
            R"({"action":"OPEN_SHORT","raw_text":"action=OPEN_SHORT","symbol":"SOLUSDT","qty":2})"}),
    [](const ::testing::TestParamInfo<HandlerInputCase>& p) { return std::string(p.param.name); });

TEST(DispatchRoute, EveryActionReachesItsOwner) {
    using Kind = RunnerServiceProbe::CommandRoute::Kind;
    struct RouteCase {
        const char* action;
        Kind kind;
        RunnerServiceProbe::CommandHandler handler;
        bool gets_payload;
    };
    const RouteCase cases[] = {
        {"RUNNER_PING", Kind::runner_ping, nullptr, false},
        {"TRADE_STATUS", Kind::handler, RunnerServiceProbe::Handlers::_process_trade_status, false},
        {"OPEN_LONG", Kind::handler, RunnerServiceProbe::Handlers::_process_trade_command, false},
        {"OPEN_SHORT", Kind::handler, RunnerServiceProbe::Handlers::_process_trade_command, false},
        {"CLOSE", Kind::handler, RunnerServiceProbe::Handlers::_process_close_command, false},
        {"CLOSE_LONG", Kind::handler, RunnerServiceProbe::Handlers::_process_close_command, false},
        {"CLOSE_SHORT", Kind::handler, RunnerServiceProbe::Handlers::_process_close_command, false},
        {"SET_LEVERAGE", Kind::handler, RunnerServiceProbe::Handlers::_process_set_leverage, false},
        {"SET_MARGIN", Kind::handler, RunnerServiceProbe::Handlers::_process_set_margin, false},
        {"CANCEL_ALL", Kind::handler, RunnerServiceProbe::Handlers::_process_cancel_all, false},
        {"TRADE_OPEN", Kind::handler, RunnerServiceProbe::Handlers::_process_trade_command, true},
        {"TRADE_OPEN_LONG", Kind::handler, RunnerServiceProbe::Handlers::_process_trade_command, true},
        {"TRADE_OPEN_SHORT", Kind::handler, RunnerServiceProbe::Handlers::_process_trade_command, true},
        {"TRADE_CLOSE", Kind::handler, RunnerServiceProbe::Handlers::_process_close_command, true},
        {"TEST", Kind::simple_success, nullptr, false},
        {"PING", Kind::simple_success, nullptr, false},
        {"TRADE", Kind::unknown, nullptr, false},
        {"trade_close", Kind::unknown, nullptr, false},  // names compare whole and exactly
        {"CLOSE_ALL", Kind::unknown, nullptr, false},
        {"BOT_START", Kind::bot, nullptr, false},
        {"BOT_STOP", Kind::bot, nullptr, false},
        {"BOT_STATUS", Kind::bot, nullptr, false},
        {"BOT_RESTART", Kind::unknown, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const auto route = RunnerServiceProbe::_route_for_action(c.action);
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_TRUE(route.handler == c.handler);
        EXPECT_EQ(route.gets_payload, c.gets_payload);
    }
}

}  // namespace
}  // namespace zerva::runner
