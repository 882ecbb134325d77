#pragma once
// Shared set-up of the bridge tests: a temporary application-data base, the process-wide
// settings the bridge reads (restored afterwards), the exchange simulator and the console.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "sandbox/exchange/exchange_server.h"

namespace zerva::testing {

// Sets settings for a test and puts the previous values back.
class SettingsGuard {
  public:
    ~SettingsGuard() {
        for (const auto& [key, old] : _saved) {
            if (old) {
                common::settings().set(key, *old);
            } else {
                common::settings().erase(key);
            }
        }
    }
    void set(const std::string& key, const std::string& value) {
        remember(key);
        common::settings().set(key, value);
    }
    void erase(const std::string& key) {
        remember(key);
        common::settings().erase(key);
    }

  private:
    void remember(const std::string& key) {
        if (!_saved.count(key)) {
            _saved[key] = common::settings().get(key);
        }
    }
    std::map<std::string, std::optional<std::string>> _saved;
};

class TempDir {
  public:
    TempDir() : _path(std::filesystem::temp_directory_path() / ("zerva-bridge-" + common::uuid4())) {
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    const std::filesystem::path& path() const { return _path; }

  private:
    std::filesystem::path _path;
};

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

// A loopback port that was free a moment ago and has no listener now.
inline int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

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
    void fault(Json fault_spec, int count = 1) {
        fault_spec["path"] = "/v5/account/wallet-balance";
        fault_spec["count"] = count;
        sim.admin("POST", "/sim/fault", fault_spec);
    }
    // The wallet-balance requests the simulator received, in order.
    std::vector<Json> wallet_requests() {
        std::vector<Json> out;
        const Json all = sim.admin("GET", "/sim/requests");
        for (const auto& r : all["requests"]) {
            if (r["path"] == "/v5/account/wallet-balance") {
                out.push_back(r);
            }
        }
        return out;
    }

    SettingsGuard settings;
    sandbox::ExchangeSimulator sim;
    TempDir tmp;
};

}  // namespace zerva::testing
