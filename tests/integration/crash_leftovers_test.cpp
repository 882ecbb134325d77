// The bridge program killed with SIGKILL at random moments while it saves keys: .env is always
// whole, and the temporaries the kills left (copies of .env with the secret) are gone once the
// bridge starts again.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/command_queue.h"
#include "common/env_text.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/sandbox_stack.h"
#include "support/temp_dir.h"

namespace zerva {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr const char* SAVE_KEYS =
    R"({"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"sandbox-secret"})";
constexpr const char* LISTENING = "[bridge] listening on http://127.0.0.1:";

class BridgeKillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::SandboxStackOptions options;
        options.store = false;
        options.backend = false;
        stack = std::make_unique<testing::SandboxStack>(options);
    }

    std::unique_ptr<ChildProcess> start_bridge(int& port) {
        std::vector<std::string> env;
        for (const auto& e : testing::inherited_env()) {
            if (!e.starts_with("APPDATA=") && !e.starts_with("BRIDGE_PORT=") &&
                !e.starts_with("BYBIT_TESTNET_BASE_URL=")) {
                env.push_back(e);
            }
        }
        env.push_back("APPDATA=" + tmp.path().string());
        env.emplace_back("BRIDGE_PORT=0");
        env.push_back("BYBIT_TESTNET_BASE_URL=" + stack->exchange_url());
        auto child = std::make_unique<ChildProcess>(testing::build_program("src/bridge/zerva-command-bridge"),
                                                    testing::ChildOptions{{}, env, {}, {}});
        const auto lines = child->lines([](const std::string& l) { return l.starts_with(LISTENING); });
        port = !lines.empty() && lines.back().starts_with(LISTENING)
                   ? std::stoi(lines.back().substr(std::string(LISTENING).size()))
                   : 0;
        return child;
    }
    fs::path config() const { return tmp.path() / "ZervaRunner"; }
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        for (const auto& folder : {config(), bridge::queue_dir(tmp.path())}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder, ec)) {
                if (e.path().filename().string().find(".tmp-") != std::string::npos) {
                    out.push_back(e.path());
                }
            }
        }
        return out;
    }
    // .env holds the saved keys and nothing half-written, or does not exist yet.
    void expect_env_whole() const {
        const auto text = platform::read_file(config() / ".env");
        if (!text) {
            return;
        }
        EXPECT_EQ(*text, "BYBIT_API_KEY=sandbox-key\nBYBIT_API_SECRET=sandbox-secret\nBYBIT_ENV=testnet\n");
    }

    testing::TempDir tmp;
    std::unique_ptr<testing::SandboxStack> stack;
};

TEST_F(BridgeKillTest, KilledMidSaveLeavesAWholeEnvAndTheNextStartRemovesTheTemporaries) {
    constexpr int KILLS = 15;
    std::mt19937 random(3);
    std::uniform_int_distribution<int> delay_us(0, 15000);
    int saves = 0;
    for (int k = 0; k < KILLS; ++k) {
        int port = 0;
        auto bridge = start_bridge(port);
        ASSERT_GT(port, 0) << "the bridge did not start";
        std::atomic<int> answered{0};
        std::atomic<bool> stop{false};
        std::thread client([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(2, 0);
            c.set_read_timeout(5, 0);
            while (!stop) {
                const auto res = c.Post("/command", SAVE_KEYS, "application/json");
                if (!res) {
                    return;  // the bridge is gone
                }
                EXPECT_EQ(res->status, 200);
                ++answered;
            }
        });
        const bool saving = testing::eventually(
            [&] { return answered > 0; }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        bridge->signal(SIGKILL);
        bridge->wait();
        stop = true;
        client.join();
        ASSERT_TRUE(saving) << "no key save was answered";
        saves += answered;
        expect_env_whole();
    }
    const std::size_t left_by_kills = leftovers().size();
    std::cout << "[ figures  ] " << KILLS << " kills over " << saves << " answered saves left "
              << left_by_kills << " temporaries\n";

    // One more of each folder's kind, older than the next start, so the sweep is always tested.
    const std::vector<fs::path> planted = {config() / ".env.tmp-0badc0de",
                                           bridge::queue_dir(tmp.path()) / ".commands.jsonl.tmp-00c0ffee"};
    fs::create_directories(planted[1].parent_path());
    for (const auto& p : planted) {
        std::ofstream(p) << "BYBIT_API_SECRET=sandbox-secret\n";
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    }
    int port = 0;
    auto bridge = start_bridge(port);
    ASSERT_GT(port, 0);
    EXPECT_EQ(leftovers(), std::vector<fs::path>{});
    expect_env_whole();
    EXPECT_TRUE(fs::exists(config() / ".env"));
}

}  // namespace
}  // namespace zerva
