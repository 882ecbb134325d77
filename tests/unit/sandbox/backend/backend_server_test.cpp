#include "sandbox/backend/backend_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http_session.h"
#include "sandbox/store/store_server.h"
#include "support/fake_clock.h"
#include "support/sandbox_stack.h"

namespace zerva::sandbox {
namespace {

using testing::DevClient;
using testing::PairResult;

// Members are destroyed in reverse order of declaration, so the client goes first, then the
// backend, then the store whose database the backend was given. Keep that order when adding
// members.
class BackendServerTest : public ::testing::Test {
  protected:
    // The store has to be running before its database handle goes into the options, and the
    // backend has to be started before its base URL is used to build the client.
    void SetUp() override {
        store.start();
        BackendOptions options;
        options.store = store.db();
        options.clock = clock;
        backend = std::make_unique<BackendServer>(options);
        backend->start();
        dev = std::make_unique<DevClient>(backend->base_url());
    }

    // A runner-protocol call the way the runner makes it: POST, JSON, optional token header.
    DevClient::Reply runner(const std::string& endpoint, const Json& body,
                            const std::optional<std::string>& token) {
        net::Headers h;
        // No token means no header at all, while an empty string still sends the header with an
        // empty value. The token checks test relies on that difference for its "missing" and
        // "empty" cases.
        if (token) {
            h.emplace_back("x-runner-token", *token);
        }
        return dev->call("POST", "/api/runner/" + endpoint, body, h);
    }
    // Asks for the next command with the device id and token of one pairing. Passing an older
    // PairResult is how tests show that a replaced or expired token is refused.
    DevClient::Reply next_command(const PairResult& p) {
        return runner("next-command", Json{{"device_id", p.device_id}}, p.token);
    }

    // The rows the runner's own token lookup would see.
    Json active_rows(const std::string& device_id) {
        // Goes through the store's REST interface instead of its database object, so the filter
        // and key handling of a real lookup are exercised too.
        net::HttpSession s;
        const auto r =
            s.request({"GET",
                       store.base_url() + "/rest/v1/runner_tokens?select=*&device_id=eq." +
                           net::url_encode(device_id) + "&is_active=eq.True",
                       {{"apikey", "sandbox-anon-key"}, {"Authorization", "Bearer sandbox-anon-key"}},
                       {},
                       5.0});
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns Json.
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body);
    }

    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    StoreServer store;
    std::unique_ptr<BackendServer> backend;
    std::unique_ptr<DevClient> dev;
};

// Five registrations of the same device must give five different codes. The pattern allows 100000
// to 999999, so a code has no leading zero that a numeric conversion would drop.
TEST_F(BackendServerTest, RegisterGivesAFreshSixDigitCodePerCall) {
    std::set<std::string> codes;
    for (int i = 0; i < 5; ++i) {
        const auto r = runner("register", Json{{"runner_id", "r-1"}, {"device_id", "dev-1"}}, std::nullopt);
        ASSERT_EQ(r.status, 200) << r.text;
        const std::string code = r.body.at("code");
        EXPECT_TRUE(std::regex_match(code, std::regex("[1-9][0-9]{5}"))) << code;
        codes.insert(code);
    }
    // The set drops duplicates, so a repeated code would leave fewer than five entries. Its first
    // element is the smallest code, whichever call returned it, so the pairing below does not rely
    // on the latest one.
    EXPECT_EQ(codes.size(), 5u);
    // Every code issued pairs the device that asked for it.
    EXPECT_EQ(dev->pair(*codes.begin()).device_id, "dev-1");
}

// Each request carries a valid token, so a wrong status cannot be blamed on authentication. The
// queued command is there to show afterwards that the refused next-command call did not take it.
TEST_F(BackendServerTest, RunnerEndpointsRefuseMalformedBodies) {
    const auto p = dev->register_and_pair("dev-1");
    dev->queue_text("dev-1", "/ping");
    struct Case {
        const char* name;
        std::string endpoint;
        std::string body;
        long status;
    };
    // Bodies that do not parse, or parse to something other than an object, expect 400; objects
    // with a missing or wrongly typed field expect 422. The oversized string alone is 1 MiB plus
    // 10 characters and expects 413. The nested body has 400000 brackets, well below that size, so
    // its 400 comes from the parser and not from the size check.
    const Case cases[] = {
        {"register not json", "register", "{oops", 400},
        {"register not an object", "register", "[1]", 400},
        {"register without device", "register", R"({"runner_id":"r"})", 422},
        {"register device not a string", "register", R"({"runner_id":"r","device_id":7})", 422},
        {"register empty device", "register", R"({"runner_id":"r","device_id":""})", 422},
        {"next-command not json", "next-command", "", 400},
        {"ack without command id", "ack", R"({"status":"consumed"})", 422},
        {"ack unknown status", "ack", R"({"command_id":"x","status":"done"})", 422},
        {"ack message not a string", "ack", R"({"command_id":"x","status":"failed","error_message":5})", 422},
        {"event without type", "event", R"({"device_id":"dev-1"})", 422},
        {"event payload not an object", "event", R"({"device_id":"dev-1","type":"T","payload":[1]})", 422},
        {"event command id not a string", "event", R"({"device_id":"dev-1","type":"T","command_id":3})", 422},
        {"heartbeat without device", "heartbeat", R"({"runner_id":"r"})", 422},
        {"oversized", "event",
         R"({"type":"T","payload":{"x":")" + std::string(1024 * 1024 + 10, 'a') + "\"}}", 413},
        {"nested too deep", "event",
         R"({"type":"T","payload":{"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}", 400},
    };
    // A plain session is used because these bodies must go out byte for byte, and several of them
    // could not be built as a Json value.
    net::HttpSession s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = s.request({"POST",
                                  backend->base_url() + "/api/runner/" + c.endpoint,
                                  {{"Content-Type", "application/json"}, {"x-runner-token", p.token}},
                                  c.body,
                                  10.0});
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
        // With exceptions turned off, a reply that is not JSON parses to a discarded value, which
        // is not an object. The case then fails with the reply text instead of ending the test
        // with an exception.
        EXPECT_TRUE(Json::parse(r.body, nullptr, false).is_object()) << r.body.substr(0, 200);
    }
    // Statuses alone would not show a body that was refused after being partly recorded, so the
    // three logs are checked as well.
    EXPECT_TRUE(dev->events("dev-1").empty());
    EXPECT_TRUE(dev->acks("dev-1").empty());
    EXPECT_TRUE(dev->heartbeats("dev-1").empty());
    const Json cmds = dev->commands("dev-1");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["state"], "pending") << "a refused call takes nothing off the queue";
}

// Follows one pairing from code to token to store row, then pairs the same device again for
// another user. The row must hold the same token and code that the client was given, since the
// lookup by token works on that row.
TEST_F(BackendServerTest, PairingWritesAnActiveTokenRowTheRunnerCanFind) {
    const std::string code = dev->register_runner("r-1", "dev-1");
    const auto p = dev->pair(code);
    EXPECT_EQ(p.device_id, "dev-1");
    EXPECT_TRUE(std::regex_match(p.token, std::regex("[0-9a-f]{64}"))) << p.token;
    EXPECT_EQ(p.user_id, "sandbox-user");
    const Json rows = active_rows("dev-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["token"], p.token);
    EXPECT_EQ(rows[0]["code"], code);
    EXPECT_EQ(rows[0]["user_id"], "sandbox-user");
    EXPECT_EQ(rows[0]["is_active"], true);

    // A second pairing of the device replaces the token: the old one stops working.
    const auto again = dev->pair(dev->register_runner("r-1", "dev-1"), std::string("user-7"));
    EXPECT_NE(again.token, p.token);
    EXPECT_EQ(again.user_id, "user-7");
    // Still one active row, so the second pairing did not simply add a row beside the first. The
    // new token gets 204 because it is accepted and nothing is queued.
    ASSERT_EQ(active_rows("dev-1").size(), 1u);
    EXPECT_EQ(next_command(p).status, 401);
    EXPECT_EQ(next_command(again).status, 204);
}

// The code has a valid shape, but nothing was registered in this test, so it cannot have been
// issued.
TEST_F(BackendServerTest, PairingAnUnknownCodeIs404) {
    const auto r = dev->call("POST", "/dev/pair", Json{{"code", "123456"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, (Json{{"error", "unknown_code"}}));
    // A code of the wrong type counts as unknown and gets 404, while a body without the code field
    // is malformed and gets 400.
    EXPECT_EQ(dev->call("POST", "/dev/pair", Json{{"code", 5}}).status, 404);
    EXPECT_EQ(dev->call("POST", "/dev/pair", Json{{"nocode", true}}).status, 400);
}

// Commands for two devices are queued interleaved, and each device must see its own in the order
// they were queued. Nothing is acknowledged between the fetches, so a command that was handed out
// does not hold back the next one.
TEST_F(BackendServerTest, NextCommandServesTheDeviceQueueInOrderThen204) {
    const auto p = dev->register_and_pair("dev-1");
    const auto other = dev->register_and_pair("dev-2");
    const std::string a = dev->queue_text("dev-1", "/trade open long BTCUSDT 0.01");
    dev->queue_text("dev-2", "/ping");
    const std::string b = dev->queue_payload("dev-1", Json{{"action", "bot_start"}, {"chat_id", "c1"}});
    // An empty payload next to a filled payload_complete must come through as an empty object, not
    // be dropped as if it were absent.
    const std::string c = dev->queue(Json{{"device_id", "dev-1"},
                                          {"payload", Json::object()},
                                          {"payload_complete", {{"action", "bot_status"}}}});

    // Whole bodies are compared, so a reply that added a null payload to a text command, or any
    // other field that was not queued, would fail.
    auto r = next_command(p);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (Json{{"id", a}, {"text", "/trade open long BTCUSDT 0.01"}}));
    r = next_command(p);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (Json{{"id", b}, {"payload", {{"action", "bot_start"}, {"chat_id", "c1"}}}}));
    r = next_command(p);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        (Json{{"id", c}, {"payload", Json::object()}, {"payload_complete", {{"action", "bot_status"}}}}));
    // An empty queue is a 204 without a body, so a runner has to check the status before it parses
    // anything.
    r = next_command(p);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.text.empty());

    // The three fetches for dev-1 must have left this queue alone, although its command was queued
    // between theirs.
    r = next_command(other);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["text"], "/ping");
    EXPECT_EQ(next_command(other).status, 204);
}

// A page that paired before the sandbox was restarted, or before the runner paired again, holds
// a pairing that no longer exists: it can tell, and nothing it queues for it runs later.
TEST_F(BackendServerTest, APairingThatNoLongerExistsIsSaidAndItsCommandsNeverRun) {
    const auto first = dev->register_and_pair("dev-1");
    const std::string old_prefix = first.token.substr(0, 6);
    const auto pairing = [&](const std::string& device, const std::string& prefix) {
        return dev->call("GET", "/dev/pairing?device_id=" + device + "&token_prefix=" + prefix).body;
    };
    EXPECT_EQ(pairing("dev-1", old_prefix),
              (Json{{"device_id", "dev-1"}, {"paired", true}, {"current", true}}));
    EXPECT_EQ(pairing("dev-9", old_prefix),
              (Json{{"device_id", "dev-9"}, {"paired", false}, {"current", false}}));
    const std::string early =
        dev->queue(Json{{"device_id", "dev-1"}, {"text", "/runner ping"}, {"token_prefix", old_prefix}});

    const auto second = dev->register_and_pair("dev-1");  // replaces the first token
    ASSERT_NE(second.token.substr(0, 6), old_prefix);
    EXPECT_EQ(pairing("dev-1", old_prefix)["current"], false);
    EXPECT_EQ(pairing("dev-1", second.token.substr(0, 6))["current"], true);

    const struct {
        Json body;
        int status;
        const char* error;
    } cases[] = {
        {{{"device_id", "dev-1"}, {"text", "/trade status"}, {"token_prefix", old_prefix}},
         409,
         "stale_pairing"},
        {{{"device_id", "dev-9"}, {"text", "/trade status"}, {"token_prefix", old_prefix}},
         409,
         "stale_pairing"},
        {{{"device_id", "dev-1"}, {"text", "/trade status"}, {"token_prefix", "ab"}}, 400, "invalid_field"},
        {{{"device_id", "dev-1"}, {"text", "/trade status"}, {"token_prefix", "ABCDEF\n"}},
         400,
         "invalid_field"},
    };
    for (const auto& c : cases) {
        const auto r = dev->call("POST", "/dev/commands", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.body["error"], c.error) << c.body.dump();
    }
    const std::string now = dev->queue(
        Json{{"device_id", "dev-1"}, {"text", "/bot status"}, {"token_prefix", second.token.substr(0, 6)}});
    const std::string plain = dev->queue_text("dev-1", "/trade status");  // without a prefix, as before

    // The command of the replaced pairing is passed over, and listed as such.
    auto r = next_command(second);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["id"], now);
    EXPECT_EQ(next_command(second).body["id"], plain);
    EXPECT_EQ(next_command(second).status, 204);
    const auto listed = dev->call("GET", "/dev/commands?device_id=dev-1").body["commands"];
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], early);
    EXPECT_EQ(listed[0]["state"], "stale");

    EXPECT_EQ(dev->call("GET", "/dev/pairing?token_prefix=" + old_prefix).status, 400);
    EXPECT_EQ(dev->call("GET", "/dev/pairing?device_id=dev-1&token_prefix=xyz").status, 400);
}

// Runs five bad tokens against three endpoints, 15 refusals in all, each expected to be 401 with a
// matching detail. Missing, empty, unknown and deactivated tokens share one message; expiry has
// its own.
TEST_F(BackendServerTest, TokenChecksOnEveryTokenBearingEndpoint) {
    const auto p = dev->register_and_pair("dev-1");
    const auto stale = dev->register_and_pair("dev-3");
    dev->register_and_pair("dev-3");  // deactivates stale.token
    const auto expired = dev->register_and_pair("dev-2");
    dev->queue_text("dev-2", "/ping");
    dev->expire_token("dev-2");

    struct Case {
        const char* name;
        std::optional<std::string> token;
        const char* detail;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "Invalid runner token"},
        {"empty", std::string(), "Invalid runner token"},
        {"unknown", std::string(64, 'f'), "Invalid runner token"},
        {"inactive row", stale.token, "Invalid runner token"},
        {"expired", expired.token, "Expired runner token"},
    };
    // These bodies are well formed, so the token is the only reason left for a refusal. Heartbeat
    // and register are not listed because they are called without a token elsewhere in these
    // tests.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"next-command", Json{{"device_id", "dev-2"}}},
        {"ack", Json{{"command_id", "x"}, {"status", "consumed"}}},
        {"event", Json{{"device_id", "dev-2"}, {"type", "COMMAND_RECEIVED"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [endpoint, body] : calls) {
            SCOPED_TRACE(std::string(c.name) + " " + endpoint);
            const auto r = runner(endpoint, body, c.token);
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, (Json{{"detail", c.detail}}));
        }
    }
    // The refused calls named dev-2, so its queue and logs are where a side effect would show.
    EXPECT_EQ(dev->commands("dev-2")[0]["state"], "pending");
    EXPECT_TRUE(dev->events("dev-2").empty());
    EXPECT_TRUE(dev->acks("dev-2").empty());
    EXPECT_EQ(next_command(p).status, 204) << "other devices are unaffected";
}

// An expired runner recovers by registering again, without a second pairing: the registration
// itself puts a new active token row in the store for the same user. Commands queued before the
// expiry must survive the change.
TEST_F(BackendServerTest, RegistrationReplacesAnExpiredToken) {
    const auto p = dev->register_and_pair("dev-1", "r-1");
    dev->queue_text("dev-1", "/ping");
    dev->expire_token("dev-1");
    EXPECT_EQ(next_command(p).body["detail"], "Expired runner token");

    ASSERT_EQ(runner("register", Json{{"runner_id", "r-1"}, {"device_id", "dev-1"}}, std::nullopt).status,
              200);
    const Json rows = active_rows("dev-1");
    ASSERT_EQ(rows.size(), 1u);
    const std::string fresh = rows[0]["token"];
    EXPECT_NE(fresh, p.token);
    EXPECT_EQ(rows[0]["user_id"], p.user_id);
    // The replaced token still answers "Expired", unlike one displaced by a second pairing, which
    // answers "Invalid" in the token checks test.
    EXPECT_EQ(next_command(p).body["detail"], "Expired runner token");
    // PairResult is filled by position: device id, token, user id. The fresh token is known only
    // from the store row, since the registration was checked for its status alone.
    const auto r = next_command({p.device_id, fresh, p.user_id});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["text"], "/ping");

    EXPECT_EQ(dev->call("POST", "/dev/expire-token", Json{{"device_id", "nobody"}}).status, 404);
}

// Separates two results of an acknowledgement: the call succeeds with 200 and is logged in each
// case, while "ok" tells whether it applied to the command. A runner therefore cannot judge the
// outcome from the status code.
TEST_F(BackendServerTest, AcknowledgementsAreRecordedAndConfirmed) {
    const auto p = dev->register_and_pair("dev-1");
    dev->register_and_pair("dev-2");
    const std::string a = dev->queue_text("dev-1", "/ping");
    const std::string b = dev->queue_text("dev-1", "/trade status");
    const std::string foreign = dev->queue_text("dev-2", "/ping");
    // Only the first command is fetched. The second is acknowledged as failed without having been
    // handed out, and that is still confirmed.
    ASSERT_EQ(next_command(p).body["id"], a);

    // One expected outcome per acknowledgement, sent in list order. The order matters: the second
    // "failed" and the late "consumed" are rejected because of the first "failed" before them.
    struct Case {
        std::string command_id;
        std::string status;
        std::optional<std::string> message;
        bool ok;
    };
    // Pick-up and outcome acknowledgements of one command both confirm; after "failed" nothing does.
    const std::vector<Case> cases = {
        {a, "consumed", std::nullopt, true},
        {a, "consumed", std::nullopt, true},
        {b, "failed", std::string("Comando non riconosciuto"), true},
        {b, "failed", std::string("again"), false},
        {b, "consumed", std::nullopt, false},
        {"no-such-command", "consumed", std::nullopt, false},
        {foreign, "consumed", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_id + " " + c.status);
        Json body{{"command_id", c.command_id}, {"status", c.status}};
        if (c.message) {
            body["error_message"] = *c.message;
        }
        const auto r = runner("ack", body, p.token);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, (Json{{"ok", c.ok}}));
    }
    // All seven are logged under the device whose token sent them, including the unknown id and
    // the command that belongs to dev-2.
    const Json acks = dev->acks("dev-1");
    ASSERT_EQ(acks.size(), cases.size()) << "every acknowledgement is recorded";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(acks[i]["seq"], i + 1);
        EXPECT_EQ(acks[i]["command_id"], cases[i].command_id);
        EXPECT_EQ(acks[i]["status"], cases[i].status);
        // A message that was not sent is recorded as an explicit null, so the key is present in
        // each entry.
        EXPECT_EQ(acks[i]["error_message"], cases[i].message ? Json(*cases[i].message) : Json(nullptr));
        EXPECT_EQ(acks[i]["at"], "2026-01-01T00:00:00.000000Z");
    }
    // The attempt on dev-2's command must neither show up in that device's log nor change the
    // command's state.
    EXPECT_TRUE(dev->acks("dev-2").empty());
    EXPECT_EQ(dev->commands("dev-2")[0]["state"], "pending");
    const Json cmds = dev->commands("dev-1");
    // The rejected acknowledgements that followed must not have moved the second command away from
    // "failed".
    EXPECT_EQ(cmds[0]["state"], "consumed");
    EXPECT_EQ(cmds[1]["state"], "failed");
}

// Two devices write in turn, which shows that sequence numbers run across devices while the
// listing can be narrowed to one of them.
TEST_F(BackendServerTest, EventsAreRecordedInArrivalOrder) {
    const auto p = dev->register_and_pair("dev-1");
    const auto q = dev->register_and_pair("dev-2");
    std::vector<std::string> ids;
    // Posts one event and keeps the returned id for the comparisons below. The pattern is that of
    // a version 4 UUID: a 4 opens the third group and 8, 9, a or b opens the fourth.
    auto write = [&](const PairResult& who, const Json& body) {
        const auto r = runner("event", body, who.token);
        EXPECT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.body["ok"], true);
        const std::string id = r.body.at("event_id");
        EXPECT_TRUE(std::regex_match(
            id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        ids.push_back(id);
    };
    write(p, Json{{"device_id", "dev-1"}, {"type", "COMMAND_CONSUMED"}, {"command_id", "c-1"}});
    // Only the events after this line carry the later time, 1.5 seconds on, which shows up as
    // 00:00:01.500000.
    clock->advance(1.5);
    write(q, Json{{"device_id", "dev-2"}, {"type", "BOT_TICK"}, {"payload", {{"symbol", "ETHUSDT"}}}});
    write(p, Json{{"device_id", "dev-1"},
                  {"type", "ORDER_RESULT"},
                  {"command_id", "c-1"},
                  {"payload", {{"qty", "0.01"}, {"side", "Buy"}}}});

    const Json events = dev->events("dev-1");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Json{{"seq", 1},
                               {"event_id", ids[0]},
                               {"type", "COMMAND_CONSUMED"},
                               {"command_id", "c-1"},
                               {"payload", nullptr},
                               {"at", "2026-01-01T00:00:00.000000Z"}}));
    // Number 2 went to dev-2, so this device's list reads 1, 3. A reader must not take the gap for
    // a lost event.
    EXPECT_EQ(events[1]["seq"], 3);
    EXPECT_EQ(events[1]["event_id"], ids[2]);
    EXPECT_EQ(events[1]["payload"].dump(), R"({"qty":"0.01","side":"Buy"})") << "payload key order kept";
    EXPECT_EQ(events[1]["at"], "2026-01-01T00:00:01.500000Z");

    // The second argument is an exclusive cursor: after 1 leaves only event 3, and after 3 leaves
    // nothing. A client can pass the last number it saw and not get that event twice.
    const Json later = dev->events("dev-1", 1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["type"], "ORDER_RESULT");
    EXPECT_TRUE(dev->events("dev-1", 3).empty());
    EXPECT_EQ(dev->call("GET", "/dev/events?after=x").status, 400);
    // Without a device filter the events of both devices come back.
    EXPECT_EQ(dev->call("GET", "/dev/events").body["events"].size(), 3u);
}

// Heartbeats are accepted from a device that has not registered or paired. The one from dev-2 must
// stay out of dev-1's list.
TEST_F(BackendServerTest, HeartbeatsNeedNoTokenAndAreRecorded) {
    const auto r = runner("heartbeat", Json{{"runner_id", "r-1"}, {"device_id", "dev-1"}}, std::nullopt);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    clock->advance(12.0);
    runner("heartbeat", Json{{"runner_id", "r-1"}, {"device_id", "dev-1"}}, std::nullopt);
    runner("heartbeat", Json{{"runner_id", "r-2"}, {"device_id", "dev-2"}}, std::nullopt);
    const Json hb = dev->heartbeats("dev-1");
    ASSERT_EQ(hb.size(), 2u);
    EXPECT_EQ(hb[0], (Json{{"seq", 1},
                           {"runner_id", "r-1"},
                           {"device_id", "dev-1"},
                           {"at", "2026-01-01T00:00:00.000000Z"}}));
    EXPECT_EQ(hb[1]["at"], "2026-01-01T00:00:12.000000Z");
}

TEST_F(BackendServerTest, ChatsAreWrittenIntoTheStore) {
    const Json config = {{"symbol", "BTCUSDT"}, {"time_frame", "5m"}, {"market_type", "linear"}};
    dev->put_chat(Json{{"id", "chat-1"}, {"user_id", "sandbox-user"}, {"config_state", config}});
    // Same id, different column. The checks below expect one row holding both values, so a second
    // write merges into the row instead of replacing it or adding another.
    dev->put_chat(Json{{"id", "chat-1"}, {"user_id", "sandbox-user"}, {"config", config.dump()}});
    Query q;
    q.filters = {{"id", "chat-1"}, {"user_id", "sandbox-user"}};
    const Json rows = store.db()->select("chats", q);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["config_state"], config);
    EXPECT_EQ(rows[0]["config"], config.dump());
    EXPECT_TRUE(rows[0]["bot_config"].is_null());

    // A missing user_id and an unknown field are both refused with 400, and the row count at the
    // end shows that neither attempt left a partial row behind.
    EXPECT_EQ(dev->call("POST", "/dev/chats", Json{{"id", "c2"}}).status, 400);
    EXPECT_EQ(dev->call("POST", "/dev/chats", Json{{"id", "c2"}, {"user_id", "u"}, {"extra", 1}}).status,
              400);
    EXPECT_EQ(store.db()->select("chats", {}).size(), 1u);
}

// Fills events, heartbeats, commands, tokens, chats and an unused pairing code first, so that an
// empty result after the reset means something was cleared.
TEST_F(BackendServerTest, ResetForgetsEverything) {
    const auto p = dev->register_and_pair("dev-1");
    // Left unpaired on purpose, so the last check can tell that codes waiting to be paired are
    // forgotten too.
    const std::string code = dev->register_runner("r", "dev-1");
    dev->queue_text("dev-1", "/ping");
    runner("event", Json{{"type", "X"}}, p.token);
    runner("heartbeat", Json{{"device_id", "dev-1"}}, std::nullopt);
    dev->put_chat(Json{{"id", "c"}, {"user_id", "u"}});
    dev->reset();
    EXPECT_TRUE(dev->events("dev-1").empty());
    EXPECT_TRUE(dev->heartbeats("dev-1").empty());
    EXPECT_TRUE(dev->commands("dev-1").empty());
    EXPECT_TRUE(active_rows("dev-1").empty());
    EXPECT_TRUE(store.db()->select("chats", {}).empty());
    EXPECT_EQ(next_command(p).status, 401);
    EXPECT_EQ(dev->call("POST", "/dev/pair", Json{{"code", code}}).status, 404);
}

// A sandbox left running holds its ports: a second one must fail to start on them rather than
// share their connections.
TEST_F(BackendServerTest, APortAnotherServerHoldsIsRefused) {
    BackendServer second;
    EXPECT_THROW(second.start("127.0.0.1", backend->port()), std::runtime_error);
    StoreServer other_store;
    EXPECT_THROW(other_store.start("127.0.0.1", store.port()), std::runtime_error);
    EXPECT_EQ(dev->call("GET", "/dev/commands").status, 200);  // the first one still serves
}

// A known path with the wrong method gets the same 404 as an unknown path, and the body is still a
// JSON object that clients can parse.
TEST_F(BackendServerTest, UnknownRoutesAnswerJson) {
    const auto r = dev->call("GET", "/api/runner/next-command");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.is_object()) << r.text;
    EXPECT_EQ(dev->call("POST", "/nope", Json::object()).status, 404);
}

// Four threads post 25 events each at the same time. Nothing may be lost, no sequence number may
// be given twice, and each device's own events must keep the order they were sent in.
TEST_F(BackendServerTest, ParallelRunnersKeepEveryEvent) {
    std::vector<PairResult> runners;
    for (int i = 0; i < 4; ++i) {
        runners.push_back(dev->register_and_pair("dev-" + std::to_string(i)));
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (const auto& r : runners) {
        // The bodies carry no device id; the per-device lists below are filled from the token
        // alone. Threads only count successes, and the assertions wait until they are joined.
        threads.emplace_back([&, r] {
            DevClient c(backend->base_url());
            for (int i = 0; i < 25; ++i) {
                const auto reply =
                    c.call("POST", "/api/runner/event", Json{{"type", "PRICE_PING"}, {"payload", {{"i", i}}}},
                           {{"x-runner-token", r.token}});
                ok += reply.status == 200 ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 100);
    const Json all = dev->call("GET", "/dev/events").body["events"];
    ASSERT_EQ(all.size(), 100u);
    std::set<long long> seqs;
    for (const auto& e : all) {
        seqs.insert(e["seq"].get<long long>());
    }
    // A number given out twice would collapse in the set and leave fewer than 100.
    EXPECT_EQ(seqs.size(), 100u);
    for (int i = 0; i < 4; ++i) {
        const Json mine = dev->events("dev-" + std::to_string(i));
        ASSERT_EQ(mine.size(), 25u);
        for (int k = 0; k < 25; ++k) {
            EXPECT_EQ(mine[static_cast<std::size_t>(k)]["payload"]["i"], k) << "per-device arrival order";
        }
    }
    // The four thread clients plus the fixture's own client make five, though together they sent
    // more than 100 requests.
    EXPECT_EQ(backend->connection_count(), 5u) << "one kept-alive connection per client";
}

// Runs without the fixture: no store and no clock are set, only a folder to serve. The process id
// in the folder name keeps test processes running at the same time apart.
TEST(BackendConsole, StaticFilesAreServedAtTheRoot) {
    const auto dir = std::filesystem::temp_directory_path() / ("zerva-console-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server can be asked for it.
    std::ofstream(dir / "index.html") << "<!doctype html><title>console</title>";
    BackendOptions options;
    options.console_dir = dir.string();
    BackendServer backend(options);
    backend.start();
    net::HttpSession s;
    const auto r = s.request({"GET", backend.base_url() + "/", {}, {}, 5.0});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>console</title>"), std::string::npos);
    EXPECT_EQ(s.request({"GET", backend.base_url() + "/dev/events", {}, {}, 5.0}).status, 200)
        << "the API still answers beside the files";
    // The server is stopped before its folder is deleted, so it cannot be serving files that are
    // disappearing.
    backend.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zerva::sandbox
