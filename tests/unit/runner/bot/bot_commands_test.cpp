// BOT_START, BOT_STOP and BOT_STATUS through the sandbox: backend commands, the store's chats
// table, the events and acknowledgements they leave.

#include <gtest/gtest.h>
#include <httplib.h>

#include <ostream>
#include <string>

#include "common/text_forms.h"
#include "runner/backend/data_store.h"
#include "support/backend_fault_proxy.h"
#include "support/loopback_server.h"
#include "support/runner_probe.h"
#include "unit/runner/bot/bot_fixture.h"

namespace zerva::runner::bot_test {
namespace {

// Runs bot commands through the sandboxed runner and checks what each one leaves behind. A typical
// test stores a chat row with put_chat, sends a command with run_payload or run_text, and uses the
// returned id to look up the events and the acknowledgement; probe(service) reads and seeds the
// runner's private bot state. The row has to be stored before the command that names it. Two
// outcomes are kept apart: a refused start is reported in a BOT_START_FAILED event and still
// acknowledged as consumed, while a result event that cannot be written makes the command itself
// fail.
class BotCommandsTest : public BotStackTest {
  protected:
    // Looks the payload up by command id, so several starts in one test do not mix their failures.
    Json failure_of(const std::string& id) { return event(id, "BOT_START_FAILED"); }
};

// The payload spells the key chatId while the other tests send chat_id, so this also pins that
// both spellings are accepted.
TEST_F(BotCommandsTest, StartWithChatIdOnlyFillsTheBotStateAndReportsIt) {
    put_chat("chat-7", Json{{"config_state", rsi_config()}});
    // Both timestamps are seeded with old values so that finding them empty after the start proves
    // it cleared them, not that they were never set.
    probe(service)._bot.last_processed_candle_ts = "2026-01-01T00:00:00Z";
    probe(service)._bot.last_price_log_ts = 5.0;
    const std::string id = run_payload(Json{{"action", "bot_start"}, {"chatId", "chat-7"}});

    // Compares the complete list in order, so a missing, extra or swapped event fails the test.
    EXPECT_EQ(types_of(id), (std::vector<std::string>{"COMMAND_RECEIVED", "BOT_STARTED"}));
    const Json started = event(id, "BOT_STARTED");
    // The whole payload is compared, so adding a key to the event breaks this test. The strategy
    // parameters themselves are not sent, only the flag that they exist.
    EXPECT_EQ(started,
              (Json{{"chat_id", "chat-7"},
                    {"symbol", "ETHUSDT"},
                    {"time_frame", "15m"},
                    {"strategy",
                     {{"strategy_id", "1"}, {"operating_mode", "auto"}, {"has_strategy_params", true}}}}));
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    EXPECT_TRUE(probe(service)._bot.running);
    EXPECT_EQ(probe(service)._bot.symbol, "ETHUSDT");
    ASSERT_TRUE(probe(service)._bot.config);
    EXPECT_EQ((*probe(service)._bot.config)["rsi_period"], 14);
    EXPECT_EQ((*probe(service)._bot.config)["_source"], "new_config_model");
    // The jobs run at the next pass and the first tick evaluates whatever candle is newest.
    EXPECT_FALSE(probe(service)._bot.last_processed_candle_ts);
    EXPECT_FALSE(probe(service)._bot.last_price_log_ts);
    EXPECT_TRUE(capture->contains("[RUNNER] BOT_START OK cmd_id=" + id + " chat_id=chat-7 symbol=ETHUSDT"));
    // Settings absent from the configuration appear as None in this line, here the EMA and ATR
    // values, while rsi_period=14 comes from the chat row.
    EXPECT_TRUE(
        capture->contains("[RUNNER][CONFIG_FINAL] symbol=ETHUSDT timeframe=15m market_type=linear leverage=5 "
                          "risk_pct=2 sl=2 tp=3 strategy_id=1 operating_mode=auto ema_period=None "
                          "rsi_period=14 atr_period=None atr_min_threshold=None rsi_buy=30 rsi_sell=70 "
                          "source=new_config_model"));
}

// The running bot uses BTCUSDT and the other user's row has ETHUSDT, so the symbol shows at the
// end which configuration survived the refused start.
TEST_F(BotCommandsTest, ChatOfAnotherOwnerIsNotFoundAndTheRunningBotKeepsItsConfiguration) {
    start_bot(rsi_config({{"symbol", "BTCUSDT"}}), "chat-mine");
    put_chat("chat-theirs", Json{{"config_state", rsi_config()}}, "someone-else");
    const std::string id = run_payload(Json{{"action", "bot_start"}, {"chat_id", "chat-theirs"}});

    // The event gives the same reason as for a chat that does not exist; that the row belongs to
    // someone else shows only in the log line checked next.
    EXPECT_EQ(failure_of(id), (Json{{"reason", "chat_not_found"},
                                    {"details", {{"error", "chat_not_found"}}},
                                    {"chat_id", "chat-theirs"},
                                    {"cmd_id", id}}));
    EXPECT_TRUE(capture->contains(
        "[RUNNER] chat found only without user_id filter (BOT_START diagnostic): chat_id=chat-theirs "
        "chat.user_id=someone-else runner_token.user_id=" +
        user_id));
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    EXPECT_TRUE(probe(service)._bot.running);
    EXPECT_EQ(probe(service)._bot.symbol, "BTCUSDT");
}

TEST_F(BotCommandsTest, ConfigurationBlockComesFromTheFirstUsableColumn) {
    // config_state empty, config a JSON text, timeframe under its other name.
    Json cfg = rsi_config();
    // The old key has to go first: with time_frame still present, the start could take its value
    // and the test would not prove that timeframe is read.
    cfg.erase("time_frame");
    cfg["timeframe"] = "1h";
    // The empty object in config_state does not count as a configuration, so the search moves on
    // to config, where dump() has stored the block as a string that must be parsed first.
    put_chat("chat-text", Json{{"config_state", Json::object()}, {"config", cfg.dump()}});
    const std::string id = run_payload(Json{{"action", "bot_start"}, {"chat_id", "chat-text"}});
    EXPECT_EQ(event(id, "BOT_STARTED")["time_frame"], "1h");
    // The stored configuration uses time_frame whichever spelling the row had, so later readers
    // need only one key.
    EXPECT_EQ((*probe(service)._bot.config)["time_frame"], "1h");
    EXPECT_TRUE(
        capture->contains("[RUNNER] Extracted config from key 'config' instead of 'config_state' for "
                          "chat_id=chat-text"));

    // A legacy block nested under params.
    put_chat("chat-params", Json{{"config_state", {{"params", rsi_config({{"strategy", {"RSI"}}})}}}});
    // The bot is already running from the first half of the test, so this also shows that a start
    // is accepted on a running bot and reported as a new one.
    const std::string legacy = run_payload(Json{{"action", "bot_start"}, {"chat_id", "chat-params"}});
    EXPECT_EQ(event(legacy, "BOT_STARTED")["strategy"],
              Json({{"strategy_id", "1"}, {"operating_mode", "auto"}, {"has_strategy_params", true}}));
}

struct RefusalCase {
    const char* name;
    Json columns;  // of the chat row
    Json payload;  // of the command
    // Read through a const reference, where operator[] does not insert missing keys and looking
    // one up is undefined, so every case must supply both reason and details.
    Json failure;  // reason and details expected
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case runs on its own fixture object. The unknown_chat case depends on the store holding no
// chat-r row at that point.
class BotStartRefusalTest : public BotCommandsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BotStartRefusalTest, IsReportedAndTheCommandStillSucceeds) {
    const RefusalCase& c = GetParam();
    if (!c.columns.is_null()) {
        put_chat("chat-r", c.columns);
    }
    const std::string id = run_payload(c.payload);
    Json payload = failure_of(id);
    // Stops here when no failure event was found, so the lookups below work on an object.
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload["reason"], c.failure["reason"]);
    EXPECT_EQ(payload["details"], c.failure["details"]);
    EXPECT_EQ(payload["cmd_id"], id);
    EXPECT_EQ(ack_of(id)["status"], "consumed");
    EXPECT_FALSE(probe(service)._bot.running);
}

// Names the same chat that the test body stores its row under; the two ids must stay equal, or the
// configuration cases would end as chat_not_found.
const Json kStartR = {{"action", "bot_start"}, {"chat_id", "chat-r"}};

// In no_usable_block neither column yields a configuration: one is text that does not parse, the
// other an empty object. In params_as_text the params key wins even though it holds text, so the
// symbol beside it is ignored, all six required fields are missing and available_keys is empty;
// leverage is not among the required ones. In empty_strategy_list the six are present and only
// strategy_block is missing; strategy_id is still listed as available because the keys are listed
// whatever their value, null included. Case names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reasons, BotStartRefusalTest,
    ::testing::Values(
        RefusalCase{"missing_chat_id",
                    nullptr,
                    {{"action", "bot_start"}, {"chat_id", ""}},
                    {{"reason", "missing_chat_id"},
                     {"details", {{"error", "chat_id not found in payload or parsed command"}}}}},
        RefusalCase{"unknown_chat",
                    nullptr,
                    kStartR,
                    {{"reason", "chat_not_found"}, {"details", {{"error", "chat_not_found"}}}}},
        RefusalCase{"no_usable_block",
                    {{"config_state", "not json"}, {"config", Json::object()}},
                    kStartR,
                    {{"reason", "chat_config_missing"}, {"details", {{"error", "chat_config_missing"}}}}},
        RefusalCase{"params_as_text",
                    {{"config_state", {{"params", "text"}, {"symbol", "ETHUSDT"}}}},
                    kStartR,
                    {{"reason", "config_incomplete"},
                     {"details",
                      {{"missing", {"symbol", "time_frame", "market_type", "risk_pct", "sl", "tp"}},
                       {"available_keys", Json::array()}}}}},
        RefusalCase{"empty_strategy_list",
                    {{"config_state", rsi_config({{"strategy_id", nullptr}, {"strategy", Json::array()}})}},
                    kStartR,
                    {{"reason", "config_incomplete"},
                     {"details",
                      {{"missing", {"strategy_block"}},
                       {"available_keys",
                        {"symbol", "time_frame", "market_type", "risk_pct", "leverage", "sl", "tp",
                         "strategy_id", "operating_mode", "strategy_params", "strategy"}},
                       {"field_details",
                        {{"strategy", "strategy empty"},
                         {"strategy_block",
                          {{"reason", "missing_strategy"},
                           {"details",
                            {{"has_new_strategy", false},
                             {"has_old_strategy", false},
                             {"present_keys",
                              {"strategy", "strategy_id", "operating_mode", "strategy_params"}}}}}}}}}}}}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

TEST_F(BotCommandsTest, ValuesThatCouldNeverTradeAreRefusedFieldByField) {
    struct Case {
        const char* name;
        Json extra;          // over rsi_config()
        Json field_details;  // expected; empty: the bot starts
    };
    const Case cases[] = {
        {"risk_zero", {{"risk_pct", 0}}, {{"risk_pct", "risk_pct must be above 0: 0"}}},
        {"risk_negative_text", {{"risk_pct", " -1 "}}, {{"risk_pct", "risk_pct must be above 0: ' -1 '"}}},
        {"risk_percent_sign", {{"risk_pct", "2%"}}, {{"risk_pct", "risk_pct is not a number: '2%'"}}},
        {"risk_long_text",
         {{"risk_pct", std::string(500, 'z')}},
         {{"risk_pct", "risk_pct is not a number: '" + std::string(59, 'z') + "..."}}},
        {"leverage_suffix", {{"leverage", "10x"}}, {{"leverage", "leverage is not a whole number: '10x'"}}},
        {"leverage_word", {{"leverage", "high"}}, {{"leverage", "leverage is not a whole number: 'high'"}}},
        {"sl_one_is_all",
         {{"sl", 1}},
         {{"sl", "sl 1 reads as 100.0 %, which puts a LONG's stop-loss at or below 0"}}},
        {"sl_above_all",
         {{"sl", "150%"}},
         {{"sl", "sl '150%' reads as 150.0 %, which puts a LONG's stop-loss at or below 0"}}},
        {"tp_all_on_linear",
         {{"tp", 100}},
         {{"tp", "tp 100 reads as 100.0 %, which puts a SHORT's take-profit at or below 0"}}},
        {"time_frame_unknown",
         {{"time_frame", "45m"}},
         {{"time_frame", "time_frame '45m' is not a candle interval of the exchange"}}},
        {"time_frame_case",
         {{"time_frame", "1H"}},
         {{"time_frame", "time_frame '1H' is not a candle interval of the exchange"}}},
        {"rsi_period_too_long",
         {{"strategy_params", {{"rsi_period", 199}}}},
         {{"rsi_period", "rsi_period 199 needs 200 closed candles; a tick has 199"}}},
        {"several_at_once",
         {{"risk_pct", "x"},
          {"sl", 1},
          {"time_frame", "7m"},
          {"strategy_id", "2"},
          {"strategy_params", {{"ema_period", 400}, {"rsi_period", 14}}}},
         {{"time_frame", "time_frame '7m' is not a candle interval of the exchange"},
          {"risk_pct", "risk_pct is not a number: 'x'"},
          {"sl", "sl 1 reads as 100.0 %, which puts a LONG's stop-loss at or below 0"},
          {"ema_period", "ema_period 400 needs 401 closed candles; a tick has 199"}}},
        // What can work still starts.
        {"longest_period", {{"strategy_params", {{"rsi_period", 198}}}}, Json::object()},
        {"sl_just_below_all", {{"sl", 0.99}, {"leverage", "10"}}, Json::object()},
        {"tp_all_on_spot", {{"tp", 100}, {"market_type", "spot"}, {"leverage", 12.5}}, Json::object()},
        {"no_leverage_month", {{"leverage", nullptr}, {"time_frame", "M"}}, Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_payload(Json{{"action", "bot_stop"}});
        const std::string id = start_bot(rsi_config(c.extra), std::string("chat-") + c.name);
        EXPECT_EQ(ack_of(id)["status"], "consumed");
        if (c.field_details.empty()) {
            EXPECT_EQ(types_of(id), (std::vector<std::string>{"COMMAND_RECEIVED", "BOT_STARTED"}));
            EXPECT_TRUE(probe(service)._bot.running);
            continue;
        }
        Json invalid = Json::array();
        for (auto it = c.field_details.begin(); it != c.field_details.end(); ++it) {
            invalid.push_back(it.key());
        }
        EXPECT_EQ(failure_of(id),
                  (Json{{"reason", "config_invalid"},
                        {"details", {{"invalid", invalid}, {"field_details", c.field_details}}},
                        {"chat_id", std::string("chat-") + c.name},
                        {"cmd_id", id}}));
        EXPECT_FALSE(probe(service)._bot.running);
        EXPECT_TRUE(capture->contains("[RUNNER] BOT_START FAILED reason=config_invalid invalid=" +
                                      common::text_repr(invalid) + " cmd_id=" + id));
    }
}

// The chat row is complete, so the empty key in the file is the only thing left to refuse the
// start.
TEST_F(BotCommandsTest, MissingExchangeKeysAreFoundInTheFileAtStart) {
    put_chat("chat-k", Json{{"config_state", rsi_config()}});
    write_env("BYBIT_API_KEY=\n");
    const std::string id = run_payload(Json{{"action", "bot_start"}, {"chat_id", "chat-k"}});
    EXPECT_EQ(
        failure_of(id),
        (Json{{"reason", "bybit_not_configured"},
              {"details",
               {{"message", "Aggiungi BYBIT_API_KEY e BYBIT_API_SECRET in %APPDATA%\\ZervaRunner\\.env"}}},
              {"chat_id", "chat-k"},
              {"cmd_id", id}}));
    EXPECT_FALSE(probe(service)._bot.running);

    // Keys written into the file later are found by the next start, without a restart.
    write_env();
    const std::string again = run_payload(Json{{"action", "bot_start"}, {"chat_id", "chat-k"}});
    EXPECT_TRUE(event(again, "BOT_STARTED").is_object());
    EXPECT_TRUE(probe(service)._bot.running);
}

// The store in front of the sandbox's: the chats table answers 503, every other read is passed on.
class ChatsDownStore {
  public:
    // Both routes are registered before the server starts. httplib takes the first route that
    // matches, so the chats route must come before the pattern, which would match that path too.
    explicit ChatsDownStore(const std::string& store_url) : _store(store_url) {
        _server.http().Get("/rest/v1/chats", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content(R"({"message":"store down"})", "application/json");
        });
        // The handler captures this and uses _store, so the object must stay in place while the
        // server runs.
        _server.http().Get(R"(/rest/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            httplib::Headers headers;
            for (const char* name : {"apikey", "Authorization"}) {
                // A header missing from the request is passed on with an empty value.
                headers.emplace(name, req.get_header_value(name));
            }
            // httplib has already split and decoded the query, so it is rebuilt here with keys and
            // values encoded again. The first pair finds target still equal to the path and gets
            // "?", later ones get "&": limit=1 and select=id give path?limit=1&select=id.
            std::string target = req.path;
            for (const auto& [key, value] : req.params) {
                target += (target == req.path ? "?" : "&") + httplib::detail::encode_query_param(key) + "=" +
                          httplib::detail::encode_query_param(value);
            }
            const auto answer = _store.Get(target, headers);
            // An empty result means the store behind could not be reached; it becomes 502, which
            // keeps it distinct from the 503 of the chats route.
            res.status = answer ? answer->status : 502;
            if (answer) {
                res.set_content(answer->body, "application/json");
            }
        });
        _server.start();
    }
    // Stops the server before the members are destroyed, because its handler still uses _store.
    ~ChatsDownStore() { _server.stop(); }
    std::string url() const { return _server.url(); }

  private:
    httplib::Client _store;
    testing::LoopbackServer _server;
};

TEST_F(BotCommandsTest, StoreFailuresBecomeSupabaseErrorsWithTheirStatus) {
    put_chat("chat-s", Json{{"config_state", rsi_config()}});
    ChatsDownStore store(stack->store_url());
    // Only the client is exchanged, so the row stored above exists and the 503 is the sole reason
    // for the failure.
    probe(service)._replace_client(std::make_shared<SimpleSupabaseClient>(store.url(), "sandbox-anon-key"));
    const std::string id = run_payload(Json{{"action", "bot_start"}, {"chat_id", "chat-s"}});
    EXPECT_EQ(failure_of(id)["reason"], "supabase_error");
    // The status is reported twice, inside the error text and as the number status_code, so a
    // reader of the event need not parse the text.
    EXPECT_EQ(failure_of(id)["details"],
              (Json{{"error", R"(Supabase HTTP error: status=503 response={"message":"store down"})"},
                    {"status_code", 503},
                    {"response_text", R"({"message":"store down")"}}));
    EXPECT_TRUE(
        capture->contains("[RUNNER] BOT_START FAILED reason=supabase_error cmd_id=" + id +
                          " chat_id=chat-s status_code=503 response_body={\"message\":\"store down\""));
    EXPECT_EQ(ack_of(id)["status"], "consumed");

    // Without a client there is nothing to ask.
    probe(service)._replace_client(nullptr);
    // Called directly because only the returned pair matters here: no row, and an error text in
    // place of an exception.
    const auto [row, error] = probe(service)._load_chat_from_supabase("chat-s");
    EXPECT_FALSE(row);
    EXPECT_EQ(error, "Supabase client non disponibile");
}

// Mixes the spellings "/bot status" and "/bot_stop"; the last test sends "/bot stop", so the space
// and the underscore both work.
TEST_F(BotCommandsTest, StopAndStatusReportTheFlagAndStopClearsTheBot) {
    start_bot(rsi_config());
    probe(service)._position.open = true;  // a stop leaves the position record alone
    const std::string status = run_text("/bot status");
    EXPECT_EQ(event(status, "BOT_STATUS"), Json({{"bot_running", true}}));

    // Seeded so that the check after the stop proves the tick time was cleared.
    probe(service)._bot.last_tick_ts = 3.0;
    const std::string stop = run_text("/bot_stop");
    // bot_running is the state after the command, hence false in the event of the stop itself.
    EXPECT_EQ(event(stop, "BOT_STOPPED"), Json({{"bot_running", false}}));
    EXPECT_EQ(ack_of(stop)["status"], "consumed");
    EXPECT_FALSE(probe(service)._bot.running);
    EXPECT_TRUE(probe(service)._bot.symbol.is_null());
    EXPECT_FALSE(probe(service)._bot.config);
    EXPECT_FALSE(probe(service)._bot.last_tick_ts);
    EXPECT_TRUE(probe(service)._position.open);

    const std::string after = run_text("/bot status");
    EXPECT_EQ(event(after, "BOT_STATUS"), Json({{"bot_running", false}}));

    // Handed straight to the processing method. The action arrives in lower case and is named in
    // upper case in the error, and the result is a failure, unlike a refused start.
    const auto unknown =
        probe(service)._process_bot_command("c-1", Json{{"action", "bot_pause"}}, Json::object());
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "Action bot sconosciuta: BOT_PAUSE");
}

// The state changes before the result event is written and is not rolled back when that write
// fails, so a failed acknowledgement does not mean that nothing happened.
TEST_F(BotCommandsTest, UnwrittenResultEventsFailTheCommandButTheStateChangeStays) {
    testing::BackendFaultProxy proxy("127.0.0.1", stack->backend().port());
    proxy.set_rule([](const std::string& path,
                      const std::string& body) -> std::optional<testing::BackendFaultProxy::Canned> {
        for (const char* type : {"BOT_STARTED", "BOT_STOPPED", "BOT_STATUS"}) {
            // Matches the type with its closing quote and no space after the colon, so it relies
            // on the runner sending compact JSON. Other requests fall through to nullopt, and the
            // acknowledgements checked below still arrive.
            if (path == "/api/runner/event" &&
                body.find(std::string("\"type\":\"") + type + "\"") != std::string::npos) {
                return testing::BackendFaultProxy::Canned{};
            }
        }
        return std::nullopt;
    });
    {
        // The backend address is shared with the running service, so it is changed only under the
        // mutex for its fields.
        std::lock_guard lock(probe(service)._fields_mutex);
        probe(service)._backend_url = proxy.base_url();
    }
    put_chat("chat-w", Json{{"config_state", rsi_config()}});
    const std::string start = run_payload(Json{{"action", "bot_start"}, {"chat_id", "chat-w"}});
    EXPECT_EQ(ack_of(start)["status"], "failed");
    EXPECT_EQ(ack_of(start)["error_message"], "Failed to write BOT_STARTED event");
    EXPECT_TRUE(probe(service)._bot.running);  // the bot runs nevertheless

    const std::string status = run_text("/bot status");
    EXPECT_EQ(ack_of(status)["error_message"], "Failed to write BOT_STATUS event");
    const std::string stop = run_text("/bot stop");
    EXPECT_EQ(ack_of(stop)["error_message"], "Failed to write BOT_STOPPED event");
    EXPECT_FALSE(probe(service)._bot.running);  // and is stopped nevertheless
}

// A filled payload wins, so {"a":1} hides {"b":2}. An empty payload object counts as absent and
// gives way to payload_complete. With a null payload and nothing else the result is an empty
// object, not null, so callers can look up keys in it.
TEST(BotCommandPayloadTest, PayloadThenPayloadCompleteThenEmpty) {
    EXPECT_EQ(RunnerServiceProbe::_bot_command_payload(
                  Json{{"payload", {{"a", 1}}}, {"payload_complete", {{"b", 2}}}}),
              Json({{"a", 1}}));
    EXPECT_EQ(RunnerServiceProbe::_bot_command_payload(
                  Json{{"payload", Json::object()}, {"payload_complete", {{"b", 2}}}}),
              Json({{"b", 2}}));
    EXPECT_EQ(RunnerServiceProbe::_bot_command_payload(Json{{"payload", nullptr}}), Json::object());
}

}  // namespace
}  // namespace zerva::runner::bot_test
