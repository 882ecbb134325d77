#pragma once
// Shared set-up of the bridge tests: a temporary application-data base, the process-wide
// settings the bridge reads (restored afterwards), the exchange simulator and the console.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "sandbox/exchange/exchange_server.h"
#include "support/free_port.h"
#include "support/settings_guard.h"
#include "support/sim_records.h"
#include "support/temp_dir.h"

namespace zerva::testing {

// Console lines written by the bridge thread, read by the test thread.
class ConsoleLines {
  public:
    void add(const std::string& line) {
        std::lock_guard lock(_mutex);
        _lines.push_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(_mutex);
        return _lines;
    }

  private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

inline std::string read_text(const std::filesystem::path& p) {
    return platform::read_file(p).value_or("<absent>");
}

inline constexpr const char* ALLOWED_ORIGIN = "http://127.0.0.1:5173";

// The simulator with the sandbox key pair, and the bridge's verification pointed at it.
class SimulatorFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        sim.start("127.0.0.1", 0);
        // One answered request proves the simulator's accept loop runs, so stop() in TearDown
        // cannot come before it (the simulator's stop() would then wait forever).
        httplib::Client probe("127.0.0.1", sim.port());
        ASSERT_TRUE(probe.Get("/v5/market/time"));
        settings.set("BYBIT_TESTNET_BASE_URL", sim.base_url());
        settings.set("BRIDGE_ALLOWED_ORIGIN", ALLOWED_ORIGIN);
    }
    void TearDown() override { sim.stop(); }

    // The next `count` wallet-balance calls fail as `fault` says.
    void fault(Json fault_body, int count = 1) {
        fault_body["path"] = "/v5/account/wallet-balance";
        fault_body["count"] = count;
        sim.admin("POST", "/sim/fault", fault_body);
    }
    // The wallet-balance requests the simulator received, in order.
    std::vector<Json> wallet_requests() { return sim_requests_to(sim, "/v5/account/wallet-balance"); }

    SettingsGuard settings;
    sandbox::ExchangeSimulator sim;
    TempDir tmp;
};

}  // namespace zerva::testing
