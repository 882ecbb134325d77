// The Windows programs, as built by scripts/build-windows, run under wine against the sandbox
// started natively in this process (wine shares the loopback). The wine profile is named
// outside ASCII (cmake/wine-run), so the files must land in C:\users\Niccolò 東京\....
// Exits 77 (skipped) when the Windows build is not there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/http_session.h"
#include "support/eventually.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

extern char** environ;  // NOLINT: POSIX global

namespace zerva {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

fs::path windows_build() {
    const char* v = std::getenv("ZERVA_WINDOWS_BUILD");
    return v ? fs::path(v) : fs::path();
}
fs::path wine_run() {
    const char* v = std::getenv("ZERVA_WINE_RUN");
    return v ? fs::path(v) : fs::path();
}
fs::path service_exe() {
    return windows_build() / "src/runner/zerva-runner-service.exe";
}
fs::path bridge_exe() {
    return windows_build() / "src/bridge/zerva-command-bridge.exe";
}

// The Unix folder of the wine user's profile: wine-run names the user, the prefix holds it.
fs::path wine_profile() {
    const char* prefix = std::getenv("ZERVA_WINEPREFIX");
    const char* user = std::getenv("ZERVA_WINE_USER");
    return fs::path(prefix ? prefix : "") / "drive_c/users" / (user ? user : "");
}

// One Windows program under wine; its output goes to a file, shown when a test fails.
class WineProgram {
  public:
    WineProgram(const fs::path& exe, const fs::path& output, const std::vector<std::string>& extra_env)
        : _output(output) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& s : env) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::string run = wine_run().string();
        std::string prog = exe.string();
        char* argv[] = {run.data(), prog.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&_pid, run.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            _pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~WineProgram() { stop(); }
    WineProgram(const WineProgram&) = delete;
    WineProgram& operator=(const WineProgram&) = delete;

    bool started() const { return _pid > 0; }
    bool running() {
        if (_pid <= 0) {
            return false;
        }
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return false;
        }
        return true;
    }
    // The program alone (wine-run execs wine, so the pid is the Windows process): the
    // wineserver and wine's own services that its start may have spawned serve the next
    // program, and killing them with it breaks that one's start.
    void stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }
    std::string output() const { return testing::slurp(_output); }

  private:
    fs::path _output;
    pid_t _pid = -1;
};

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

class ProgramsUnderWine : public ::testing::Test {
  protected:
    void SetUp() override {
        profile = wine_profile();
        config = profile / "AppData/Roaming/ZervaRunner";
        std::error_code ec;
        fs::remove_all(config, ec);
        fs::remove(profile / ".zerva_runner_id", ec);
    }
    void TearDown() override {
        if (HasFailure() && program) {
            std::cerr << "---- program output ----\n" << program->output() << "\n----\n";
        }
        program.reset();
    }

    testing::SettingsSnapshot settings_guard;
    testing::TempDir tmp;
    fs::path profile;
    fs::path config;
    std::unique_ptr<WineProgram> program;
};

// The headless service reads the .env of the non-ASCII profile, writes its identity files
// there, and runs a whole trade: the exchange simulator checks every signature, so an order
// that goes through proves the CNG HMAC on the wire.
TEST_F(ProgramsUnderWine, ServiceTradesWithFilesInTheNonAsciiProfile) {
    testing::SandboxStack stack;
    fs::create_directories(config);
    std::ofstream(config / ".env", std::ios::binary)
        << "BYBIT_API_KEY=sandbox-key\r\nBYBIT_API_SECRET=sandbox-secret\r\n"
        << "SUPABASE_URL=" << stack.store_url() << "\r\nSUPABASE_ANON_KEY=sandbox-anon-key\r\n"
        << "RUNNER_BACKEND_URL=" << stack.backend_url() << "\r\n"
        << "BYBIT_TESTNET_BASE_URL=" << stack.exchange_url() << "\r\n";

    program =
        std::make_unique<WineProgram>(service_exe(), tmp.path() / "service.log", std::vector<std::string>{});
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(testing::eventually([&] { return is_file(config / "device_id.txt") || !program->running(); },
                                    seconds(60), std::chrono::milliseconds(50)));
    ASSERT_TRUE(is_file(config / "device_id.txt")) << "the service ended early";
    const std::string device_id = testing::slurp(config / "device_id.txt");
    ASSERT_FALSE(device_id.empty());
    stack.dev().register_and_pair(device_id);

    const std::string id = stack.dev().queue_text(device_id, "/trade open long BTCUSDT 0.01");
    const Json events = stack.dev().wait_for_events(
        device_id,
        [&](const Json& all) {
            for (const auto& e : all) {
                if (e["command_id"] == id &&
                    (e["type"] == "COMMAND_EXECUTED" || e["type"] == "COMMAND_FAILED")) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(60000));
    std::vector<std::string> types;
    for (const auto& e : events) {
        if (e["command_id"] == id) {
            types.push_back(e["type"].get<std::string>());
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"COMMAND_CONSUMED", "COMMAND_RECEIVED", "SIGNAL_EVAL",
                                               "ORDER_INTENT", "ORDER_RESULT", "COMMAND_EXECUTED"}));
    EXPECT_TRUE(testing::eventually([&] { return !stack.dev().heartbeats(device_id).empty(); }, seconds(30),
                                    std::chrono::milliseconds(100)));

    EXPECT_TRUE(is_file(profile / ".zerva_runner_id"));
    // The service's own entry logs to standard error only; its lines name the profile in UTF-8.
    const std::u8string loaded = u8"Caricato .env da: C:\\users\\Niccol\u00f2 \u6771\u4eac\\AppData";
    EXPECT_NE(program->output().find(std::string(loaded.begin(), loaded.end())), std::string::npos);
    // .env was the one written above, not a placeholder made elsewhere and then here.
    EXPECT_NE(testing::slurp(config / ".env").find("sandbox-secret"), std::string::npos);
}

// The bridge answers on the loopback and refuses a foreign page, as on Linux.
TEST_F(ProgramsUnderWine, BridgeServesTheLoopbackAndRefusesAForeignOrigin) {
    program = std::make_unique<WineProgram>(bridge_exe(), tmp.path() / "bridge.log",
                                            std::vector<std::string>{"BRIDGE_PORT=0"});
    ASSERT_TRUE(program->started());
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    std::string out;
    ASSERT_TRUE(testing::eventually(
        [&] {
            out = program->output();
            return std::regex_search(out, m, listening) || !program->running();
        },
        seconds(60), std::chrono::milliseconds(50)));
    ASSERT_TRUE(std::regex_search(out, m, listening)) << out;
    const std::string base = "http://127.0.0.1:" + m[1].str();

    net::HttpSession session;
    const auto post = [&](const std::string& path, const net::Headers& headers) {
        net::HttpRequest req;
        req.method = "POST";
        req.url = base + path;
        req.headers = headers;
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = R"({"action":"PING"})";
        return session.request(req);
    };
    const auto foreign = post("/command", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_NE(foreign.body.find("origin_not_allowed"), std::string::npos) << foreign.body;
    EXPECT_EQ(post("/elsewhere", {}).status, 404);
}

}  // namespace
}  // namespace zerva

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (const auto& p : {zerva::service_exe(), zerva::bridge_exe(), zerva::wine_run()}) {
        std::error_code ec;
        if (zerva::windows_build().empty() || !std::filesystem::exists(p, ec)) {
            std::cout << "SKIP: Windows build not found (" << p << "); run scripts/build-windows"
                      << std::endl;
            return 77;
        }
    }
    return RUN_ALL_TESTS();
}
