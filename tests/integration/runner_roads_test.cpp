// The running service as a whole against the in-process sandbox (backend, store, exchange
// simulator) and the local bridge, all over loopback, with time on the fake clock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bybit_verify.h"
#include "bridge/command_bridge.h"
#include "common/settings.h"
#include "exchange/bybit_bridge.h"
#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/checked.h"
#include "support/command_records.h"
#include "support/eventually.h"
#include "support/pass_clock.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/sim_records.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

using Strings = std::vector<std::string>;
using testing::PassClock;

constexpr const char* ORIGIN = "http://127.0.0.1:5173";

// Bounded real-time waits for the poll thread to reach a state, with a wider limit than the
// shared default.
constexpr std::chrono::milliseconds WAIT_LIMIT{30000};
constexpr std::chrono::milliseconds WAIT_EVERY{10};

template <typename Pred>
bool eventually(Pred pred) {
    return testing::eventually(pred, WAIT_LIMIT, WAIT_EVERY);
}

long index_of(const Strings& items, const std::string& item) {
    const auto it = std::find(items.begin(), items.end(), item);
    return it == items.end() ? -1 : static_cast<long>(it - items.begin());
}

class RunnerRoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* key : {"DEMO_MODE", "DEVICE_ID", "RUNNER_PAIRING_CODE", "RUNNER_ID",
                                "BYBIT_ORDER_PRICE_MAX_MARK_DEV", "BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX"}) {
            common::settings().erase(key);
        }
        stack = std::make_unique<testing::SandboxStack>();
        stack->apply_settings();
        // Only the service's .env may give the exchange keys.
        common::settings().erase("BYBIT_API_KEY");
        common::settings().erase("BYBIT_API_SECRET");
        common::settings().set("BRIDGE_ALLOWED_ORIGIN", ORIGIN);

        static std::atomic<int> counter{0};
        device_id = "dev-road-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        pairing = stack->dev().register_and_pair(device_id);

        sim("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 100000}});
        testing::set_linear_book(stack->exchange(), "BTCUSDT", 65000.0, 65000.0, 64999.5, 65000.5);
    }

    void TearDown() override {
        if (service) {
            service->stop();
        }
        if (bridge) {
            bridge->stop();
        }
        if (HasFailure()) {
            for (const auto& line : capture->lines()) {
                if (line.message.find("_get_pending_command NO COMMAND") == std::string::npos &&
                    line.message.find("requesting next-command") == std::string::npos) {
                    std::cerr << "  log " << line.logger << ": " << line.message.substr(0, 300) << "\n";
                }
            }
        }
        service.reset();
        bridge.reset();
        stack.reset();
    }

    std::filesystem::path app_data() const { return dir.path() / "appdata"; }
    std::filesystem::path env_path() const { return app_data() / "ZervaRunner" / ".env"; }

    void write_env(bool with_keys) {
        std::filesystem::create_directories(env_path().parent_path());
        std::ofstream out(env_path(), std::ios::trunc);
        out << "BYBIT_API_KEY=" << (with_keys ? "sandbox-key" : "") << "\n"
            << "BYBIT_API_SECRET=" << (with_keys ? "sandbox-secret" : "") << "\n"
            << "SUPABASE_URL=" << stack->store_url() << "\n"
            << "SUPABASE_ANON_KEY=sandbox-anon-key\n"
            << "RUNNER_BACKEND_URL=" << stack->backend_url() << "\n"
            << "BYBIT_TESTNET_BASE_URL=" << stack->exchange_url() << "\n"
            << "DEVICE_ID=" << device_id << "\n";
    }

    void start_service(bool with_keys, bool auto_clock) {
        write_env(with_keys);
        clock = std::make_shared<PassClock>(auto_clock);
        service = std::make_unique<RunnerService>(
            RunnerServiceOptions{clock, app_data(), dir.path() / "home", dir.path() / "program"});
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(clock->await_waits(1, WAIT_LIMIT, WAIT_EVERY)) << "first pass never ended";
    }

    // Manual clock: moves time on by one poll interval and lets exactly one pass run.
    void step(double seconds = 2.0) {
        ASSERT_TRUE(clock->step(seconds, WAIT_LIMIT, WAIT_EVERY)) << "pass never ended";
    }

    Json sim(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        return stack->exchange().admin(method, path, body);
    }
    Strings request_paths() { return testing::sim_request_paths(stack->exchange()); }
    // Open linear positions of the symbol: (side, size).
    std::vector<std::pair<std::string, double>> positions(const std::string& symbol) {
        std::vector<std::pair<std::string, double>> out;
        const Json all = sim("GET", "/sim/positions");
        for (const auto& p : all["positions"]) {
            if (p.value("symbol", "") == symbol) {
                out.emplace_back(p.value("side", ""), std::stod(p.value("size", "0")));
            }
        }
        return out;
    }

    Strings types_of(const std::string& command_id) {
        return testing::command_event_types(stack->dev(), device_id, command_id);
    }
    Json payload_of(const std::string& command_id, const std::string& type) {
        return testing::command_event_payload(stack->dev(), device_id, command_id, type);
    }
    std::vector<Json> acks_of(const std::string& command_id) {
        return testing::command_acks(stack->dev(), device_id, command_id);
    }
    Strings ack_statuses(const std::string& command_id) {
        Strings out;
        for (const auto& a : acks_of(command_id)) {
            out.push_back(a["status"].get<std::string>());
        }
        return out;
    }
    // The pick-up and the final acknowledgement both arrived.
    bool finished(const std::string& command_id) { return acks_of(command_id).size() >= 2; }

    // Queues a command at the backend and waits (auto clock) until the runner has acknowledged it twice.
    std::string run_text(const std::string& text) {
        std::string id = stack->dev().queue_text(device_id, text);
        EXPECT_TRUE(eventually([&] { return finished(id); })) << "command never finished: " << text;
        return id;
    }

    // The device's active token rows, read straight from the store.
    Strings active_tokens() {
        httplib::Client store("127.0.0.1", stack->store().port());
        const httplib::Headers headers{{"apikey", "sandbox-anon-key"},
                                       {"Authorization", "Bearer sandbox-anon-key"}};
        auto res = store.Get(
            "/rest/v1/runner_tokens?select=token&is_active=eq.true&device_id=eq." + device_id, headers);
        Strings out;
        if (res && res->status == 200) {
            for (const auto& row : Json::parse(res->body)) {
                out.push_back(row["token"].get<std::string>());
            }
        }
        return out;
    }

    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
    testing::ScopedCapture capture;
    std::unique_ptr<testing::SandboxStack> stack;
    std::shared_ptr<PassClock> clock;
    std::unique_ptr<RunnerService> service;
    std::unique_ptr<bridge::BridgeServer> bridge;
    std::string device_id;
    testing::PairResult pairing;
};

TEST_F(RunnerRoadTest, OpenThenCloseTravelFromTheQueueToTheExchangeAndBack) {
    start_service(true, true);

    const std::string open_id = run_text("/trade open long BTCUSDT 0.01");
    const Strings types = types_of(open_id);
    EXPECT_EQ(types, (Strings{"COMMAND_CONSUMED", "COMMAND_RECEIVED", "SIGNAL_EVAL", "ORDER_INTENT",
                              "ORDER_RESULT", "COMMAND_EXECUTED"}));
    EXPECT_EQ(ack_statuses(open_id), (Strings{"consumed", "consumed"}));
    EXPECT_EQ(payload_of(open_id, "COMMAND_CONSUMED")["device_id"], device_id);
    EXPECT_EQ(payload_of(open_id, "ORDER_INTENT"),
              (Json{{"action", "OPEN_LONG"}, {"symbol", "BTCUSDT"}, {"side", "LONG"}, {"qty", 0.01}}));
    const Json result = payload_of(open_id, "ORDER_RESULT");
    EXPECT_EQ(result["success"], true);
    ASSERT_TRUE(result["order_id"].is_string());

    // The order the runner reports is the one the exchange filled.
    const Json orders = sim("GET", "/sim/orders")["orders"];
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["orderId"], result["order_id"]);
    EXPECT_EQ(positions("BTCUSDT"), (std::vector<std::pair<std::string, double>>{{"Buy", 0.01}}));

    // The text names no margin mode, so only the leverage (1 by default) goes out before the order.
    const Strings paths = request_paths();
    const long leverage = index_of(paths, "/v5/position/set-leverage");
    const long order = index_of(paths, "/v5/order/create");
    ASSERT_GE(leverage, 0);
    EXPECT_LT(leverage, order);
    EXPECT_EQ(index_of(paths, "/v5/position/switch-isolated"), -1);
    EXPECT_EQ(capture->matching("[SET_LEVERAGE] symbol=BTCUSDT leverage=1").size(), 1u);

    const std::string close_id = run_text("/trade close BTCUSDT");
    const Strings close_types = types_of(close_id);
    ASSERT_GE(close_types.size(), 3u);
    EXPECT_EQ(close_types.front(), "COMMAND_CONSUMED");
    EXPECT_EQ(close_types[1], "COMMAND_RECEIVED");
    EXPECT_EQ(testing::last_of(close_types), "COMMAND_EXECUTED");
    EXPECT_EQ(index_of(close_types, "COMMAND_FAILED"), -1);
    EXPECT_EQ(ack_statuses(close_id), (Strings{"consumed", "consumed"}));
    EXPECT_TRUE(positions("BTCUSDT").empty());
    const Json after_close = sim("GET", "/sim/orders")["orders"];
    ASSERT_EQ(after_close.size(), 2u);
    EXPECT_EQ(after_close[1]["side"], "Sell");

    EXPECT_TRUE(service->is_running());
    EXPECT_TRUE(service->stop());
    EXPECT_TRUE(eventually([&] { return !service->is_running(); }));
    EXPECT_TRUE(eventually([&] { return capture->contains("Runner service fermato"); }));
}

TEST_F(RunnerRoadTest, KeysSavedThroughTheBridgeAreTradedWithAfterOneReload) {
    bridge::BridgeOptions options;
    options.app_data_base = app_data();
    options.console = [](const std::string&) {};
    bridge = std::make_unique<bridge::BridgeServer>(options);
    const int port = bridge->start(0);
    start_service(false, false);
    EXPECT_EQ(service->get_status()["exchange_configured"], false);

    // Without keys the command that reads the exchange is refused, and nothing reaches it.
    const std::string refused = stack->dev().queue_text(device_id, "/trade status BTCUSDT");
    step();
    EXPECT_EQ(ack_statuses(refused), (Strings{"consumed", "failed"}));
    EXPECT_EQ(payload_of(refused, "COMMAND_FAILED")["reason"], "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti");
    EXPECT_EQ(index_of(request_paths(), "/v5/position/list"), -1);

    httplib::Client client("127.0.0.1", port);
    const auto answer =
        client.Post("/command", httplib::Headers{{"Origin", ORIGIN}},
                    R"({"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"sandbox-secret"})",
                    "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(Json::parse(answer->body)["ok"], true);
    std::ifstream env(env_path());
    const std::string env_text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    EXPECT_NE(env_text.find("BYBIT_API_KEY=sandbox-key\n"), std::string::npos) << env_text;
    EXPECT_NE(env_text.find("BYBIT_API_SECRET=sandbox-secret\n"), std::string::npos) << env_text;
    EXPECT_NE(env_text.find("RUNNER_BACKEND_URL=" + stack->backend_url() + "\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(env_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The service sees the file only at its next reload, 30 s after the last one.
    while (clock->elapsed() < 28.0) {
        step();
    }
    EXPECT_FALSE(capture->contains("ora presenti"));
    EXPECT_EQ(service->get_status()["exchange_configured"], false);
    step();
    EXPECT_EQ(clock->elapsed(), 30.0);
    EXPECT_EQ(capture->matching("[CONFIG] BYBIT keys ora presenti -> trading abilitato").size(), 1u);
    EXPECT_EQ(service->get_status()["exchange_configured"], true);

    const std::string status_id = stack->dev().queue_text(device_id, "/trade status BTCUSDT");
    step();
    EXPECT_EQ(ack_statuses(status_id), (Strings{"consumed", "consumed"}));
    const Json executed = payload_of(status_id, "COMMAND_EXECUTED");
    EXPECT_EQ(executed["action"], "TRADE_STATUS");
    EXPECT_EQ(executed["summary"]["message"], "Nessuna posizione aperta");
    EXPECT_GE(index_of(request_paths(), "/v5/position/list"), 0);
    EXPECT_TRUE(service->stop());
}

TEST_F(RunnerRoadTest, ExpiredTokenIsReplacedByRegisteringAgainAndTheCommandStillRuns) {
    start_service(true, true);
    const std::string first = run_text("/runner ping");
    EXPECT_EQ(ack_statuses(first), (Strings{"consumed", "consumed"}));
    EXPECT_EQ(active_tokens(), Strings{pairing.token});

    stack->dev().expire_token(device_id);
    const double slept_before = clock->slept_total();
    const std::string second = run_text("/runner ping");
    EXPECT_EQ(types_of(second), (Strings{"COMMAND_CONSUMED", "COMMAND_RECEIVED", "COMMAND_EXECUTED"}));
    EXPECT_EQ(ack_statuses(second), (Strings{"consumed", "consumed"}));

    EXPECT_GE(capture->matching("TOKEN_EXPIRED: refreshing token").size(), 1u);
    EXPECT_GE(capture->matching("[POLL] Token refreshed, retrying after 1.5s (attempt 1/5)").size(), 1u);
    const Strings tokens = active_tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_NE(tokens[0], pairing.token);
    // The second command's events went out under the new token.
    const auto sent = capture->matching("[EVENT] _write_event CALLING URL=" + stack->backend_url() +
                                        "/api/runner/event type=COMMAND_EXECUTED command_id=" + second);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("token_prefix=" + tokens[0].substr(0, 6)), std::string::npos) << sent[0];
    EXPECT_GE(capture->matching("[REFRESH_TOKEN] Token refresh successful").size(), 1u);
    // The retry back-off ran on the fake clock (20.5 s at most, never in real time).
    EXPECT_GE(clock->slept_total() - slept_before, 1.5);
    EXPECT_TRUE(service->is_running());
}

TEST_F(RunnerRoadTest, ExchangeFaultsOnTheOrderEndAsFailedCommandsAndPollingGoesOn) {
    start_service(true, true);
    struct Case {
        const char* name;
        Json fault;
        const char* mentions;  // what the failure's own text says
    };
    const std::vector<Case> cases = {
        {"HTTP 502", Json{{"http_status", 502}}, "HTTP 502"},
        {"dropped connection", Json{{"drop", true}}, "Empty reply from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json fault{{"path", "/v5/order/create"}, {"count", 1}};
        fault.update(c.fault);
        sim("POST", "/sim/fault", fault);
        const std::string id = run_text("/trade open long BTCUSDT 0.01");
        const Strings types = types_of(id);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(testing::last_of(types), "COMMAND_FAILED");
        EXPECT_EQ(index_of(types, "COMMAND_EXECUTED"), -1);
        EXPECT_EQ(payload_of(id, "ORDER_RESULT")["success"], false);
        const auto acks = acks_of(id);
        ASSERT_EQ(acks.size(), 2u);
        EXPECT_EQ(acks[1]["status"], "failed");
        ASSERT_TRUE(acks[1]["error_message"].is_string());
        const std::string message = acks[1]["error_message"].get<std::string>();
        EXPECT_EQ(message.rfind("Errore esecuzione ordine Bybit: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
        EXPECT_EQ(payload_of(id, "COMMAND_FAILED")["reason"], message);
        EXPECT_TRUE(positions("BTCUSDT").empty());
        EXPECT_TRUE(service->is_running());
    }

    const std::string ok = run_text("/trade open long BTCUSDT 0.01");
    EXPECT_EQ(ack_statuses(ok), (Strings{"consumed", "consumed"}));
    EXPECT_EQ(testing::last_of(types_of(ok)), "COMMAND_EXECUTED");
    EXPECT_EQ(positions("BTCUSDT"), (std::vector<std::pair<std::string, double>>{{"Buy", 0.01}}));
}

TEST_F(RunnerRoadTest, KeyVerificationClassifiesTheExchangesRefusals) {
    struct Case {
        const char* name;
        const char* key;
        const char* secret;
        std::optional<std::string> code;  // absent: verified
    };
    const std::vector<Case> cases = {
        {"the sandbox pair", "sandbox-key", "sandbox-secret", std::nullopt},
        {"unknown key (HTTP 401)", "someone-else", "sandbox-secret", "invalid_credentials"},
        {"wrong secret (10004)", "sandbox-key", "not-the-secret", "invalid_credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = bridge::verify_bybit_testnet_credentials(c.key, c.secret);
        EXPECT_EQ(r.ok, !c.code.has_value()) << c.name << ": " << r.message;
        EXPECT_EQ(r.error_code, c.code) << c.name;
    }
}

// The zerva-runner-service program of this build.
std::filesystem::path service_program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "runner" /
           "zerva-runner-service";
}

TEST_F(RunnerRoadTest, ServiceProgramFixesDemoModeAtStartBeforeEnvIsRead) {
    const auto program = service_program();
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    // The process starts without DEMO_MODE; the line reaches it only through .env, which the
    // poll loop reads after the start, before the first order.
    write_env(true);
    std::ofstream(env_path(), std::ios::app) << "DEMO_MODE=true\n";
    const std::string id = stack->dev().queue_text(device_id, "/trade open long BTCUSDT 0.01");

    const std::string appdata = "APPDATA=" + app_data().string();
    const std::string home = "HOME=" + (dir.path() / "home").string();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(appdata.c_str()), const_cast<char*>(home.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    const bool done = eventually([&] { return finished(id); });
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(done) << "the command never finished";

    EXPECT_EQ(ack_statuses(id), (Strings{"consumed", "consumed"}));
    EXPECT_EQ(payload_of(id, "ORDER_RESULT")["success"], true);
    const Json orders = sim("GET", "/sim/orders")["orders"];
    ASSERT_EQ(orders.size(), 1u) << "the order must reach the exchange, not a demo answer";
    EXPECT_EQ(orders[0]["orderId"], payload_of(id, "ORDER_RESULT")["order_id"]);
    EXPECT_EQ(positions("BTCUSDT"), (std::vector<std::pair<std::string, double>>{{"Buy", 0.01}}));
}

}  // namespace
}  // namespace zerva::runner
