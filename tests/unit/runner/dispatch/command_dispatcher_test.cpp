// The command dispatcher on its own: built over a context of the test's making (a folder for its
// memory, handlers and backend calls that record what they are asked), with no service around it.

#include "runner/dispatch/command_dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

using Journal = std::vector<std::string>;

class CommandDispatcherTest : public ::testing::Test {
  protected:
    // A dispatcher as the service builds one; every call it makes is journalled here in order.
    std::unique_ptr<CommandDispatcher> make_dispatcher() {
        const auto handler = [this](const char* name) {
            return [this, name](const std::string& command_id, const Json& record) {
                journal.push_back(std::string(name) + " " + command_id);
                given.push_back(record);
                if (during_handler) {
                    during_handler();
                }
                return outcome_of(name);
            };
        };
        return std::make_unique<CommandDispatcher>(CommandDispatcherContext{
            .write_event =
                [this](const std::string& type, const std::optional<std::string>& command_id,
                       const std::optional<Json>& payload) {
                    journal.push_back("event " + type + " " + command_id.value_or("-"));
                    payloads.push_back(payload.value_or(Json()));
                    return refused_events.count(type) ? Json() : Json("ev-" + std::to_string(journal.size()));
                },
            // The backend sees a posted event where a written one would be.
            .post_event =
                [this](const std::string& type, const std::optional<std::string>& command_id,
                       const std::optional<Json>& payload) {
                    journal.push_back("event " + type + " " + command_id.value_or("-"));
                    payloads.push_back(payload.value_or(Json()));
                },
            .mark_consumed =
                [this](const std::string& command_id) {
                    journal.push_back("consumed " + command_id);
                    return true;
                },
            .mark_failed =
                [this](const std::string& command_id, const std::optional<std::string>& message) {
                    journal.push_back("failed " + command_id + " " + message.value_or("-"));
                    return true;
                },
            .config_dir = [this] { return dir.path(); },
            .device_id = [] { return std::string("dev-1"); },
            .handlers =
                CommandHandlers{
                    .trade_command = handler("trade_command"),
                    .close_command = handler("close_command"),
                    .trade_status = handler("trade_status"),
                    .set_leverage = handler("set_leverage"),
                    .set_margin = handler("set_margin"),
                    .cancel_all = handler("cancel_all"),
                    .bot_command =
                        [this](const std::string& command_id, const Json& record, const Json& command) {
                            journal.push_back("bot_command " + command_id);
                            given.push_back(Json{{"record", record}, {"command", command}});
                            return outcome_of("bot_command");
                        },
                },
        });
    }

    CommandOutcome outcome_of(const std::string& handler) {
        if (handler == throwing) {
            throw std::runtime_error("boom");
        }
        return handler == failing ? CommandOutcome::failure("refused by " + handler)
                                  : CommandOutcome::success();
    }

    testing::TempDir dir;
    Journal journal;
    std::vector<Json> given;     // what each handler was given, in call order
    std::vector<Json> payloads;  // each event's payload, in call order
    std::set<std::string> refused_events;
    std::string failing;   // the handler that answers with a failure
    std::string throwing;  // the handler that throws
    std::function<void()> during_handler;
};

struct RouteCase {
    const char* name;
    const char* command;  // the fetched command, id "c1"
    const char* handler;  // the handler the action reaches
    const char* given;    // what that handler is given, as JSON
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandDispatcherRouteTest : public CommandDispatcherTest,
                                   public ::testing::WithParamInterface<RouteCase> {};

// The record for a text or a payload action; the payload itself, decimal commas in the point
// form, for TRADE_OPEN* and TRADE_CLOSE; the record and the whole command for the bot.
TEST_P(CommandDispatcherRouteTest, ReachesTheHandlerThatOwnsTheAction) {
    const RouteCase& c = GetParam();
    ASSERT_TRUE(make_dispatcher()->process_command(Json::parse(c.command)));
    const Journal expected = {"event COMMAND_RECEIVED c1", std::string(c.handler) + " c1", "consumed c1"};
    EXPECT_EQ(journal, expected);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0], Json::parse(c.given));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, CommandDispatcherRouteTest,
    ::testing::Values(
        RouteCase{"open_text", R"({"id":"c1","text":"/trade open long BTCUSDT 0,5"})", "trade_command",
                  R"({"kind":"trade","action":"OPEN_LONG","raw_text":"/trade open long BTCUSDT 0,5",
                      "symbol":"BTCUSDT","qty":0.5})"},
        RouteCase{"trade_open_payload", R"({"id":"c1","payload":{"action":"trade_open","qty":"0,5","x":1}})",
                  "trade_command", R"({"action":"trade_open","qty":"0.5","x":1})"},
        RouteCase{"close_payload_record", R"({"id":"c1","payload":{"action":"close_long","pair":"ETHUSDT"}})",
                  "close_command",
                  R"({"action":"CLOSE_LONG","raw_text":"action=CLOSE_LONG","symbol":"ETHUSDT"})"},
        RouteCase{"trade_close_payload",
                  R"({"id":"c1","payload":{"action":"TRADE_CLOSE","symbol":"ethusdt"}})", "close_command",
                  R"({"action":"TRADE_CLOSE","symbol":"ethusdt"})"},
        RouteCase{"status", R"({"id":"c1","payload":{"action":"trade_status"}})", "trade_status",
                  R"({"action":"TRADE_STATUS","raw_text":"action=TRADE_STATUS"})"},
        RouteCase{"leverage", R"({"id":"c1","payload":{"action":"set_leverage"}})", "set_leverage",
                  R"({"action":"SET_LEVERAGE","raw_text":"action=SET_LEVERAGE"})"},
        RouteCase{"margin", R"({"id":"c1","payload":{"action":"set_margin"}})", "set_margin",
                  R"({"action":"SET_MARGIN","raw_text":"action=SET_MARGIN"})"},
        RouteCase{"cancel", R"({"id":"c1","payload":{"action":"cancel_all"}})", "cancel_all",
                  R"({"action":"CANCEL_ALL","raw_text":"action=CANCEL_ALL"})"},
        RouteCase{"bot", R"({"id":"c1","text":"/bot stop","payload":{"k":1}})", "bot_command",
                  R"({"record":{"kind":"bot","action":"BOT_STOP","raw_text":"/bot stop"},
                      "command":{"id":"c1","text":"/bot stop","payload":{"k":1}}})"}),
    [](const ::testing::TestParamInfo<RouteCase>& p) { return std::string(p.param.name); });

struct OrderCase {
    const char* name;
    const char* command;  // the fetched command, id "c1"
    const char* failing;  // the handler that fails, "" for none
    const char* refused;  // the event the backend does not write, "" for none
    bool ok;
    Journal journal;
};
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandDispatcherOrderTest : public CommandDispatcherTest,
                                   public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CommandDispatcherOrderTest, WritesItsEventsThenOneFinalAcknowledgement) {
    const OrderCase& c = GetParam();
    failing = c.failing;
    if (*c.refused) {
        refused_events.insert(c.refused);
    }
    EXPECT_EQ(make_dispatcher()->process_command(Json::parse(c.command)), c.ok);
    EXPECT_EQ(journal, c.journal);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandDispatcherOrderTest,
    ::testing::Values(
        OrderCase{"ping_answered_here",
                  R"({"id":"c1","text":"/runner ping"})",
                  "",
                  "",
                  true,
                  {"event COMMAND_RECEIVED c1", "event COMMAND_EXECUTED c1", "consumed c1"}},
        OrderCase{"test_confirmed_after_success",
                  R"({"id":"c1","payload":{"action":"test"}})",
                  "",
                  "",
                  true,
                  {"event COMMAND_RECEIVED c1", "event COMMAND_EXECUTED c1", "consumed c1"}},
        OrderCase{"executed_not_written_fails_the_ping",
                  R"({"id":"c1","payload":{"action":"PING"}})",
                  "",
                  "COMMAND_EXECUTED",
                  false,
                  {"event COMMAND_RECEIVED c1", "event COMMAND_EXECUTED c1",
                   "failed c1 Failed to write COMMAND_EXECUTED event"}},
        OrderCase{"received_not_written_stops_before_the_handler",
                  R"({"id":"c1","text":"/trade status"})",
                  "",
                  "COMMAND_RECEIVED",
                  false,
                  {"event COMMAND_RECEIVED c1"}},
        OrderCase{"handler_failure_acknowledged_as_failed",
                  R"({"id":"c1","text":"/trade status"})",
                  "trade_status",
                  "",
                  false,
                  {"event COMMAND_RECEIVED c1", "trade_status c1", "failed c1 refused by trade_status"}},
        OrderCase{"unknown_action_runs_nothing",
                  R"({"id":"c1","payload":{"action":"close_all"}})",
                  "",
                  "",
                  false,
                  {"event COMMAND_RECEIVED c1", "failed c1 Action sconosciuta: CLOSE_ALL"}},
        OrderCase{
            "unrecognised_text",
            R"({"id":"c1","text":"/trade open long BTCUSDT"})",
            "",
            "",
            false,
            {"event COMMAND_RECEIVED c1", "event COMMAND_FAILED c1", "failed c1 Comando non riconosciuto"}},
        OrderCase{"without_id_nothing_sent", R"({"text":"/runner ping"})", "", "", false, {}},
        OrderCase{"unrecognised_without_id_nothing_sent", R"({"id":"","text":"/x"})", "", "", false, {}}),
    [](const ::testing::TestParamInfo<OrderCase>& p) { return std::string(p.param.name); });

TEST_F(CommandDispatcherTest, UnrecognisedCommandNamesItsTextsAndPayload) {
    EXPECT_FALSE(make_dispatcher()->process_command(
        Json{{"id", "c1"}, {"text", "  hello  "}, {"payload", {{"note", "x"}}}}));
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(
        payloads[0].dump(),
        R"({"text":"hello","effective_text":"hello","payload":{"note":"x"},"error":"Comando non riconosciuto"})");
    EXPECT_EQ(payloads[1].dump(),
              R"({"reason":"Comando non riconosciuto","text":"hello","effective_text":"hello"})");
}

// An error escaping a handler is the command's failure, with what it said.
TEST_F(CommandDispatcherTest, HandlerThatThrowsFailsTheCommand) {
    throwing = "set_margin";
    EXPECT_FALSE(
        make_dispatcher()->process_command(Json{{"id", "c1"}, {"payload", {{"action", "SET_MARGIN"}}}}));
    const Journal expected = {"event COMMAND_RECEIVED c1", "set_margin c1",
                              "failed c1 Exception during command execution: boom"};
    EXPECT_EQ(journal, expected);
}

// A command delivered again is answered with the outcome it had, by any dispatcher over the same
// folder (the runner restarted), and its handler does not run twice.
TEST_F(CommandDispatcherTest, RedeliveryIsAnsweredFromMemoryWithoutRunningTheHandler) {
    failing = "cancel_all";
    {
        const auto dispatcher = make_dispatcher();
        EXPECT_FALSE(dispatcher->answer_redelivered_command("c1"));
        EXPECT_TRUE(dispatcher->process_command(Json{{"id", "c1"}, {"text", "/trade status"}}));
        EXPECT_FALSE(
            dispatcher->process_command(Json{{"id", "c2"}, {"payload", {{"action", "cancel_all"}}}}));
        EXPECT_FALSE(dispatcher->process_command(Json{{"id", "c3"}, {"text", "nonsense"}}));
    }
    journal.clear();
    const auto restarted = make_dispatcher();
    EXPECT_TRUE(restarted->answer_redelivered_command("c1"));
    EXPECT_TRUE(restarted->answer_redelivered_command("c2"));
    EXPECT_TRUE(restarted->answer_redelivered_command("c3"));
    EXPECT_FALSE(restarted->answer_redelivered_command("c4"));
    const Journal expected = {"consumed c1", "failed c2 refused by cancel_all",
                              "failed c3 Comando non riconosciuto"};
    EXPECT_EQ(journal, expected);
}

// Taken on and never ended (the runner stopped inside the handler): failed as of unknown outcome,
// not run again, and remembered so.
TEST_F(CommandDispatcherTest, RedeliveryOfACommandCutShortIsFailedNotRunAgain) {
    const std::string interrupted =
        "failed c1 Esito sconosciuto: il runner si e' fermato durante il comando, che non viene rieseguito";
    std::unique_ptr<CommandDispatcher> restarted;
    // Inside the handler stands for after a crash there: another dispatcher over the same folder
    // is asked about the command.
    during_handler = [&] {
        restarted = make_dispatcher();
        EXPECT_TRUE(restarted->answer_redelivered_command("c1"));
    };
    EXPECT_TRUE(make_dispatcher()->process_command(Json{{"id", "c1"}, {"text", "/trade status"}}));
    const Journal expected = {"event COMMAND_RECEIVED c1", "trade_status c1", interrupted, "consumed c1"};
    EXPECT_EQ(journal, expected);
    journal.clear();
    EXPECT_TRUE(restarted->answer_redelivered_command("c1"));
    EXPECT_EQ(journal, Journal{interrupted});
}

}  // namespace
}  // namespace zerva::runner
