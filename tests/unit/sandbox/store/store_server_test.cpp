#include "sandbox/store/store_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "net/http_session.h"

namespace zerva::sandbox {
namespace {

constexpr const char* KEY = "sandbox-anon-key";

struct Reply {
    long status;
    Json body;
    std::string text;
};

// Query string in the form the runner's own client writes it: name=value pairs, URL-encoded.
std::string query(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string q;
    for (const auto& [k, v] : params) {
        q += (q.empty() ? "?" : "&") + net::url_encode(k) + "=" + net::url_encode(v);
    }
    return q;
}

class StoreServerTest : public ::testing::Test {
  protected:
    void SetUp() override { server.start(); }

    Reply call(const std::string& method, const std::string& target,
               const std::optional<Json>& body = std::nullopt, bool representation = false,
               net::Headers auth = {{"apikey", KEY}, {"Authorization", "Bearer " + std::string(KEY)}}) {
        net::HttpRequest req;
        req.method = method;
        req.url = server.base_url() + target;
        req.headers = std::move(auth);
        if (body) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = body->dump();
        }
        if (representation) {
            req.headers.emplace_back("Prefer", "return=representation");
        }
        const auto r = session.request(req);
        Json parsed = r.body.empty() ? Json(nullptr) : Json::parse(r.body, nullptr, false);
        return {r.status, parsed, r.body};
    }

    Json rows(const std::string& table,
              const std::vector<std::pair<std::string, std::string>>& params = {{"select", "*"}}) {
        const auto r = call("GET", "/rest/v1/" + table + query(params));
        EXPECT_EQ(r.status, 200) << r.text;
        return r.body;
    }

    void seed_tokens() {
        const Json batch = Json::array({
            {{"token", "tok-a"},
             {"device_id", "dev-1"},
             {"code", "111111"},
             {"is_active", true},
             {"user_id", "u1"}},
            {{"token", "tok-b"},
             {"device_id", "dev-1"},
             {"code", "222222"},
             {"is_active", false},
             {"user_id", "u1"}},
            {{"token", "tok-c"},
             {"device_id", "dev-2"},
             {"code", "333333"},
             {"is_active", true},
             {"user_id", "u2"}},
        });
        const auto r = call("POST", "/rest/v1/runner_tokens", batch);
        ASSERT_EQ(r.status, 201) << r.text;
        ASSERT_TRUE(r.text.empty());
    }

    StoreServer server;
    net::HttpSession session;
};

TEST_F(StoreServerTest, BothKeyHeadersMustCarryTheAnonKey) {
    struct Case {
        const char* name;
        net::Headers headers;
        long status;
    };
    const std::string bearer = "Bearer " + std::string(KEY);
    const Case cases[] = {
        {"none", {}, 401},
        {"apikey only", {{"apikey", KEY}}, 401},
        {"bearer only", {{"Authorization", bearer}}, 401},
        {"wrong apikey", {{"apikey", "other"}, {"Authorization", bearer}}, 401},
        {"wrong bearer", {{"apikey", KEY}, {"Authorization", "Bearer other"}}, 401},
        {"bearer without scheme", {{"apikey", KEY}, {"Authorization", KEY}}, 401},
        {"both", {{"apikey", KEY}, {"Authorization", bearer}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto get = call("GET", "/rest/v1/runner_tokens?select=*", std::nullopt, false, c.headers);
        EXPECT_EQ(get.status, c.status);
        if (c.status == 401) {
            ASSERT_TRUE(get.body.is_object()) << get.text;
            EXPECT_EQ(get.body.value("message", ""), "Invalid API key");
            const auto post =
                call("POST", "/rest/v1/runner_tokens", Json{{"token", "sneaky"}}, false, c.headers);
            EXPECT_EQ(post.status, 401);
        }
    }
    EXPECT_TRUE(rows("runner_tokens").empty()) << "a refused insert must write nothing";
}

TEST_F(StoreServerTest, InsertAnswersRowsOnlyWhenAskedAndKeepsTypes) {
    const auto minimal = call("POST", "/rest/v1/runner_tokens", Json{{"token", "t1"}, {"device_id", "d1"}});
    EXPECT_EQ(minimal.status, 201);
    EXPECT_TRUE(minimal.text.empty());

    const auto rep =
        call("POST", "/rest/v1/runner_tokens",
             Json::array({{{"token", "t2"}, {"is_active", false}}, {{"token", "t3"}, {"is_active", "True"}}}),
             true);
    ASSERT_EQ(rep.status, 201) << rep.text;
    ASSERT_EQ(rep.body.size(), 2u);
    EXPECT_EQ(rep.body[0]["token"], "t2");
    EXPECT_EQ(rep.body[0]["is_active"], false);
    EXPECT_EQ(rep.body[1]["is_active"], true);
    EXPECT_TRUE(rep.body[1]["device_id"].is_null());

    const Json all = rows("runner_tokens");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["is_active"], true) << "a new token row is active unless told otherwise";
    const std::vector<std::string> keys = {"token",     "device_id", "code",
                                           "is_active", "user_id",   "last_seen_at"};
    std::vector<std::string> seen;
    for (const auto& [k, v] : all[0].items()) {
        seen.push_back(k);
    }
    EXPECT_EQ(seen, keys);
}

TEST_F(StoreServerTest, SelectWithColumnsFiltersOrderAndLimit) {
    seed_tokens();
    // The runner's own column list, blanks included.
    Json r = rows("runner_tokens", {{"select", "token, device_id, code, is_active"},
                                    {"code", "eq.111111"},
                                    {"is_active", "eq.True"},
                                    {"limit", "1"}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0],
              (Json{{"token", "tok-a"}, {"device_id", "dev-1"}, {"code", "111111"}, {"is_active", true}}));

    r = rows("runner_tokens", {{"select", "token"}, {"device_id", "eq.dev-1"}});
    ASSERT_EQ(r.size(), 2u);

    r = rows("runner_tokens", {{"select", "token"}, {"order", "token.desc"}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["token"], "tok-c");
    EXPECT_EQ(r[2]["token"], "tok-a");

    r = rows("runner_tokens", {{"select", "token"}, {"order", "device_id.asc,token.desc"}, {"limit", "2"}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["token"], "tok-b");
    EXPECT_EQ(r[1]["token"], "tok-a");

    r = rows("runner_tokens", {{"select", "user_id"}, {"token", "eq.tok-c"}, {"is_active", "eq.true"}});
    EXPECT_EQ(r, Json::array({{{"user_id", "u2"}}}));
}

TEST_F(StoreServerTest, BooleanFilterForms) {
    seed_tokens();
    struct Case {
        const char* value;
        const char* token;
        bool active;
    };
    const Case cases[] = {{"eq.True", "tok-a", true},
                          {"eq.true", "tok-a", true},
                          {"eq.False", "tok-b", false},
                          {"eq.false", "tok-b", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Json r =
            rows("runner_tokens",
                 {{"select", "token,is_active"}, {"device_id", "eq.dev-1"}, {"is_active", c.value}});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["token"], c.token);
        EXPECT_EQ(r[0]["is_active"], c.active);
    }
    const auto bad = call("GET", "/rest/v1/runner_tokens" + query({{"is_active", "eq.maybe"}}));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.value("code", ""), "22P02");
}

TEST_F(StoreServerTest, PatchWithAndWithoutRepresentation) {
    seed_tokens();
    const Json values = {
        {"device_id", "dev-9"}, {"last_seen_at", "2025-03-01T14:05:09.123456+00:00"}, {"is_active", true}};

    // The filter no longer matches after the write: the answer still lists the updated row.
    auto r =
        call("PATCH", "/rest/v1/runner_tokens" + query({{"token", "eq.tok-b"}, {"is_active", "eq.False"}}),
             values, true);
    ASSERT_EQ(r.status, 200) << r.text;
    ASSERT_EQ(r.body.size(), 1u);
    EXPECT_EQ(r.body[0]["device_id"], "dev-9");
    EXPECT_EQ(r.body[0]["is_active"], true);
    EXPECT_EQ(r.body[0]["code"], "222222");

    r = call("PATCH", "/rest/v1/runner_tokens" + query({{"token", "eq.tok-c"}}), Json{{"user_id", "u9"}});
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.text.empty());
    EXPECT_EQ(rows("runner_tokens", {{"select", "user_id"}, {"token", "eq.tok-c"}})[0]["user_id"], "u9");

    r = call("PATCH", "/rest/v1/runner_tokens" + query({{"token", "eq.nobody"}}), values, true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Json::array());

    // Several filters are ANDed: only dev-1's active row changes.
    r = call("PATCH", "/rest/v1/runner_tokens" + query({{"device_id", "eq.dev-1"}, {"is_active", "eq.true"}}),
             Json{{"code", "000000"}}, true);
    ASSERT_EQ(r.body.size(), 1u);
    EXPECT_EQ(r.body[0]["token"], "tok-a");
}

TEST_F(StoreServerTest, PatchWithoutFilterIsRefusedAndChangesNothing) {
    seed_tokens();
    const auto r = call("PATCH", "/rest/v1/runner_tokens", Json{{"is_active", false}}, true);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(rows("runner_tokens", {{"select", "token"}, {"is_active", "eq.true"}}).size(), 2u);
}

TEST_F(StoreServerTest, UnknownColumnsAreRefusedAndNothingRunsOrChanges) {
    seed_tokens();
    const std::string t = "/rest/v1/runner_tokens";
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::optional<Json> body;
    };
    const Case cases[] = {
        {"select", "GET", t + query({{"select", "token,x"}}), std::nullopt},
        {"select injection", "GET", t + query({{"select", "token;DROP TABLE runner_tokens"}}), std::nullopt},
        {"select injection with quote", "GET", t + query({{"select", "token\" FROM chats; --"}}),
         std::nullopt},
        {"filter key with quotes", "GET", t + query({{"tok\"en", "eq.tok-a"}}), std::nullopt},
        {"filter key with apostrophe", "GET", t + query({{"token' OR '1'='1", "eq.x"}}), std::nullopt},
        {"order", "GET", t + query({{"order", "nope.desc"}}), std::nullopt},
        {"patch filter", "PATCH", t + query({{"x", "eq.1"}}), Json{{"device_id", "d"}}},
        {"patch body", "PATCH", t + query({{"token", "eq.tok-a"}}),
         Json{{"device_id", "d"}, {"colour", "red"}}},
        {"insert body", "POST", t, Json::array({{{"token", "new-1"}}, {{"token", "new-2"}, {"x", 1}}})},
        {"patch select", "PATCH", t + query({{"token", "eq.tok-a"}, {"select", "nope"}}),
         Json{{"device_id", "d"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = call(c.method, c.target, c.body, true);
        EXPECT_EQ(r.status, 400) << r.text;
        ASSERT_TRUE(r.body.is_object()) << r.text;
        EXPECT_EQ(r.body.value("code", ""), "42703");
        const std::string message = r.body.value("message", "");
        EXPECT_NE(message.find("column"), std::string::npos) << message;
        EXPECT_NE(message.find("does not exist"), std::string::npos) << message;
    }
    const Json after = rows("runner_tokens");
    ASSERT_EQ(after.size(), 3u) << "table intact, no partial insert";
    EXPECT_EQ(after[0]["device_id"], "dev-1") << "no partial update";
    EXPECT_EQ(rows("chats").size(), 0u);
}

TEST_F(StoreServerTest, ValuesAreBoundNotSpliced) {
    seed_tokens();
    EXPECT_TRUE(rows("runner_tokens", {{"select", "token"}, {"token", "eq.x' OR '1'='1"}}).empty());
    const std::string nasty = "'); DROP TABLE chats; --\"";
    auto r = call("POST", "/rest/v1/chats", Json{{"id", nasty}, {"user_id", "u1"}}, true);
    ASSERT_EQ(r.status, 201) << r.text;
    const Json back = rows("chats", {{"select", "id"}, {"id", "eq." + nasty}});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["id"], nasty);
}

TEST_F(StoreServerTest, BadRequestsGetJsonErrorsAndChangeNothing) {
    seed_tokens();
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        long status;
    };
    const std::string t = "/rest/v1/runner_tokens";
    const Case cases[] = {
        {"unknown table", "GET", "/rest/v1/secrets?select=*", "", 404},
        {"unknown table insert", "POST", "/rest/v1/secrets", R"({"a":1})", 404},
        {"operator other than eq", "GET", t + query({{"token", "neq.tok-a"}}), "", 400},
        {"bad limit", "GET", t + query({{"limit", "-1"}}), "", 400},
        {"bad limit text", "GET", t + query({{"limit", "ten"}}), "", 400},
        {"bad order direction", "GET", t + query({{"order", "token.sideways"}}), "", 400},
        {"empty select item", "GET", t + query({{"select", "token,,code"}}), "", 400},
        {"patch not json", "PATCH", t + query({{"token", "eq.tok-a"}}), "{not json", 400},
        {"patch array", "PATCH", t + query({{"token", "eq.tok-a"}}), R"([{"code":"1"}])", 400},
        {"patch empty body", "PATCH", t + query({{"token", "eq.tok-a"}}), "", 400},
        {"insert not json", "POST", t, "nope", 400},
        {"insert scalar", "POST", t, "42", 400},
        {"insert array of non-objects", "POST", t, R"([1,2])", 400},
        {"boolean column given an object", "PATCH", t + query({{"token", "eq.tok-a"}}), R"({"is_active":{}})",
         400},
        {"duplicate token", "POST", t, R"([{"token":"fresh"},{"token":"tok-a"}])", 409},
        {"null token", "POST", t, R"({"token":null,"device_id":"x"})", 400},
        {"delete", "DELETE", t + query({{"token", "eq.tok-a"}}), "", 405},
        {"nested too deep", "POST", "/rest/v1/chats",
         R"({"id":"deep","config":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 400},
        {"oversized", "POST", t, R"({"token":")" + std::string(1024 * 1024 + 16, 'x') + "\"}", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::HttpRequest req{
            c.method,
            server.base_url() + c.target,
            {{"apikey", KEY},
             {"Authorization", "Bearer " + std::string(KEY)},
             {"Content-Type", "application/json"},
             {"Prefer", "return=representation"}},
            c.body.empty() && c.method == "GET" ? std::nullopt : std::optional<std::string>(c.body),
            10.0};
        const auto r = session.request(req);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        const Json body = Json::parse(r.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << r.body.substr(0, 300);
        EXPECT_TRUE(body.contains("message"));
    }
    const Json after = rows("runner_tokens");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0]["code"], "111111");
    EXPECT_EQ(after[0]["is_active"], true);
}

TEST_F(StoreServerTest, JsonColumnsComeBackAsJson) {
    const Json config = {{"symbol", "BTCUSDT"}, {"risk_pct", 1.5}, {"params", {{"rsi", 14}}}};
    auto r = call("POST", "/rest/v1/chats",
                  Json{{"id", "chat-1"},
                       {"user_id", "u1"},
                       {"config_state", config},
                       {"config", config.dump()},
                       {"bot_config", nullptr}},
                  true);
    ASSERT_EQ(r.status, 201) << r.text;
    const Json row =
        rows("chats", {{"select", "*"}, {"id", "eq.chat-1"}, {"user_id", "eq.u1"}, {"limit", "1"}})[0];
    EXPECT_EQ(row["config_state"], config);
    EXPECT_EQ(row["config"], config.dump()) << "a JSON string stays a string";
    EXPECT_TRUE(row["bot_config"].is_null());
    // Filtering on a JSON column is not an operation the store knows.
    r = call("GET", "/rest/v1/chats" + query({{"config", "eq.{}"}}));
    EXPECT_EQ(r.status, 400);
}

TEST_F(StoreServerTest, OneClientReusesOneConnection) {
    seed_tokens();
    for (int i = 0; i < 10; ++i) {
        rows("runner_tokens",
             {{"select", "token"}, {"device_id", "eq.dev-1"}, {"is_active", "eq.True"}, {"limit", "1"}});
    }
    EXPECT_EQ(server.connection_count(), 1u);
    net::HttpSession other;
    other.request({"GET", server.base_url() + "/rest/v1/chats", {{"apikey", KEY}}, {}, 5.0});
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST(StoreDbFile, RowsSurviveAReopenOfTheFile) {
    const auto path =
        std::filesystem::temp_directory_path() / ("zerva-store-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    {
        StoreDb db(path.string());
        db.insert("runner_tokens", Json{{"token", "keep"}, {"device_id", "d"}, {"is_active", true}});
    }
    {
        StoreDb db(path.string());
        Query q;
        q.filters = {{"token", "keep"}};
        const Json r = db.select("runner_tokens", q);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["device_id"], "d");
        EXPECT_EQ(r[0]["is_active"], true);
        db.clear();
        EXPECT_TRUE(db.select("runner_tokens", {}).empty());
    }
    std::filesystem::remove(path);
}

TEST(StoreDbDirect, UpsertInsertsThenUpdatesByKey) {
    StoreDb db;
    db.upsert("chats", "id", Json{{"id", "c1"}, {"user_id", "u1"}, {"config", {{"a", 1}}}});
    const Json r = db.upsert("chats", "id", Json{{"id", "c1"}, {"user_id", "u2"}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["user_id"], "u2");
    EXPECT_EQ(r[0]["config"], (Json{{"a", 1}})) << "keys not given keep their value";
    EXPECT_EQ(db.select("chats", {}).size(), 1u);
    EXPECT_THROW(db.select("nope", {}), StoreError);
}

}  // namespace
}  // namespace zerva::sandbox

namespace zerva::sandbox {
namespace {

TEST(StoreServerLifecycle, StopIsPromptWhileAClientKeepsItsConnection) {
    StoreServer server;
    const int port = server.start();
    EXPECT_GT(port, 0);
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(port));
    net::HttpSession kept;
    ASSERT_EQ(kept.request({"GET", server.base_url() + "/rest/v1/chats", {}, {}, 5.0}).status, 401);
    const auto start = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_THROW(kept.request({"GET", server.base_url() + "/rest/v1/chats", {}, {}, 2.0}),
                 net::ConnectionError);
}

TEST(StoreServerLifecycle, IdleKeptAliveClientsDoNotStarveANewOne) {
    StoreServer server;
    server.start();
    std::vector<std::unique_ptr<net::HttpSession>> idle;
    for (int i = 0; i < 24; ++i) {
        idle.push_back(std::make_unique<net::HttpSession>());
        ASSERT_EQ(idle.back()->request({"GET", server.base_url() + "/rest/v1/chats", {}, {}, 5.0}).status,
                  401);
    }
    net::HttpSession fresh;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fresh.request({"GET", server.base_url() + "/rest/v1/chats", {}, {}, 5.0}).status, 401);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(server.connection_count(), 25u);
}

TEST(StoreServerLifecycle, StopRightAfterStartDoesNotHang) {
    // A stop that waited for a client or a time-out would take seconds; twenty take far less.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        StoreServer server;
        ASSERT_GT(server.start(), 0);
        server.stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zerva::sandbox
