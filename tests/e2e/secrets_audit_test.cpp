// Where the user's secrets may go: a scripted session of the real programs (key saves through
// the bridge, pairing, trades, a bot start, a forced error on the exchange and the backend) with
// recognisable key, secret, store key and runner token. Afterwards every log, every output of
// the runner and the bridge, every bridge answer and every event and acknowledgement the
// backend recorded is scanned: the exchange key and secret and the store key never appear, the
// runner token only as its short prefix. The files that hold secrets are user-only.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/sandbox_stack.h"
#include "support/temp_dir.h"

namespace zerva::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* ANON_KEY = "anon-AUDIT-1f9c3b7e5a";
constexpr const char* API_KEY = "key-AUDIT-7d2e9a41c8";
constexpr const char* API_SECRET = "secret-AUDIT-5b3f8c26e0";
constexpr const char* WRONG_SECRET = "secret-WRONG-a81c7d3e9f";
constexpr const char* ORIGIN = "http://127.0.0.1:5173";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

class SecretsAudit : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto sandbox = build_program("sandbox/zerva-sandbox");
        service_exe = build_program("src/runner/zerva-runner-service");
        bridge_exe = build_program("src/bridge/zerva-command-bridge");
        if (!fs::exists(sandbox) || !fs::exists(service_exe) || !fs::exists(bridge_exe)) {
            GTEST_SKIP() << "the sandbox, the service or the bridge is not built";
        }
        ChildOptions o;
        o.args = {"--backend-port",  "0",       "--store-port", "0",
                  "--exchange-port", "0",       "--data-dir",   (dir.path() / "data").string(),
                  "--anon-key",      ANON_KEY,  "--api-key",    API_KEY,
                  "--api-secret",    API_SECRET};
        o.env = {"PATH=/usr/bin:/bin"};
        sandbox_process = std::make_unique<ChildProcess>(sandbox, o);
        for (const auto& line : sandbox_process->lines_until("ready")) {
            const auto sp = line.find(' ');
            if (sp != std::string::npos) {
                urls[line.substr(0, sp)] = line.substr(sp + 1);
            }
        }
        ASSERT_EQ(urls.size(), 3u) << sandbox_process->read_stderr();
        dev = std::make_unique<DevClient>(urls["backend"]);
        sim = std::make_unique<httplib::Client>(urls["exchange"]);
    }

    fs::path appdata() const { return dir.path() / "appdata"; }
    fs::path config() const { return appdata() / "ZervaRunner"; }
    fs::path home() const { return dir.path() / "home"; }

    std::vector<std::string> program_env() const {
        return {"PATH=/usr/bin:/bin",
                "APPDATA=" + appdata().string(),
                "HOME=" + home().string(),
                "BRIDGE_PORT=0",
                std::string("BRIDGE_ALLOWED_ORIGIN=") + ORIGIN,
                "BYBIT_TESTNET_BASE_URL=" + urls.at("exchange")};
    }

    void start_bridge() {
        ChildOptions o;
        o.env = program_env();
        bridge_process = std::make_unique<ChildProcess>(bridge_exe, o);
        const auto lines = bridge_process->lines(
            [](const std::string& l) { return l.rfind("[bridge] writing to:", 0) == 0; },
            milliseconds(10000));
        for (const auto& line : lines) {
            bridge_output += line + "\n";
            const std::string mark = "listening on http://127.0.0.1:";
            if (const auto at = line.find(mark); at != std::string::npos) {
                bridge_port = std::stoi(line.substr(at + mark.size()));
            }
        }
        ASSERT_GT(bridge_port, 0) << bridge_output << bridge_process->read_stderr();
    }

    // One key save; the answer's body is kept for the scan.
    int save_keys(const std::string& key, const std::string& secret) {
        httplib::Client client("127.0.0.1", bridge_port);
        client.set_read_timeout(30, 0);
        const Json body{{"action", "SET_API_KEYS"}, {"api_key", key}, {"api_secret", secret}};
        const auto res = client.Post("/command", {{"Origin", ORIGIN}}, body.dump(), "application/json");
        if (!res) {
            return 0;
        }
        answers += res->body + "\n";
        return res->status;
    }

    void start_service() {
        std::ofstream(config() / ".env", std::ios::app)
            << "SUPABASE_URL=" << urls["store"] << "\n"
            << "SUPABASE_ANON_KEY=" << ANON_KEY << "\n"
            << "RUNNER_BACKEND_URL=" << urls["backend"] << "\n"
            << "BYBIT_TESTNET_BASE_URL=" << urls["exchange"] << "\n";
        fs::create_directories(home());
        ChildOptions o;
        o.env = program_env();
        o.log_file = dir.path() / "service.out";
        service_process = std::make_unique<ChildProcess>(service_exe, o);
        ASSERT_TRUE(
            eventually([&] { return !read_all(config() / "device_id.txt").empty(); }, milliseconds(20000)))
            << read_all(o.log_file);
        device_id = read_all(config() / "device_id.txt");
        while (!device_id.empty() && (device_id.back() == '\n' || device_id.back() == '\r')) {
            device_id.pop_back();
        }
        token = dev->pair(dev->register_runner("runner-audit", device_id)).token;
    }

    void sim_post(const std::string& path, const Json& body) {
        const auto res = sim->Post(path, body.dump(), "application/json");
        ASSERT_TRUE(res && res->status == 200) << path;
    }

    // Queues the command and waits for its outcome acknowledgement.
    void run(const Json& body) {
        Json command = body;
        command["device_id"] = device_id;
        const std::string id = dev->queue(command);
        const auto done = [&] {
            int seen = 0;
            for (const auto& a : dev->acks(device_id)) {
                if (a["command_id"] == id && (a["status"] == "failed" || ++seen == 2)) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(eventually(done, milliseconds(30000), milliseconds(50))) << command.dump();
    }

    // Every text the user's secrets might have reached.
    std::map<std::string, std::string> gathered() {
        std::map<std::string, std::string> out;
        out["service output"] = read_all(dir.path() / "service.out");
        if (fs::exists(config() / "logs")) {
            for (const auto& f : fs::directory_iterator(config() / "logs")) {
                out["log " + f.path().filename().string()] = read_all(f.path());
            }
        }
        out["bridge output"] = bridge_output + bridge_process->read_stderr();
        out["bridge answers"] = answers;
        out["events"] = dev->events(device_id).dump();
        out["acks"] = dev->acks(device_id).dump();
        out["heartbeats"] = dev->heartbeats(device_id).dump();
        return out;
    }

    TempDir dir;
    std::map<std::string, std::string> urls;
    fs::path service_exe, bridge_exe;
    std::unique_ptr<ChildProcess> sandbox_process, bridge_process, service_process;
    std::unique_ptr<DevClient> dev;
    std::unique_ptr<httplib::Client> sim;
    int bridge_port = 0;
    std::string bridge_output, answers, device_id, token;
};

TEST_F(SecretsAudit, NoSecretLeavesItsFileAndTheFilesAreTheUsersAlone) {
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    // A first save creates the folder and .env; a second goes into a .env the user loosened.
    ASSERT_EQ(save_keys(API_KEY, API_SECRET), 200);
    EXPECT_EQ(mode_of(config()), 0700u);
    EXPECT_EQ(mode_of(config() / ".env"), 0600u);
    fs::permissions(config() / ".env", fs::perms(0644));
    ASSERT_EQ(save_keys(API_KEY, API_SECRET), 200);
    EXPECT_EQ(mode_of(config() / ".env"), 0600u) << "a key save leaves .env readable by others";
    EXPECT_EQ(save_keys(API_KEY, WRONG_SECRET), 200);  // refused by the exchange: ok false

    ASSERT_NO_FATAL_FAILURE(start_service());
    sim_post("/sim/price", {{"symbol", "BTCUSDT"}, {"category", "linear"}, {"price", 65000}});
    ASSERT_NO_FATAL_FAILURE(run({{"text", "/runner ping"}}));
    ASSERT_NO_FATAL_FAILURE(run({{"payload",
                                  {{"action", "TRADE_OPEN"},
                                   {"symbol", "BTCUSDT"},
                                   {"side", "LONG"},
                                   {"qty", 0.01},
                                   {"stop_loss", 63000},
                                   {"take_profit", 67000}}}}));
    // The exchange fails an order outright, then refuses one with a message that echoes the key.
    sim_post("/sim/fault", {{"path", "/v5/order/create"}, {"count", 1}, {"http_status", 500}});
    ASSERT_NO_FATAL_FAILURE(run({{"text", "/trade open long BTCUSDT 0.01"}}));
    sim_post("/sim/fault", {{"path", "/v5/order/create"},
                            {"count", 1},
                            {"retCode", 10003},
                            {"retMsg", std::string("API key is invalid: ") + API_KEY}});
    ASSERT_NO_FATAL_FAILURE(run({{"text", "/trade open long BTCUSDT 0.01"}}));
    ASSERT_NO_FATAL_FAILURE(run({{"text", "/trade close BTCUSDT"}}));
    ASSERT_NO_FATAL_FAILURE(run({{"payload", {{"action", "BOT_START"}, {"chat_id", "chat-missing"}}}}));
    // The backend refuses the token: the runner goes back to registering.
    dev->expire_token(device_id);
    ASSERT_TRUE(eventually(
        [&] { return read_all(dir.path() / "service.out").find("TOKEN_EXPIRED") != std::string::npos; },
        milliseconds(20000)));

    ::kill(service_process->pid(), SIGINT);
    ::kill(bridge_process->pid(), SIGINT);
    EXPECT_TRUE(service_process->wait_for(milliseconds(20000)).has_value());
    EXPECT_TRUE(bridge_process->wait_for(milliseconds(20000)).has_value());

    ASSERT_GE(token.size(), 24u);
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"exchange key", API_KEY},
        {"exchange secret", API_SECRET},
        {"refused secret", WRONG_SECRET},
        {"store key", ANON_KEY},
        {"runner token beyond its prefix", token.substr(0, 9)},
        {"runner token's tail", token.substr(token.size() - 16)},
    };
    for (const auto& [where, text] : gathered()) {
        EXPECT_FALSE(text.empty() && where == "service output") << "the service wrote nothing";
        for (const auto& [name, secret] : secrets) {
            const auto at = text.find(secret);
            EXPECT_EQ(at, std::string::npos)
                << name << " in " << where << ": ..."
                << text.substr(at == std::string::npos ? 0 : (at > 80 ? at - 80 : 0), 200) << "...";
        }
    }

    EXPECT_EQ(mode_of(config()), 0700u);
    for (const char* name : {".env", "device_id.txt", "pairing_code.txt", "spot_tpsl_track.json"}) {
        if (fs::exists(config() / name)) {
            EXPECT_EQ(mode_of(config() / name), 0600u) << name;
        }
    }
}

}  // namespace
}  // namespace zerva::testing
