#include "runner/backend/data_store.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "net/http_session.h"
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

// A store stand-in for replies the sandbox store never gives; records every request and the
// client port of each (one port per TCP connection).
class ScriptedStore {
  public:
    struct Request {
        std::string method;
        std::string path;
        std::string query;  // raw, as sent
        std::string body;
        httplib::Headers headers;
        std::string header(const std::string& name) const { return testing::header_or_absent(headers, name); }
    };
    using Reply = testing::ScriptedReply;
    using Script = std::function<Reply(const Request&)>;

    explicit ScriptedStore(Script script) : _script(std::move(script)) {
        auto route = [this](const httplib::Request& req, httplib::Response& res) {
            const auto q = req.target.find('?');
            Request r{req.method, req.path, q == std::string::npos ? "" : req.target.substr(q + 1), req.body,
                      req.headers};
            {
                std::lock_guard lock(_mutex);
                _requests.push_back(r);
                _ports.insert(req.remote_port);
            }
            _script(r).write_to(res);
        };
        _server.http().Get(".*", route);
        _server.http().Patch(".*", route);
        _server.http().Post(".*", route);
        _server.start();
    }
    ~ScriptedStore() { _server.stop(); }
    ScriptedStore(const ScriptedStore&) = delete;
    ScriptedStore& operator=(const ScriptedStore&) = delete;

    std::string url() const { return _server.url(); }
    std::vector<Request> requests() {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    std::size_t connections() {
        std::lock_guard lock(_mutex);
        return _ports.size();
    }

  private:
    Script _script;
    testing::LoopbackServer _server;
    std::mutex _mutex;
    std::vector<Request> _requests;
    std::set<int> _ports;
};

// ---- wire form ----

struct QueryCase {
    const char* name;
    std::function<SupabaseQuery(SupabaseTable&)> build;
    const char* expected_query;
};

TEST(SupabaseWireForm, QueryParametersEncodedInOrder) {
    const std::vector<QueryCase> cases = {
        {"pairing-code lookup",
         [](SupabaseTable& t) {
             return t.select("token, device_id, code, is_active")
                 .eq("code", "A B&c")
                 .eq("is_active", true)
                 .limit(1);
         },
         "select=token%2C+device_id%2C+code%2C+is_active&code=eq.A+B%26c&is_active=eq.True&limit=1"},
        {"second filter replaces the first in place, limit 0 omitted, ascending order",
         [](SupabaseTable& t) {
             return t.select()
                 .eq("is_active", false)
                 .eq("device_id", "pc-Office")
                 .eq("is_active", true)
                 .order("last_seen_at")
                 .limit(0);
         },
         "select=%2A&is_active=eq.True&device_id=eq.pc-Office&order=last_seen_at.asc"},
        {"numbers and descending order",
         [](SupabaseTable& t) {
             return t.select("id").eq("id", 42).eq("flag", false).order("id", true).limit(5);
         },
         "select=id&id=eq.42&flag=eq.False&order=id.desc&limit=5"},
    };
    ScriptedStore store([](const ScriptedStore::Request&) {
        return ScriptedStore::Reply{200, R"([{"id":1}])"};
    });
    SimpleSupabaseClient client(store.url() + "//", "anon-key-1");
    EXPECT_EQ(client.url, store.url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = client.table("runner_tokens");
        const auto result = c.build(table).execute();
        const auto req = testing::last_of(store.requests());
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.path, "/rest/v1/runner_tokens");
        EXPECT_EQ(req.query, c.expected_query);
        EXPECT_EQ(req.header("apikey"), "anon-key-1");
        EXPECT_EQ(req.header("Authorization"), "Bearer anon-key-1");
        EXPECT_EQ(result.data, Json::parse(R"([{"id":1}])"));
        EXPECT_FALSE(result._status_code.has_value());
    }
}

TEST(SupabaseWireForm, UpdateSendsFiltersBodyAndAsksForTheRows) {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    const std::string reply =
        R"([{"token":")" + secret + R"(","device_id":"pc-1","note":")" + std::string(400, 'x') + R"("}])";
    ScriptedStore store([&](const ScriptedStore::Request&) { return ScriptedStore::Reply{200, reply}; });
    SimpleSupabaseClient client(store.url(), "k");
    testing::ScopedCapture capture;

    Json data = Json::object();
    data["device_id"] = "pc-1";
    data["is_active"] = true;
    const auto result = client.table("runner_tokens").update(data).eq("token", secret).execute();

    const auto req = testing::last_of(store.requests());
    EXPECT_EQ(req.method, "PATCH");
    EXPECT_EQ(req.query, "token=eq." + secret);
    EXPECT_EQ(req.body, R"({"device_id":"pc-1","is_active":true})");
    EXPECT_EQ(req.header("Prefer"), "return=representation");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("apikey"), "k");

    ASSERT_TRUE(result._status_code.has_value());
    EXPECT_EQ(*result._status_code, 200);
    EXPECT_EQ(result._response_text, reply.substr(0, 300));
    EXPECT_EQ(result.data, Json::parse(reply));

    const auto lines = capture->matching("[SUPABASE] UPDATE runner_tokens status=200 response=");
    ASSERT_EQ(lines.size(), 1u);
    // The reply carries the row, token included: the log line must not.
    EXPECT_EQ(lines[0].find(secret), std::string::npos);
    EXPECT_NE(lines[0].find(R"("token":"01234567...")"), std::string::npos);
}

TEST(SupabaseWireForm, NoContentGivesEmptyRowsAndInsertPostsWithoutQuery) {
    ScriptedStore store([](const ScriptedStore::Request& r) {
        return r.method == "POST" ? ScriptedStore::Reply{201, R"([{"id":7}])"}
                                  : ScriptedStore::Reply{204, ""};
    });
    SimpleSupabaseClient client(store.url(), "k");
    testing::ScopedCapture capture;

    const auto updated = client.table("chats").update({{"config", "x"}}).eq("id", "c1").execute();
    EXPECT_EQ(updated.data, Json::array());
    EXPECT_EQ(updated._status_code, 204);
    EXPECT_EQ(updated._response_text, "");
    EXPECT_TRUE(capture->contains("[SUPABASE] UPDATE chats status=204 response="));

    const auto inserted = client.table("chats").insert({{"id", "c2"}}).execute();
    const auto req = testing::last_of(store.requests());
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/rest/v1/chats");
    EXPECT_EQ(req.query, "");
    EXPECT_EQ(req.body, R"({"id":"c2"})");
    EXPECT_EQ(inserted._status_code, 201);
    EXPECT_EQ(inserted.data, Json::parse(R"([{"id":7}])"));
    EXPECT_TRUE(capture->contains(R"([SUPABASE] INSERT chats status=201 response=[{"id":7}])"));
}

TEST(SupabaseWireForm, ErrorStatusesRaiseWithTheStoreText) {
    ScriptedStore store([](const ScriptedStore::Request& r) {
        if (r.method == "GET") {
            return ScriptedStore::Reply{401, R"({"message":"Invalid API key"})"};
        }
        return ScriptedStore::Reply{
            400, R"({"code":"42703","message":"column runner_tokens.devic does not exist"})"};
    });
    SimpleSupabaseClient client(store.url(), "k");
    testing::ScopedCapture capture;

    try {
        (void)client.table("runner_tokens").select().execute();
        FAIL() << "a 401 must raise";
    } catch (const SupabaseError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(std::string(e.what()), R"(Supabase HTTP 401: {"message":"Invalid API key"})");
    }
    try {
        (void)client.table("runner_tokens").update({{"devic", 1}}).execute();
        FAIL() << "a 400 must raise";
    } catch (const SupabaseError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos);
    }
    // The DEBUG line comes before the raise.
    EXPECT_TRUE(capture->contains("[SUPABASE] UPDATE runner_tokens status=400 response={\"code\":\"42703\""));
}

// Replies no store gives: a redirect to another host (which must see neither the key nor the
// request), a body past the size cap, nesting past the depth limit. Each is a failed call.
TEST(SupabaseWireForm, HostileRepliesFailTheCall) {
    ScriptedStore elsewhere([](const ScriptedStore::Request&) {
        return ScriptedStore::Reply{200, R"([{"token":"tok-from-elsewhere-0123"}])"};
    });
    const std::string huge = "[{\"token\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}]";
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> reply;
        std::function<bool(const std::exception&)> expected;
    };
    const std::vector<Case> cases = {
        {"redirect 307",
         [&](httplib::Response& res) {
             res.status = 307;
             res.set_header("Location", elsewhere.url() + "/rest/v1/runner_tokens");
         },
         [](const std::exception& e) {
             const auto* s = dynamic_cast<const SupabaseError*>(&e);
             return s != nullptr && s->status() == 307;
         }},
        {"redirect 302",
         [&](httplib::Response& res) { res.set_redirect(elsewhere.url() + "/rest/v1/runner_tokens"); },
         [](const std::exception& e) {
             const auto* s = dynamic_cast<const SupabaseError*>(&e);
             return s != nullptr && s->status() == 302;
         }},
        {"3 MiB body", [&](httplib::Response& res) { res.set_content(huge, "application/json"); },
         [](const std::exception& e) { return dynamic_cast<const net::ConnectionError*>(&e) != nullptr; }},
        {"5000 levels", [&](httplib::Response& res) { res.set_content(deep, "application/json"); },
         [](const std::exception& e) { return dynamic_cast<const Json::parse_error*>(&e) != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoopbackServer store;
        store.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) { c.reply(res); });
        store.http().Patch(".*", [&](const httplib::Request&, httplib::Response& res) { c.reply(res); });
        store.start();
        SimpleSupabaseClient client(store.url(), "store-key-0123456789");
        try {
            (void)client.table("runner_tokens").select("token").execute();
            ADD_FAILURE() << "the query must fail";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.expected(e)) << e.what();
        }
        try {
            (void)client.table("runner_tokens").update({{"is_active", true}}).eq("token", "t").execute();
            ADD_FAILURE() << "the update must fail";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.expected(e)) << e.what();
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().header("apikey");
}

TEST(SupabaseWireForm, UnreachableStoreRaisesConnectionError) {
    std::string url;
    {
        ScriptedStore gone([](const ScriptedStore::Request&) { return ScriptedStore::Reply{}; });
        url = gone.url();
    }
    SimpleSupabaseClient client(url, "k");
    EXPECT_THROW((void)client.table("runner_tokens").select().execute(), net::ConnectionError);
}

TEST(SupabaseWireForm, OneConnectionForManyCalls) {
    ScriptedStore store([](const ScriptedStore::Request&) { return ScriptedStore::Reply{200, "[]"}; });
    SimpleSupabaseClient client(store.url(), "k");
    for (int i = 0; i < 30; ++i) {
        (void)client.table("runner_tokens").select("token").eq("device_id", "d").limit(1).execute();
    }
    EXPECT_EQ(store.requests().size(), 30u);
    EXPECT_EQ(store.connections(), 1u);
}

TEST(SupabaseText, RedactionKeepsTheRest) {
    EXPECT_EQ(redact_token_values(R"([{"token":"abcdefghijkl","device_id":"x"},{"token": "zyxwvutsrq"}])"),
              R"([{"token":"abcdefgh...","device_id":"x"},{"token": "zyxwvuts..."}])");
    // A reply cut in the middle of the token.
    EXPECT_EQ(redact_token_values(R"([{"token":"abcdefghijk)"), R"([{"token":"abcdefgh...)");
    EXPECT_EQ(redact_token_values(R"({"device_id":"x"})"), R"({"device_id":"x"})");
}

// ---- RunnerService against a scripted store ----

class DataStoreServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = common::settings();
        for (const char* key : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RUNNER_PAIRING_CODE", "DEVICE_ID"}) {
            s.erase(key);
        }
        _clock = std::make_shared<testing::FakeClock>();
        RunnerServiceOptions options;
        options.clock = _clock;
        options.config_base = _dir.path() / "appdata";
        options.home_dir = _dir.path() / "home";
        options.program_dir = _dir.path() / "program";
        _service = std::make_unique<RunnerService>(options);
    }

    void point_at(const std::string& url, const std::string& key = "k") {
        common::settings().set("SUPABASE_URL", url);
        common::settings().set("SUPABASE_ANON_KEY", key);
    }

    testing::SettingsSnapshot _settings;
    testing::TempDir _dir;
    std::shared_ptr<testing::FakeClock> _clock;
    std::unique_ptr<RunnerService> _service;
};

TEST_F(DataStoreServiceTest, MissingSettingsGiveNoClientAndTheMessage) {
    struct Case {
        const char* url;
        const char* key;
        const char* message;
    };
    const Case cases[] = {
        {"", "k", "Variabili Supabase mancanti o vuote: SUPABASE_URL"},
        {"http://127.0.0.1:1", "  ", "Variabili Supabase mancanti o vuote: SUPABASE_ANON_KEY"},
        {"  ", "", "Variabili Supabase mancanti o vuote: SUPABASE_URL, SUPABASE_ANON_KEY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        point_at(c.url, c.key);
        testing::ScopedCapture capture;
        EXPECT_EQ(probe(_service)._create_supabase_client(), nullptr);
        EXPECT_EQ(_service->get_last_error(), c.message);
        EXPECT_TRUE(capture->contains(c.message));
    }
}

TEST_F(DataStoreServiceTest, WithoutClientTheNotPairedLineIsLoggedOncePerStretch) {
    probe(_service)._device_id = "pc-test";
    testing::ScopedCapture capture;
    EXPECT_EQ(_service->resolve_runner_token(), std::nullopt);
    EXPECT_EQ(_service->resolve_runner_token(), std::nullopt);
    EXPECT_EQ(capture->matching("Runner non ancora collegato. In attesa pairing...").size(), 1u);
    EXPECT_EQ(probe(_service)._current_client(), nullptr);

    // A successful lookup re-arms the line.
    ScriptedStore store([](const ScriptedStore::Request&) {
        return ScriptedStore::Reply{200, R"([{"token":"tok-1","device_id":"pc-test","is_active":true}])"};
    });
    point_at(store.url());
    EXPECT_EQ(_service->resolve_runner_token(), "tok-1");
    EXPECT_TRUE(capture->contains("Client Supabase creato (SimpleSupabaseClient)"));
    probe(_service)._replace_client(nullptr);
    common::settings().erase("SUPABASE_URL");
    EXPECT_EQ(_service->resolve_runner_token(), std::nullopt);
    EXPECT_EQ(capture->matching("Runner non ancora collegato. In attesa pairing...").size(), 2u);
}

TEST_F(DataStoreServiceTest, FailedPairingCodeQueryEndsTheLookup) {
    ScriptedStore store([](const ScriptedStore::Request& r) {
        if (r.query.find("code=eq.") != std::string::npos) {
            return ScriptedStore::Reply{500, R"({"message":"boom"})"};
        }
        return ScriptedStore::Reply{200, R"([{"token":"tok-device"}])"};
    });
    point_at(store.url());
    common::settings().set("RUNNER_PAIRING_CODE", " 123456 ");
    probe(_service)._device_id = "pc-test";
    testing::ScopedCapture capture;

    EXPECT_EQ(_service->resolve_runner_token(), std::nullopt);
    const auto reqs = store.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query,
              "select=token%2C+device_id%2C+code%2C+is_active&code=eq.123456&is_active=eq.True&limit=1");
    EXPECT_TRUE(capture->contains(
        R"([RUNNER] Failed to resolve runner token from runner_tokens: Supabase HTTP 500: {"message":"boom"})"));
    EXPECT_TRUE(capture->contains("Runner non ancora collegato. In attesa pairing..."));
    probe(_service)._replace_client(nullptr);
}

TEST_F(DataStoreServiceTest, OnlyAListOfRowsCanSayThereIsNoToken) {
    struct Case {
        const char* body;
        bool warns;  // the lookup-failure warning instead of a quiet "no token"
    };
    const Case cases[] = {
        {"[]", false},
        {R"([{"token":""}])", false},
        {R"([{"device_id":"pc-test"}])", false},
        {R"({"token":"tok-in-an-object-0123"})", true},
        {"{}", true},
        {R"("tok")", true},
        {"null", true},
        {R"(["tok-in-a-list"])", true},
        {"<html>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ScriptedStore store([&c](const ScriptedStore::Request&) {
            return ScriptedStore::Reply{200, c.body};
        });
        probe(_service)._replace_client(nullptr);
        point_at(store.url());
        probe(_service)._device_id = "pc-test";
        testing::ScopedCapture capture;
        EXPECT_EQ(_service->resolve_runner_token(), std::nullopt);
        const auto warnings =
            capture->matching("[RUNNER] Failed to resolve runner token from runner_tokens: ");
        EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
        for (const auto& line : capture->lines()) {
            EXPECT_EQ(line.message.find("tok-in-an-object-0123"), std::string::npos) << line.message;
        }
        probe(_service)._replace_client(nullptr);
    }
}

TEST_F(DataStoreServiceTest, ACredentialThatCannotGoIntoAHeaderFailsCreationWithItsTrace) {
    point_at("http://127.0.0.1:1", "sandbox-anon-key\r\nX-Injected: 1");
    testing::ScopedCapture capture;
    EXPECT_EQ(probe(_service)._create_supabase_client(), nullptr);
    const auto lines = capture->matching("Errore creazione client Supabase: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].rfind("Errore creazione client Supabase: SUPABASE_ANON_KEY contiene caratteri di controllo\n"
                       "Traceback (most recent call last):\n",
                       0),
        0u)
        << lines[0];
    EXPECT_EQ(_service->get_last_error(),
              "Errore creazione client: SUPABASE_ANON_KEY contiene caratteri di controllo");
}

TEST_F(DataStoreServiceTest, RowUpdateOutcomes) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool result;
        const char* line;
    };
    const Case cases[] = {
        {"row returned", 200, R"([{"token":"tok-abcdefgh-123","device_id":"pc-test"}])", true,
         "device_id set on runner_tokens: pc-test for token tok-abcd..."},
        {"no row", 200, "[]", false,
         "[RUNNER] runner_tokens update: token non trovato o nessuna riga aggiornata (verifica che il runner "
         "token "
         "sia corretto)"},
        {"no content", 204, "", false,
         "[RUNNER] runner_tokens update: token non trovato o nessuna riga aggiornata"},
        {"unexpected status without body", 202, "", false,
         "[RUNNER] runner_tokens update failed: status=202 response=N/A"},
        {"unexpected status with body", 201, R"([{"token":"tok-abcdefgh-123"}])", false,
         R"([RUNNER] runner_tokens update failed: status=201 response=[{"token":"tok-abcd..."}])"},
        {"error status", 500, "boom", false, "[RUNNER] runner_tokens update failed: Supabase HTTP 500: boom"},
        {"missing column", 400, R"({"message":"Column runner_tokens.device_id Does Not Exist"})", false,
         R"([RUNNER] runner_tokens update: colonna device_id potrebbe non esistere: Supabase HTTP 400: {"message":"Column)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStore store([&](const ScriptedStore::Request& r) {
            if (r.method == "GET") {
                return ScriptedStore::Reply{200, R"([{"token":"tok-abcdefgh-123"}])"};
            }
            return ScriptedStore::Reply{c.status, c.body};
        });
        point_at(store.url());
        probe(_service)._device_id = "pc-test";
        probe(_service)._replace_client(probe(_service)._create_supabase_client());
        testing::ScopedCapture capture;

        EXPECT_EQ(probe(_service)._update_runner_token_device_id(), c.result);
        EXPECT_TRUE(capture->contains(c.line));
        const auto reqs = store.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].method, "PATCH");
        EXPECT_EQ(reqs[1].query, "token=eq.tok-abcdefgh-123");
        // The fake clock's wall time, with microseconds and the store's offset form.
        EXPECT_EQ(
            reqs[1].body,
            R"({"device_id":"pc-test","last_seen_at":"2026-01-01T00:00:00.000000+00:00","is_active":true})");
        // Only the 8-character prefix of the token ever reaches the log.
        for (const auto& line : capture->lines()) {
            EXPECT_EQ(line.message.find("tok-abcdefgh-123"), std::string::npos) << line.message;
        }
        probe(_service)._replace_client(nullptr);  // closes the connection before the store stops
    }
}

TEST_F(DataStoreServiceTest, RowUpdateNeedsClientDeviceIdAndToken) {
    ScriptedStore store([](const ScriptedStore::Request&) { return ScriptedStore::Reply{200, "[]"}; });
    point_at(store.url());
    // No client yet.
    probe(_service)._device_id = "pc-test";
    EXPECT_FALSE(probe(_service)._update_runner_token_device_id());
    EXPECT_TRUE(store.requests().empty());
    // No device id.
    probe(_service)._replace_client(probe(_service)._create_supabase_client());
    probe(_service)._device_id = std::nullopt;
    EXPECT_FALSE(probe(_service)._update_runner_token_device_id());
    EXPECT_TRUE(store.requests().empty());
    // No token: only the lookup goes out.
    probe(_service)._device_id = "pc-test";
    EXPECT_FALSE(probe(_service)._update_runner_token_device_id());
    const auto reqs = store.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    probe(_service)._replace_client(nullptr);
}

TEST_F(DataStoreServiceTest, ReplacedClientStaysAliveForItsUser) {
    ScriptedStore store([](const ScriptedStore::Request&) { return ScriptedStore::Reply{200, "[]"}; });
    point_at(store.url());
    probe(_service)._replace_client(probe(_service)._create_supabase_client());
    const auto in_use = probe(_service)._current_client();
    ASSERT_NE(in_use, nullptr);
    probe(_service)._replace_client(nullptr);
    // The holder's copy still works after the service dropped it.
    EXPECT_EQ(in_use->table("runner_tokens").select().execute().data, Json::array());
}

// ---- RunnerService against the sandbox store ----

class DataStoreSandboxTest : public DataStoreServiceTest {
  protected:
    void SetUp() override {
        DataStoreServiceTest::SetUp();
        zerva::testing::SandboxStackOptions options;
        options.exchange = false;
        _stack = std::make_unique<zerva::testing::SandboxStack>(options);
        _stack->apply_settings();
    }
    void TearDown() override {
        _service.reset();
        _stack.reset();
    }
    void seed(const Json& rows) {
        SimpleSupabaseClient client(_stack->store_url(), _stack->options().anon_key);
        (void)client.table("runner_tokens").insert(rows).execute();
    }
    Json row_of(const std::string& token) {
        SimpleSupabaseClient client(_stack->store_url(), _stack->options().anon_key);
        return client.table("runner_tokens").select().eq("token", token).execute().data;
    }

    std::unique_ptr<zerva::testing::SandboxStack> _stack;
};

TEST_F(DataStoreSandboxTest, TokenLookupOrderAndRules) {
    seed(Json::parse(R"([
        {"token":"tok-code-row","device_id":"pc-other","code":"123456","is_active":true},
        {"token":"tok-device-row","device_id":"pc-me","is_active":true},
        {"token":"tok-inactive","device_id":"pc-off","code":"777777","is_active":false},
        {"token":"","device_id":"pc-empty","code":"888888","is_active":true}
    ])"));
    struct Case {
        const char* name;
        const char* code;
        const char* device_id;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"pairing code first", "123456", "pc-me", "tok-code-row"},
        {"code matching no row falls back to the device", "999999", "pc-me", "tok-device-row"},
        {"device alone", "  ", "pc-me", "tok-device-row"},
        {"inactive rows are never returned", "777777", "pc-off", std::nullopt},
        {"empty token is no token", "888888", "pc-empty", std::nullopt},
        {"empty token on the code row leaves it to the device", "888888", "pc-me", "tok-device-row"},
        {"nothing for the device", "", "pc-nobody", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::settings().set("RUNNER_PAIRING_CODE", c.code);
        probe(_service)._device_id = c.device_id;
        EXPECT_EQ(_service->resolve_runner_token(), c.token);
        EXPECT_EQ(probe(_service)._runner_token_missing_logged, !c.token.has_value());
    }
}

TEST_F(DataStoreSandboxTest, RefusedLookupWarnsAndSkipsBackendCalls) {
    _stack->dev().register_and_pair("pc-me");
    common::settings().set("SUPABASE_ANON_KEY", "not-the-key");
    probe(_service)._device_id = "pc-me";
    testing::ScopedCapture capture;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(_service->resolve_runner_token(), std::nullopt);
    EXPECT_EQ(probe(_service)._get_pending_command(), std::nullopt);
    EXPECT_TRUE(probe(_service)._write_event("BOT_TICK").is_null());
    const std::string out = ::testing::internal::GetCapturedStdout();

    const auto warnings =
        capture->matching("[RUNNER] Failed to resolve runner token from runner_tokens: Supabase HTTP 401");
    EXPECT_EQ(warnings.size(), 3u);
    EXPECT_EQ(capture->matching("Runner non ancora collegato. In attesa pairing...").size(), 1u);
    EXPECT_FALSE(capture->contains("[POLL] requesting next-command"));
    EXPECT_NE(out.find("[RUNNER ERROR] runner_token NON trovato"), std::string::npos);
    EXPECT_TRUE(_stack->dev().events("pc-me").empty());
}

TEST_F(DataStoreSandboxTest, RowUpdateWritesDeviceTimeAndFlag) {
    seed(Json::parse(
        R"([{"token":"tok-row-0123456789","device_id":"pc-old","code":"424242","is_active":true}])"));
    common::settings().set("RUNNER_PAIRING_CODE", "424242");
    probe(_service)._device_id = "pc-new";
    probe(_service)._replace_client(probe(_service)._create_supabase_client());
    testing::ScopedCapture capture;

    EXPECT_TRUE(probe(_service)._update_runner_token_device_id());
    EXPECT_TRUE(capture->contains("device_id set on runner_tokens: pc-new for token tok-row-..."));
    const Json rows = row_of("tok-row-0123456789");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["device_id"], "pc-new");
    EXPECT_EQ(rows[0]["last_seen_at"], "2026-01-01T00:00:00.000000+00:00");
    EXPECT_EQ(rows[0]["is_active"], true);
    // The row now answers the device-id lookup as well.
    common::settings().erase("RUNNER_PAIRING_CODE");
    EXPECT_EQ(_service->resolve_runner_token(), "tok-row-0123456789");
}

TEST_F(DataStoreSandboxTest, UnknownColumnIsTheStoreError) {
    SimpleSupabaseClient client(_stack->store_url(), _stack->options().anon_key);
    try {
        (void)client.table("runner_tokens").update({{"no_such", 1}}).eq("token", "x").execute();
        FAIL() << "an unknown column must raise";
    } catch (const SupabaseError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
}

TEST_F(DataStoreSandboxTest, LookupsOnOtherThreadsSurviveClientReplacement) {
    seed(Json::parse(R"([{"token":"tok-threads","device_id":"pc-me","is_active":true}])"));
    probe(_service)._device_id = "pc-me";
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                if (_service->resolve_runner_token() != std::optional<std::string>("tok-threads")) {
                    ++wrong;
                }
                (void)_service->get_last_error();
            }
        });
    }
    // The poll thread's start replaces the client while the tray thread looks tokens up.
    for (int i = 0; i < 20; ++i) {
        probe(_service)._replace_client(probe(_service)._create_supabase_client());
    }
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zerva::runner
