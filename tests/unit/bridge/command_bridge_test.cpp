#include "bridge/command_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "bridge/command_queue.h"
#include "bridge/env_file.h"
#include "bridge_fixture.h"
#include "common/deploy_config.h"
#include "raw_http.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"

namespace zerva::bridge {
namespace {

using testing::ALLOWED_ORIGIN;
using testing::post_request;
using testing::raw_exchange;
using testing::RawAnswer;
using testing::read_text;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The charset separates two families of answers: the FIXED bodies below go out without it, while
// refusals, key answers and preflight-free errors such as 501 carry it. json_headers() checks the
// pairing for each case.
constexpr const char* JSON_UTF8 = "application/json; charset=utf-8";
constexpr const char* JSON_PLAIN = "application/json";
// The FIXED bodies have a space after each colon, unlike the compact JSON of the other answers.
// Bodies are compared byte for byte, so the spacing is part of the contract.
constexpr const char* FIXED_OK = "{\"ok\": true}";
constexpr const char* FIXED_INTERNAL = "{\"ok\": false, \"error\": \"internal\"}";
// One body under two statuses: 400 when a key field is absent or null, 200 when it is present but
// empty or blank.
constexpr const char* EMPTY_KEYS =
    R"({"ok":false,"error_code":"invalid_credentials","error":"Inserisci API Key e API Secret."})";
// The fake clock's wall start, in milliseconds.
constexpr std::int64_t QUEUE_MS = 1767225600000;

constexpr const char* FORM = "application/x-www-form-urlencoded";

// A queued PING whose body is `size` bytes long.
std::string padded_ping(std::size_t size) {
    // The frame is 26 bytes, so a size of 20480 gets 20454 x's. The size must be at least 26:
    // below that the unsigned subtraction wraps round and std::string throws.
    const std::string frame = R"({"action":"PING","pad":""})";
    return R"({"action":"PING","pad":")" + std::string(size - frame.size(), 'x') + "\"}";
}

// Sorting both sides makes a comparison ignore header order but not repetition: a header sent
// twice stays in the list twice and fails the test. The parameter is a copy, so the answer keeps
// its own order.
HeaderList sorted(HeaderList h) {
    std::sort(h.begin(), h.end());
    return h;
}

// Every JSON answer carries exactly these headers.
HeaderList json_headers(const std::string& content_type, std::size_t length) {
    // The whole list is compared, so an additional header fails a test just as an absent one does.
    // The length is counted in bytes, which matters for bodies holding UTF-8 text.
    return sorted({{"Content-Type", content_type},
                   {"Access-Control-Allow-Origin", ALLOWED_ORIGIN},
                   {"Vary", "Origin"},
                   {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Content-Type"},
                   {"Access-Control-Allow-Private-Network", "true"},
                   {"Content-Length", std::to_string(length)},
                   {"Connection", "close"}});
}

// A file that cannot be read gives no lines, so a count of 0 does not prove that the file is
// absent. Tests that need that ask std::filesystem::exists().
std::vector<std::string> file_lines(const std::filesystem::path& p) {
    const auto text = platform::read_file(p);
    return text ? split_lines(*text) : std::vector<std::string>{};
}

class BridgeTest : public testing::SimulatorFixture {
  protected:
    void SetUp() override {
        SimulatorFixture::SetUp();
        server = std::make_unique<BridgeServer>(options());
        port = server->start(0);
    }
    void TearDown() override {
        server->stop();
        SimulatorFixture::TearDown();
    }
    BridgeOptions options() {
        BridgeOptions o;
        o.app_data_base = tmp.path();
        o.clock = clock;
        o.queue_ids = std::make_shared<QueueIdSequence>();
        o.console = [this](const std::string& line) { console.add(line); };
        return o;
    }
    RawAnswer post(const std::string& target, const std::string& body,
                   const std::vector<std::string>& extra = {}) {
        return raw_exchange(port, post_request(target, body, extra));
    }
    std::filesystem::path env_path() const { return tmp.path() / "ZervaRunner" / ".env"; }
    std::filesystem::path queue_path() const { return commands_file(tmp.path()); }
    // Every log line and console line so far, for secrecy checks.
    std::vector<std::string> everything_written() {
        std::vector<std::string> out = console.lines();
        for (const auto& l : logs->lines()) {
            out.push_back(l.message);
        }
        return out;
    }

    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    testing::ConsoleLines console;
    testing::ScopedCapture logs;
    // Declared after the clock, the console and the log capture, so it is destroyed before them.
    // The server's options point into this fixture, and moving the member up would leave the
    // server alive after the console is gone.
    std::unique_ptr<BridgeServer> server;
    int port = 0;
};

// One server takes all the rows in turn, so their order matters: the queued column is a running
// total. The first three rows raise it from 0 to 3, the refusals leave it there, and the
// form-encoded JSON of 20 KiB makes it 4.
TEST_F(BridgeTest, AnswersOfThePostTable) {
    const std::string padding(BRIDGE_MAX_BODY - std::string(R"({"action":"PING","pad":""})").size(), 'x');
    const std::string exactly_max = R"({"action":"PING","pad":")" + padding + "\"}";
    // Guards the padding arithmetic. If it were one byte short, the row for a body of exactly the
    // limit would pass without testing the boundary, whose other side is the row declaring
    // BRIDGE_MAX_BODY + 1.
    ASSERT_EQ(exactly_max.size(), BRIDGE_MAX_BODY);
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
        const char* content_type;
        std::size_t queued;  // lines the queue file holds afterwards
    };
    // Offers compression that the bridge must not use: the expected headers have no
    // Content-Encoding, and the body is compared as plain text.
    const std::string gz = "Accept-Encoding: gzip, deflate, br";
    // Rows that spell out the request do so to control Content-Length. The two oversized ones
    // among them send no body at all, so the 413 has to come from the declared length alone. The
    // huge length does not fit in 64 bits and must still count as too large, not as unreadable,
    // which would be 400.
    const std::vector<Case> cases = {
        {"queued", post_request("/command", R"({"action":"STATUS"})", {gz}), 200, FIXED_OK, JSON_PLAIN, 1},
        {"queued from the allowed origin",
         post_request("/command", R"({"action":"STATUS"})", {gz, std::string("Origin: ") + ALLOWED_ORIGIN}),
         200, FIXED_OK, JSON_PLAIN, 2},
        {"body of exactly the limit", post_request("/command", exactly_max), 200, FIXED_OK, JSON_PLAIN, 3},
        {"other origin",
         post_request("/command", R"({"action":"STATUS"})", {"Origin: http://localhost:5173"}), 403,
         R"({"ok":false,"error":"origin_not_allowed"})", JSON_UTF8, 3},
        {"opaque origin", post_request("/command", R"({"action":"STATUS"})", {"Origin: null"}), 403,
         R"({"ok":false,"error":"origin_not_allowed"})", JSON_UTF8, 3},
        {"trailing slash", post_request("/command/", R"({"action":"STATUS"})", {gz}), 404,
         R"({"ok":false,"error":"not_found"})", JSON_UTF8, 3},
        {"query string", post_request("/command?x=1", R"({"action":"STATUS"})"), 404,
         R"({"ok":false,"error":"not_found"})", JSON_UTF8, 3},
        {"other path", post_request("/", "{}"), 404, R"({"ok":false,"error":"not_found"})", JSON_UTF8, 3},
        {"empty body", post_request("/command", ""), 500, FIXED_INTERNAL, JSON_PLAIN, 3},
        {"no Content-Length counts as empty", "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 500,
         FIXED_INTERNAL, JSON_PLAIN, 3},
        {"not JSON", post_request("/command", "action=STATUS", {gz}), 500, FIXED_INTERNAL, JSON_PLAIN, 3},
        {"not an object", post_request("/command", R"(["STATUS"])"), 500, FIXED_INTERNAL, JSON_PLAIN, 3},
        {"byte-order mark", post_request("/command", "\xEF\xBB\xBF{\"action\":\"STATUS\"}"), 500,
         FIXED_INTERNAL, JSON_PLAIN, 3},
        {"invalid UTF-8", post_request("/command", "{\"action\":\"\xff\"}"), 500, FIXED_INTERNAL, JSON_PLAIN,
         3},
        {"unreadable qty", post_request("/command", R"({"action":"OPEN_LONG","qty":"abc"})"), 500,
         FIXED_INTERNAL, JSON_PLAIN, 3},
        {"keys without api_key",
         post_request("/command", R"({"action":"SET_API_KEYS","api_secret":"s"})", {gz}), 400, EMPTY_KEYS,
         JSON_UTF8, 3},
        {"keys with null api_secret",
         post_request("/command", R"({"action":"SET_API_KEYS","api_key":"k","api_secret":null})"), 400,
         EMPTY_KEYS, JSON_UTF8, 3},
        {"keys with empty api_key",
         post_request("/command", R"({"action":"SET_API_KEYS","api_key":"","api_secret":"s"})"), 200,
         EMPTY_KEYS, JSON_UTF8, 3},
        {"body over the limit",
         "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             std::to_string(BRIDGE_MAX_BODY + 1) + "\r\n\r\n",
         413, R"({"ok":false,"error":"payload_too_large"})", JSON_UTF8, 3},
        {"huge length",
         "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413,
         R"({"ok":false,"error":"payload_too_large"})", JSON_UTF8, 3},
        {"negative length", "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n{}", 400,
         R"({"ok":false,"error":"invalid_content_length"})", JSON_UTF8, 3},
        {"unreadable length", "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2x\r\n\r\n{}",
         400, R"({"ok":false,"error":"invalid_content_length"})", JSON_UTF8, 3},
        {"two lengths",
         "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
         R"({"ok":false,"error":"invalid_content_length"})", JSON_UTF8, 3},
        // A foreign page is refused before its body or its length is looked at.
        {"other origin with an oversized body",
         post_request("/command", std::string(70 * 1024, 'x'), {"Origin: http://evil.example"}), 403,
         R"({"ok":false,"error":"origin_not_allowed"})", JSON_UTF8, 3},
        {"other origin with an unreadable length",
         "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: "
         "2x\r\n\r\n{}",
         403, R"({"ok":false,"error":"origin_not_allowed"})", JSON_UTF8, 3},
        // The content type changes nothing: the same limit, the body read as JSON.
        {"form-encoded JSON of 20 KiB", post_request("/command", padded_ping(20 * 1024), {}, FORM), 200,
         FIXED_OK, JSON_PLAIN, 4},
        {"form-encoded form of 20 KiB",
         post_request("/command", "a=" + std::string(20 * 1024, 'b'), {}, FORM), 500, FIXED_INTERNAL,
         JSON_PLAIN, 4},
        {"form-encoded 70 KiB", post_request("/command", padded_ping(70 * 1024), {}, FORM), 413,
         R"({"ok":false,"error":"payload_too_large"})", JSON_UTF8, 4},
        {"70 KiB sent", post_request("/command", padded_ping(70 * 1024)), 413,
         R"({"ok":false,"error":"payload_too_large"})", JSON_UTF8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer a = raw_exchange(port, c.request);
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw.substr(0, 400);
        EXPECT_EQ(a.body, c.body) << c.name;
        EXPECT_EQ(sorted(a.headers), json_headers(c.content_type, c.body.size())) << c.name;
        // The file is read as soon as the answer is in, so the bridge must append the line before
        // it answers. A refusal must leave the count where the row before left it.
        EXPECT_EQ(file_lines(queue_path()).size(), c.queued) << c.name;
    }
    // The rows with SET_API_KEYS all lack a usable key or secret, so none may get as far as
    // creating .env.
    EXPECT_FALSE(std::filesystem::exists(env_path()));
    // The target is logged with its query string even though the answer is 404.
    EXPECT_EQ(logs->matching("[BRIDGE] POST /command?x=1").size(), 1u);
    // One log line for each row answered with 500: empty body, no length, not JSON, an array,
    // byte-order mark, invalid UTF-8, unreadable qty and the form text. A new row with status 500
    // raises this number.
    EXPECT_EQ(logs->matching("[BRIDGE] errore in do_POST").size(), 8u);
}

TEST_F(BridgeTest, OtherMethodsAndUnreadableRequestsGetJsonAnswers) {
    const std::string not_served = R"({"ok":false,"error":"not_implemented"})";
    const std::string bad = R"({"ok":false,"error":"bad_request"})";
    // The last request is a POST to the served path whose header line is about 10000 bytes long.
    // Had its headers been accepted, the absent body would have given 500, so the 400 shows that
    // it was refused while the headers were read.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases = {
        {"GET /command HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {501, not_served}},
        {"PUT /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", {501, not_served}},
        {"DELETE /command HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {501, not_served}},
        {"POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(10000, 'a') + "\r\n\r\n",
         {400, bad}},
    };
    for (const auto& [request, expected] : cases) {
        SCOPED_TRACE(request);
        const RawAnswer a = raw_exchange(port, request);
        EXPECT_EQ(a.status, expected.first) << request.substr(0, 20);
        EXPECT_EQ(a.body, expected.second) << request.substr(0, 20);
        // Even a request that could not be read gets the full set of cross-origin headers. Without
        // them a browser would hide the error body from the web page.
        EXPECT_EQ(sorted(a.headers), json_headers(JSON_UTF8, expected.second.size()))
            << request.substr(0, 20);
    }
    // Checks for the file itself, since a count of lines could not tell an empty queue from one
    // that was never created.
    EXPECT_FALSE(std::filesystem::exists(queue_path()));
}

TEST_F(BridgeTest, PreflightEchoesTheRequestedHeaders) {
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::string> extra;
        std::string allow_headers;
    };
    // The requested header list is echoed as sent, and Content-Type stands in when the browser
    // names none. The second row uses an unknown path with a query, which a POST would answer with
    // 404: a preflight is answered whatever its target.
    const std::vector<Case> cases = {
        {"browser preflight",
         "/command",
         {std::string("Origin: ") + ALLOWED_ORIGIN, "Access-Control-Request-Method: POST",
          "Access-Control-Request-Headers: content-type,x-zerva-test",
          "Access-Control-Request-Private-Network: true"},
         "content-type,x-zerva-test"},
        {"no requested headers", "/anything?x=1", {}, "Content-Type"},
        {"refused origin still gets the allowed one named",
         "/command",
         {"Origin: http://localhost:9", "Access-Control-Request-Headers: content-type"},
         "content-type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string req = "OPTIONS " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& h : c.extra) {
            req += h + "\r\n";
        }
        // Each header already ends in its own line break, so this one adds the blank line that
        // closes the request.
        const RawAnswer a = raw_exchange(port, req + "\r\n");
        EXPECT_EQ(a.status, 204) << c.name;
        EXPECT_EQ(a.body, "") << c.name;
        // A 204 has no body, so neither Content-Type nor Content-Length may appear here, and
        // json_headers() cannot be used. The allowed origin is the configured one, never the
        // caller's, which is what makes a browser block a page from elsewhere.
        EXPECT_EQ(sorted(a.headers), sorted({{"Access-Control-Allow-Origin", ALLOWED_ORIGIN},
                                             {"Vary", "Origin"},
                                             {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                             {"Access-Control-Allow-Headers", c.allow_headers},
                                             {"Access-Control-Allow-Private-Network", "true"},
                                             {"Access-Control-Max-Age", "600"},
                                             {"Connection", "close"}}))
            << c.name;
        EXPECT_TRUE(logs->contains("[BRIDGE] OPTIONS " + c.target)) << c.name;
    }
}

TEST_F(BridgeTest, AllowedOriginDefaultsToTheDeploymentsWebOrigin) {
    // The server has been running since SetUp, so this only has an effect because the setting is
    // looked up for each request and not once at start.
    settings.erase("BRIDGE_ALLOWED_ORIGIN");
    const RawAnswer a = raw_exchange(port, "OPTIONS /command HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), deploy::WEB_ORIGIN);
    // The origin that the other tests use is refused now: the default takes the place of the
    // setting and is not added to it.
    const RawAnswer refused = post("/command", "{}", {std::string("Origin: ") + ALLOWED_ORIGIN});
    EXPECT_EQ(refused.status, 403);
    const RawAnswer accepted = post("/command", "{}", {std::string("Origin: ") + deploy::WEB_ORIGIN});
    EXPECT_EQ(accepted.status, 200);
}

TEST_F(BridgeTest, QueuedCommandsAreCompactLinesWithTheirFields) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"action":"OPEN_LONG","symbol":"BTCUSDT","qty":"0.5","tp_pct":1,"sl_pct":" 2.5 ","note":"x"})",
         R"("action":"OPEN_LONG","symbol":"BTCUSDT","qty":0.5,"tp_pct":1.0,"sl_pct":2.5})"},
        {R"({"action":"OPEN_SHORT"})", R"("action":"OPEN_SHORT","symbol":"ETHUSDT","qty":0.01})"},
        {R"({"action":"OPEN_LONG","symbol":null,"qty":2})",
         R"("action":"OPEN_LONG","symbol":null,"qty":2.0})"},
        {R"({"action":"CLOSE","symbol":"SOLUSDT","qty":"abc","tp_pct":5,"sl_pct":null})",
         R"("action":"CLOSE","symbol":"SOLUSDT"})"},
        {R"({"symbol":"BTCUSDT"})", R"("action":null,"symbol":"BTCUSDT"})"},
        {R"({})", R"("action":null,"symbol":"ETHUSDT"})"},
        {"{\"action\":\"open_long\",\"symbol\":\"\xc3\x89TH\xe2\x9c\x94\",\"qty\":\"x\"}",
         "\"action\":\"open_long\",\"symbol\":\"\xc3\x89TH\xe2\x9c\x94\"}"},
    };
    // Lines are only ever appended.
    std::filesystem::create_directories(queue_path().parent_path());
    platform::write_file_atomic(queue_path(), "{\"id\":\"earlier\"}\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(post("/command", c.first).status, 200) << c.first;
    }
    const auto lines = file_lines(queue_path());
    ASSERT_EQ(lines.size(), cases.size() + 1);
    EXPECT_EQ(lines[0], "{\"id\":\"earlier\"}");
    // The clock stands still, so each id is one millisecond after the one before; the first is
    // the clock's, the bridge having its own sequence.
    const std::int64_t first_ms = std::stoll(Json::parse(lines[1])["id"].get<std::string>().substr(3));
    EXPECT_EQ(first_ms, QUEUE_MS);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "ui_" + std::to_string(first_ms + static_cast<std::int64_t>(i));
        EXPECT_EQ(lines[i + 1], "{\"id\":\"" + id + "\"," + cases[i].second);
    }
    EXPECT_EQ(read_text(queue_path()).back(), '\n');
    EXPECT_TRUE(logs->contains("[BRIDGE] action=OPEN_LONG"));
    EXPECT_TRUE(logs->contains("[BRIDGE] action=None"));
}

TEST_F(BridgeTest, ConcurrentPostsGetDistinctIncreasingIds) {
    constexpr int POSTS = 30;
    std::vector<std::thread> clients;
    for (int i = 0; i < POSTS; ++i) {
        // The loop variable is captured by value because the loop moves on while the thread runs;
        // the fixture is shared by reference.
        clients.emplace_back([&, i] {
            const std::string body = R"({"action":"PING","n":)" + std::to_string(i) + "}";
            EXPECT_EQ(post("/command", body).status, 200);
        });
    }
    // All clients must be done before the queue is read, or the count of lines could fall short.
    for (auto& t : clients) {
        t.join();
    }
    const auto lines = file_lines(queue_path());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(POSTS));
    // One below the clock, so the first id may equal the clock's time. After that each id must be
    // strictly greater than the one on the line above, so ids have to be taken in the same order
    // in which lines are written.
    std::int64_t previous = QUEUE_MS - 1;
    for (const auto& line : lines) {
        const std::int64_t ms = std::stoll(Json::parse(line)["id"].get<std::string>().substr(3));
        EXPECT_GT(ms, previous) << line;
        previous = ms;
    }
}

// An open command treats a null number as an error, whereas an absent qty gets the default and an
// absent tp_pct or sl_pct is left out. The text "nan" is refused too, although many number parsers
// accept it.
TEST_F(BridgeTest, UnreadableNumbersOfOpenCommandsAppendNothing) {
    for (const char* body :
         {R"({"action":"OPEN_LONG","qty":"abc"})", R"({"action":"OPEN_LONG","qty":null})",
          R"({"action":"OPEN_SHORT","qty":[1]})", R"({"action":"OPEN_LONG","tp_pct":"x"})",
          R"({"action":"OPEN_SHORT","sl_pct":null})", R"({"action":"OPEN_LONG","qty":"nan"})"}) {
        const RawAnswer a = post("/command", body);
        EXPECT_EQ(a.status, 500) << body;
        EXPECT_EQ(a.body, FIXED_INTERNAL) << body;
    }
    // No post succeeded, so the queue file must not even have been created.
    EXPECT_FALSE(std::filesystem::exists(queue_path()));
    EXPECT_TRUE(logs->contains("[BRIDGE] errore in do_POST"));
}

TEST_F(BridgeTest, VerifiedKeysAreWrittenIntoEnvAndNeverShown) {
    // The folder has to exist before the old .env can be written into it. That text mixes CRLF
    // breaks, an indented secret line and no final break, to show what the rewrite keeps.
    platform::create_private_dir(env_path().parent_path());
    platform::write_file_atomic(env_path(),
                                "# Zerva\r\nBYBIT_API_KEY=old\r\n  BYBIT_API_SECRET=indented\r\n"
                                "RUNNER_BACKEND_URL=http://127.0.0.1:8000");
    const RawAnswer a = post(
        "/command", R"({"action":"SET_API_KEYS","api_key":" sandbox-key ","api_secret":"sandbox-secret"})",
        {std::string("Origin: ") + ALLOWED_ORIGIN});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true,\"message\":\"API verificate e salvate correttamente \xe2\x9c\x94\"}");
    EXPECT_EQ(sorted(a.headers), json_headers(JSON_UTF8, a.body.size()));
    // The key is trimmed and replaced in place. The indented secret line does not count as a
    // match, so it stays and a new line is appended, followed by BYBIT_ENV. All breaks come out as
    // plain line feeds.
    EXPECT_EQ(
        read_text(env_path()),
        "# Zerva\nBYBIT_API_KEY=sandbox-key\n  BYBIT_API_SECRET=indented\n"
        "RUNNER_BACKEND_URL=http://127.0.0.1:8000\nBYBIT_API_SECRET=sandbox-secret\nBYBIT_ENV=testnet\n");
    struct stat st {};
    ASSERT_EQ(::stat(env_path().c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: the owner may read and write,
    // nobody else may do either.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The full list in order shows that validation is finished before writing begins. The last
    // line names the path but not the values.
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  "### VERIFY FLOW NUOVO ATTIVO ###",
                  "### STO PER VALIDARE SU BYBIT TESTNET ###",
                  // One line, split to fit.
                  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                  "### ESITO VALIDAZIONE ok=True err_code=None msg=API verificate correttamente su "
                  "Bybit testnet ###",
                  "### VALIDAZIONE OK -> SCRITTURA .ENV ###",
                  "[bridge] writing api keys to: " + env_path().string(),
              }));
    for (const char* line :
         {"[BRIDGE] action=SET_API_KEYS", "[BRIDGE] SET_API_KEYS (verify then save) ricevuto",
          "[BRIDGE] scrittura API in corso (post-verifica testnet)", "[BRIDGE] scrittura API completata"}) {
        EXPECT_EQ(logs->matching(line).size(), 1u) << line;
    }
    for (const auto& line : everything_written()) {
        EXPECT_EQ(line.find("sandbox-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("sandbox-key"), std::string::npos) << line;
    }
    // The key command goes to .env only; a queue line would put the secret in a second file.
    EXPECT_FALSE(std::filesystem::exists(queue_path()));
}

TEST_F(BridgeTest, FailedVerificationLeavesEnvUntouched) {
    struct Case {
        const char* name;
        Json fault;  // null: no fault
        std::string body;
        int status;
        std::string answer;
        // Wallet requests that the simulated exchange should see for this case. Zero means that
        // the bridge refused the keys by itself.
        std::size_t exchange_calls;
    };
    const std::string wrong =
        R"({"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"not-the-secret"})";
    const std::string right =
        R"({"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"sandbox-secret"})";
    const std::vector<Case> cases = {
        {"wrong secret", nullptr, wrong, 200,
         R"({"ok":false,"error_code":"invalid_credentials","error":"API non valide o secret errata"})", 1},
        {"exchange down",
         {{"http_status", 502}},
         right,
         200,
         R"({"ok":false,"error_code":"bybit_connection_error","error":"Impossibile contattare Bybit, riprova tra poco"})",
         1},
        {"blank key", nullptr, R"({"action":"SET_API_KEYS","api_key":"  ","api_secret":"s"})", 200,
         EMPTY_KEYS, 0},
        {"missing key", nullptr, R"({"action":"SET_API_KEYS","api_secret":"sandbox-secret"})", 400,
         EMPTY_KEYS, 0},
    };
    platform::create_private_dir(env_path().parent_path());
    const std::string before = "BYBIT_API_KEY=old\nBYBIT_API_SECRET=older\n";
    platform::write_file_atomic(env_path(), before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a clean exchange. Without it the fault of one case would carry over, and
        // the blank key, which expects 0 requests, would still count those of earlier cases.
        sim.admin("POST", "/sim/reset");
        if (!c.fault.is_null()) {
            fault(c.fault);
        }
        const RawAnswer a = post("/command", c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, c.answer) << c.name;
        // Both old lines must survive byte for byte, so no part of a refused pair may be written.
        EXPECT_EQ(read_text(env_path()), before) << c.name;
        EXPECT_EQ(wallet_requests().size(), c.exchange_calls) << c.name;
    }
    const auto lines = console.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "### ESITO VALIDAZIONE ok=False err_code=invalid_credentials msg=API non valide o secret "
                  "errata ###"),
        lines.end());
    // Three is also the number of cases answered with 200. The fourth, whose api_key is absent,
    // gets 400.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "### VALIDAZIONE FALLITA -> NON SALVO NEL .ENV ###"), 3);
    for (const auto& line : everything_written()) {
        EXPECT_EQ(line.find("not-the-secret"), std::string::npos) << line;
    }
}

// A key or secret that could smuggle a header line to the exchange or a line into .env is refused
// before the exchange is asked, as a wrong key would be.
TEST_F(BridgeTest, KeysWithControlOrNonAsciiCharactersAreRefusedBeforeAnyExchangeCall) {
    // Once decoded, this value would add two header lines to the exchange request and a DEMO_MODE
    // line to .env.
    const std::string smuggled = "sandbox-key\r\nX-BAPI-TIMESTAMP: 1\r\nX-BAPI-SIGN: x\r\nDEMO_MODE=true";
    struct Case {
        const char* name;
        std::string key;
        std::string secret;
    };
    // Each row puts one kind of forbidden character into an otherwise valid pair, so the character
    // alone causes the refusal. The NUL row gives its length, 11 letters and dashes plus NUL plus
    // x making 13, because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"header lines in the key", smuggled, "sandbox-secret"},
        {"CR in the key", "sandbox\r-key", "sandbox-secret"},
        {"LF in the secret", "sandbox-key", "sandbox-secret\nDEMO_MODE=true"},
        {"NUL in the key", std::string("sandbox-key\0x", 13), "sandbox-secret"},
        {"TAB inside the secret", "sandbox-key", "sandbox\t-secret"},
        {"DEL in the key", "sandbox-key\x7f", "sandbox-secret"},
        {"other C0 in the secret", "sandbox-key", "sandbox\x1b-secret"},
        {"non-ASCII letter in the key", "sandbox-k\xc3\xa9y", "sandbox-secret"},
    };
    platform::create_private_dir(env_path().parent_path());
    const std::string before = "BYBIT_API_KEY=old\nRUNNER_BACKEND_URL=http://127.0.0.1:8000\n";
    platform::write_file_atomic(env_path(), before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Building the body through Json escapes the control characters, so the request itself is
        // valid JSON. The refusal must come from looking at the decoded values.
        Json body = {{"action", "SET_API_KEYS"}, {"api_key", c.key}, {"api_secret", c.secret}};
        const RawAnswer a = post("/command", body.dump());
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_EQ(
            a.body,
            R"({"ok":false,"error_code":"invalid_credentials","error":"API non valide o secret errata"})")
            << c.name;
        EXPECT_EQ(read_text(env_path()), before) << c.name;
        // The exchange is not reset between rows, so a single call by any earlier row would show
        // here as well.
        EXPECT_TRUE(wallet_requests().empty()) << c.name;
    }
    // Blanks around the values are trimmed, as before, and the trimmed keys verify and save.
    const Json padded = {
        {"action", "SET_API_KEYS"}, {"api_key", " \tsandbox-key\r\n"}, {"api_secret", "sandbox-secret "}};
    // Tab, CR and LF are allowed at the ends, where trimming removes them, but not inside a value.
    // Trimming must therefore come before the character check.
    const RawAnswer saved = post("/command", padded.dump());
    EXPECT_EQ(Json::parse(saved.body)["ok"], true) << saved.body;
    EXPECT_EQ(read_text(env_path()),
              "BYBIT_API_KEY=sandbox-key\nRUNNER_BACKEND_URL=http://127.0.0.1:8000\n"
              "BYBIT_API_SECRET=sandbox-secret\nBYBIT_ENV=testnet\n");
    // One request in the whole test: the save just above.
    EXPECT_EQ(wallet_requests().size(), 1u);
}

TEST_F(BridgeTest, UnparsableBodyDoesNotEchoItsBytes) {
    // The body breaks off inside the secret, the point at which a parser's error message is likely
    // to quote its input.
    const RawAnswer a = post("/command", R"({"action":"SET_API_KEYS","api_key":"k","api_secret":"TOPSECRET)");
    EXPECT_EQ(a.status, 500);
    // Makes sure that the failure wrote something to the console; the search below would prove
    // little over no output.
    ASSERT_FALSE(console.lines().empty());
    for (const auto& line : everything_written()) {
        EXPECT_EQ(line.find("TOPSECRET"), std::string::npos) << line;
    }
}

TEST_F(BridgeTest, RequestsAreServedOneAtATime) {
    // Holds the exchange's answer back for 400 ms, which leaves time for a second request to
    // arrive during the verification.
    fault({{"delay_ms", 400}});
    std::thread keys([&] {
        const RawAnswer a = post(
            "/command", R"({"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"sandbox-secret"})");
        EXPECT_EQ(a.status, 200);
    });
    // The key flow has begun once its first log line is there.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for at most five seconds so that a broken flow cannot hang the test. Running out of
    // time is not reported here; the order check at the end decides.
    while (!logs->contains("SET_API_KEYS (verify then save)") && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sent while the first request is still waiting, so it must be held back until the keys are
    // saved. Both still get 200.
    const RawAnswer queued = post("/command", R"({"action":"STATUS"})");
    keys.join();
    EXPECT_EQ(queued.status, 200);
    // A second worker would have taken the command while the verification waited.
    std::vector<std::string> order;
    // Picks out just the two messages that mark the end of the key flow and the start of the
    // command, ignoring everything logged around them.
    for (const auto& l : logs->lines()) {
        if (l.message == "[BRIDGE] scrittura API completata" || l.message == "[BRIDGE] action=STATUS") {
            order.push_back(l.message);
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"[BRIDGE] scrittura API completata", "[BRIDGE] action=STATUS"}));
}

TEST(QueueIds, FollowTheClockButNeverRepeatOrGoBack) {
    QueueIdSequence ids;
    const std::int64_t now = 4102444800000;
    EXPECT_EQ(ids.next(now), now);
    EXPECT_EQ(ids.next(now), now + 1);
    EXPECT_EQ(ids.next(now - 3600000), now + 2);  // the clock stepped back an hour
    EXPECT_EQ(ids.next(now + 500), now + 500);
    // Another sequence starts from its own first clock reading.
    EXPECT_EQ(QueueIdSequence().next(now - 3600000), now - 3600000);
}

TEST(BridgePortSetting, DefaultsAndRefusals) {
    testing::SettingsGuard settings;
    testing::ScopedCapture logs;
    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {std::nullopt, 8787},
        {"", 8787},
        {" 9123 ", 9123},
        {"0", 0},
        {"abc", 8787},
        {"70000", 8787},
        {"-1", 8787},
        {"80.5", 8787},
        // Beyond int's range: refused before any conversion.
        {"1e10", 8787},
        {"-1e10", 8787},
        {"nan", 8787},
        {"inf", 8787},
        {"65535", 65535}};
    for (const auto& [value, port] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        if (value) {
            settings.set("BRIDGE_PORT", *value);
        } else {
            settings.erase("BRIDGE_PORT");
        }
        EXPECT_EQ(bridge_port_setting(), port) << value.value_or("<unset>");
    }
    EXPECT_EQ(logs->matching("[BRIDGE] BRIDGE_PORT non valido").size(), 8u);
}

TEST(StartBridge, PortInUseIsLoggedAndReturns) {
    testing::SettingsGuard settings;
    testing::TempDir tmp;
    testing::ScopedCapture logs;
    BridgeOptions o;
    o.app_data_base = tmp.path();
    BridgeServer holder(o);
    // The first server takes a free port, and that same port is then configured for the second,
    // which makes the clash certain.
    settings.set("BRIDGE_PORT", std::to_string(holder.start(0)));
    bool bound = false;
    // Were the bind to succeed, the server is stopped before it serves, so the test still ends.
    EXPECT_FALSE(start_bridge(o, [&](BridgeServer& s) {
        bound = true;
        s.stop();
    }));
    // The callback runs only after a successful bind, so it must not have been called here.
    EXPECT_FALSE(bound);
    EXPECT_TRUE(logs->contains("[BRIDGE] start_bridge chiamata"));
    EXPECT_EQ(logs->matching("[BRIDGE] errore start_bridge").size(), 1u);
    EXPECT_FALSE(logs->contains("[BRIDGE] bind OK"));
    // The server that holds the port is unaffected.
    EXPECT_EQ(raw_exchange(holder.port(), post_request("/command", "{}")).status, 200);
}

TEST(StartBridge, ServesOnTheConfiguredPort) {
    testing::SettingsGuard settings;
    testing::TempDir tmp;
    testing::ScopedCapture logs;
    const int port = testing::unused_port();
    settings.set("BRIDGE_PORT", std::to_string(port));
    BridgeOptions o;
    o.app_data_base = tmp.path();
    // Hands the server from the bridge thread to this one. The callback runs once the port is
    // bound, so when get() returns, port() is known and requests can be sent.
    std::promise<BridgeServer*> bound;
    bool served = false;
    // start_bridge() keeps its thread until the server is stopped, so it needs a thread of its
    // own. The result is written there and read only after join().
    std::thread bridge([&] { served = start_bridge(o, [&](BridgeServer& s) { bound.set_value(&s); }); });
    BridgeServer* server = bound.get_future().get();
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(raw_exchange(port, post_request("/command", R"({"action":"PING"})")).status, 200);
    // Lets start_bridge() return true. The server pointer is not used after this, since the server
    // belongs to that call.
    server->stop();
    bridge.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(logs->matching("[BRIDGE] bind OK su 127.0.0.1:" + std::to_string(port)).size(), 1u);
    // The PING sent above is the one line in the queue.
    EXPECT_EQ(file_lines(commands_file(tmp.path())).size(), 1u);
}

}  // namespace
}  // namespace zerva::bridge
