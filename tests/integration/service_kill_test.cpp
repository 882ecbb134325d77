// The service program killed with SIGKILL while it writes its files: the moment a temporary of
// the target file appears (it is about to be renamed over the file), the process is killed after
// a random few microseconds, so kills land before, during and after the rename. Afterwards the
// file holds its old or its new content, whole, and the next start works. The log's rotation is
// killed the same way in a child of this test.

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/logger.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/rotating_file_sink.h"
#include "platform/files.h"
#include "runner/dispatch/recent_commands.h"
#include "runner/spot/spot_track_store.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/sandbox_stack.h"
#include "support/temp_dir.h"

namespace zerva {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ChildProcess;
namespace trade = runner::trade;

// Kills a process the moment a temporary of one file appears in a folder (after a random delay
// of up to `max_delay_us`), or at the limit when none appears.
class KillOnWrite {
  public:
    KillOnWrite(const fs::path& dir, const std::string& file_name)
        : _fd(::inotify_init1(IN_NONBLOCK)), _prefix("." + file_name + ".tmp-") {
        fs::create_directories(dir);
        ::inotify_add_watch(_fd, dir.c_str(), IN_CREATE);
    }
    ~KillOnWrite() { ::close(_fd); }
    KillOnWrite(const KillOnWrite&) = delete;
    KillOnWrite& operator=(const KillOnWrite&) = delete;

    // True when the write was seen before the kill.
    bool kill_when_written(ChildProcess& child, int delay_us, milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < until) {
            alignas(inotify_event) char buf[4096];
            const ssize_t n = ::read(_fd, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                seen = seen || (e->len > 0 && std::string(e->name).starts_with(_prefix));
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        if (seen) {
            const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
            while (std::chrono::steady_clock::now() < at) {
            }
        }
        child.signal(SIGKILL);
        child.wait();
        return seen;
    }

  private:
    int _fd;
    std::string _prefix;
};

std::string read_text(const fs::path& p) {
    return platform::read_file(p).value_or("<absent>");
}

bool is_pairing_code(const std::string& text) {
    return std::regex_match(text, std::regex("[1-9][0-9]{5}"));
}

class ServiceKillTest : public ::testing::Test {
  protected:
    void SetUp() override { stack = std::make_unique<testing::SandboxStack>(); }

    fs::path config() const { return tmp.path() / "appdata" / "ZervaRunner"; }

    // .env of a runner of this stack; without a device id the id is derived and saved.
    void write_env(const std::optional<std::string>& device) {
        fs::create_directories(config());
        std::ofstream out(config() / ".env", std::ios::trunc);
        out << "BYBIT_API_KEY=sandbox-key\nBYBIT_API_SECRET=sandbox-secret\n"
            << "SUPABASE_URL=" << stack->store_url() << "\nSUPABASE_ANON_KEY=sandbox-anon-key\n"
            << "RUNNER_BACKEND_URL=" << stack->backend_url() << "\n"
            << "BYBIT_TESTNET_BASE_URL=" << stack->exchange_url() << "\n";
        if (device) {
            out << "DEVICE_ID=" << *device << "\n";
        }
    }

    std::unique_ptr<ChildProcess> start_service() {
        std::vector<std::string> env;
        for (const auto& e : testing::inherited_env()) {
            const auto name = e.substr(0, e.find('='));
            if (name != "APPDATA" && name != "HOME" && name != "XDG_CONFIG_HOME" &&
                !name.starts_with("DEVICE_ID") && !name.starts_with("RUNNER_") &&
                !name.starts_with("SUPABASE_") && !name.starts_with("BYBIT_") && name != "DEMO_MODE") {
                env.push_back(e);
            }
        }
        env.push_back("APPDATA=" + (tmp.path() / "appdata").string());
        env.push_back("HOME=" + (tmp.path() / "home").string());
        fs::create_directories(tmp.path() / "home");
        return std::make_unique<ChildProcess>(testing::build_program("src/runner/zerva-runner-service"),
                                              testing::ChildOptions{{}, env, tmp.path(), log()});
    }
    fs::path log() const { return tmp.path() / "service.log"; }
    bool log_has(const std::string& text) const { return read_text(log()).find(text) != std::string::npos; }
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(config())) {
            if (e.path().filename().string().find(".tmp-") != std::string::npos) {
                out.push_back(e.path());
            }
        }
        return out;
    }
    Json sim(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        return stack->exchange().admin(method, path, body);
    }

    // Every other kill within a few hundred microseconds of the temporary's creation (before the
    // flush to disk ends), the others anywhere in the next 15 ms (mostly after the rename).
    int kill_delay_us(int k) {
        return std::uniform_int_distribution<int>(0, k % 2 == 0 ? 300 : 15000)(random);
    }

    // KILLS starts of the service, each killed around its write of `file` in the configuration
    // folder after `prepare` ran; `check_new` judges a content other than the one before the
    // start. Returns the last new content.
    std::string kill_around_writes(const std::string& file, const std::function<void()>& prepare,
                                   const std::function<void(const std::string&)>& check_new) {
        constexpr int KILLS = 50;
        int seen = 0;
        int old_kept = 0;
        std::string last_new;
        for (int k = 0; k < KILLS; ++k) {
            SCOPED_TRACE("kill " + std::to_string(k));
            prepare();
            const std::string before = read_text(config() / file);
            KillOnWrite watch(config(), file);
            auto service = start_service();
            seen += watch.kill_when_written(*service, kill_delay_us(k), milliseconds(5000)) ? 1 : 0;
            const std::string after = read_text(config() / file);
            if (after == before) {
                ++old_kept;
            } else {
                check_new(after);
                last_new = after;
            }
        }
        std::cout << "[ figures  ] " << file << ": " << KILLS << " kills, " << seen << " during a write; old "
                  << old_kept << ", new " << KILLS - old_kept << "\n";
        EXPECT_GE(seen, KILLS - 2) << file << ": the write was not seen before the kill";
        EXPECT_GT(KILLS - old_kept, 0) << file << ": no kill came after a rename";
        return last_new;
    }

    // The next start works: it gets as far as asking for commands, and leaves no temporary.
    void expect_next_start_works() {
        fs::remove(log());
        auto service = start_service();
        EXPECT_TRUE(testing::eventually([&] { return log_has("[CMD_POLL] started"); }, milliseconds(10000),
                                        milliseconds(5)))
            << read_text(log());
        EXPECT_EQ(leftovers(), std::vector<fs::path>{});
    }

    testing::TempDir tmp;
    std::unique_ptr<testing::SandboxStack> stack;
    std::mt19937 random{7};
};

// Without DEVICE_ID the service derives its id and saves it; a blank file counts as none, so
// every start saves it again.
TEST_F(ServiceKillTest, KilledWhileSavingTheDeviceIdLeavesTheOldOrTheNewWhole) {
    write_env(std::nullopt);
    std::optional<std::string> id;
    const std::string saved = kill_around_writes(
        "device_id.txt", [&] { platform::write_file_atomic(config() / "device_id.txt", "  "); },
        [&](const std::string& text) {
            EXPECT_TRUE(text.starts_with("pc-") || text.starts_with("dev-")) << text;
            EXPECT_TRUE(!id || *id == text || text.starts_with("dev-")) << text;
            id = id ? id : std::optional<std::string>(text);
        });
    expect_next_start_works();
    EXPECT_EQ(read_text(config() / "device_id.txt"), saved);
}

// A paired runner whose token the backend expired registers again and saves the new pairing
// code; kills around that save leave the old code or the new one, whole.
TEST_F(ServiceKillTest, KilledWhileSavingThePairingCodeLeavesTheOldOrTheNewWhole) {
    const std::string device = "dev-kill-code-" + std::to_string(::getpid());
    stack->dev().register_and_pair(device);
    write_env(device);
    platform::write_file_atomic(config() / "pairing_code.txt", "100000");
    kill_around_writes(
        "pairing_code.txt", [&] { stack->dev().expire_token(device); },
        [](const std::string& text) { EXPECT_TRUE(is_pairing_code(text)) << text; });
    expect_next_start_works();
    EXPECT_TRUE(is_pairing_code(read_text(config() / "pairing_code.txt")));
}

// A spot buy with levels arms the software take-profit / stop-loss and saves the track; kills
// around that save leave no track or the whole new one (and the redelivery memory whole), and
// the next start takes the track back.
TEST_F(ServiceKillTest, KilledWhileSavingTheSpotTrackLeavesItWholeAndTheNextStartRestoresIt) {
    constexpr int KILLS = 50;
    const std::string device = "dev-kill-spot-" + std::to_string(::getpid());
    stack->dev().register_and_pair(device);
    write_env(device);
    const fs::path track_file = config() / trade::SPOT_TRACK_FILE_NAME;
    const fs::path memory_file = config() / runner::RECENT_COMMANDS_FILE_NAME;
    sim("POST", "/sim/price",
        Json{{"symbol", "ETHUSDT"}, {"category", "spot"}, {"price", 3000}, {"bid", 3000}, {"ask", 3000}});
    const Json open{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"qty", 0.1},
                    {"market_type", "spot"},  {"stop_loss", 2900},   {"take_profit", 3100}};
    int seen = 0;
    std::map<std::string, int> outcomes;
    for (int k = 0; k < KILLS; ++k) {
        // No holding: the track of the last run is dropped at start and the buy is allowed.
        sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0}});
        sim("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 100000}});
        stack->dev().queue_payload(device, open);
        KillOnWrite watch(config(), trade::SPOT_TRACK_FILE_NAME);
        auto service = start_service();
        seen += watch.kill_when_written(*service, kill_delay_us(k), milliseconds(15000)) ? 1 : 0;
        const auto stored = trade::read_spot_track_file(track_file);
        if (stored.state == trade::StoredSpotTrack::State::absent) {
            ++outcomes["old (none)"];
        } else {
            ASSERT_EQ(stored.state, trade::StoredSpotTrack::State::ok)
                << "kill " << k << ": " << read_text(track_file);
            EXPECT_EQ(stored.track.value("symbol", ""), "ETHUSDT");
            EXPECT_EQ(stored.track.value("take_profit_price", 0.0), 3100.0);
            EXPECT_EQ(stored.track.value("stop_loss_price", 0.0), 2900.0);
            ++outcomes["new"];
        }
        if (fs::exists(memory_file)) {
            EXPECT_FALSE(Json::parse(read_text(memory_file), nullptr, false).is_discarded())
                << "kill " << k << ": " << read_text(memory_file);
        }
    }
    std::cout << "[ figures  ] " << trade::SPOT_TRACK_FILE_NAME << ": " << KILLS << " kills, " << seen
              << " during a write; old (none) " << outcomes["old (none)"] << ", new " << outcomes["new"]
              << "\n";
    EXPECT_GE(seen, KILLS - 2) << "the write was not seen before the kill";

    // The next start, with the coin still held, takes the track back.
    if (!fs::exists(track_file)) {
        sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0}});
        stack->dev().queue_payload(device, open);
        auto service = start_service();
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(track_file); }, milliseconds(15000)));
    }
    sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0.1}});
    fs::remove(log());
    auto service = start_service();
    EXPECT_TRUE(testing::eventually(
        [&] { return log_has("[SPOT TPSL] tracking restored from the last run symbol=ETHUSDT"); },
        milliseconds(10000), milliseconds(5)))
        << read_text(log());
    EXPECT_EQ(trade::read_spot_track_file(track_file).state, trade::StoredSpotTrack::State::ok);
    EXPECT_EQ(leftovers(), std::vector<fs::path>{});
}

// The bridge saving keys into a .env of the user's: killed around the save, the file holds the
// user's lines alone or with the keys, whole; the next start removes the temporaries and saves.
TEST_F(ServiceKillTest, BridgeKilledWhileSavingKeysLeavesTheUsersEnvOrTheSavedOneWhole) {
    constexpr int KILLS = 50;
    const std::string user = "# mine\nRUNNER_ID=kept\n";
    const std::string saved =
        user + "BYBIT_API_KEY=sandbox-key\nBYBIT_API_SECRET=sandbox-secret\nBYBIT_ENV=testnet\n";
    std::vector<std::string> env;
    for (const auto& e : testing::inherited_env()) {
        const auto name = e.substr(0, e.find('='));
        if (name != "APPDATA" && name != "BRIDGE_PORT" && name != "BYBIT_TESTNET_BASE_URL") {
            env.push_back(e);
        }
    }
    env.push_back("APPDATA=" + (tmp.path() / "appdata").string());
    env.emplace_back("BRIDGE_PORT=0");
    env.push_back("BYBIT_TESTNET_BASE_URL=" + stack->exchange_url());
    const auto save_through_new_bridge = [&](std::unique_ptr<ChildProcess>& bridge) {
        fs::remove(log());
        bridge = std::make_unique<ChildProcess>(testing::build_program("src/bridge/zerva-command-bridge"),
                                                testing::ChildOptions{{}, env, tmp.path(), log()});
        const std::string listening = "[bridge] listening on http://127.0.0.1:";
        int port = 0;
        testing::eventually(
            [&] {
                const std::string text = read_text(log());
                const auto at = text.find(listening);
                port = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + listening.size());
                return port > 0;
            },
            milliseconds(10000), milliseconds(2));
        return std::thread([port] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10, 0);
            c.Post("/command",
                   R"({"action":"SET_API_KEYS","api_key":"sandbox-key","api_secret":"sandbox-secret"})",
                   "application/json");
        });
    };
    int seen = 0;
    int old_kept = 0;
    fs::create_directories(config());
    for (int k = 0; k < KILLS; ++k) {
        platform::write_file_atomic(config() / ".env", user);
        KillOnWrite watch(config(), ".env");
        std::unique_ptr<ChildProcess> bridge;
        std::thread client = save_through_new_bridge(bridge);
        seen += watch.kill_when_written(*bridge, kill_delay_us(k), milliseconds(5000)) ? 1 : 0;
        client.join();
        const std::string after = read_text(config() / ".env");
        old_kept += after == user ? 1 : 0;
        EXPECT_TRUE(after == user || after == saved) << "kill " << k << ":\n" << after;
    }
    std::cout << "[ figures  ] .env through the bridge: " << KILLS << " kills, " << seen
              << " during a write; old " << old_kept << ", new " << KILLS - old_kept << "\n";
    EXPECT_GE(seen, KILLS - 2);

    platform::write_file_atomic(config() / ".env", user);
    std::unique_ptr<ChildProcess> bridge;
    save_through_new_bridge(bridge).join();
    EXPECT_EQ(read_text(config() / ".env"), saved);
    EXPECT_EQ(leftovers(), std::vector<fs::path>{});
}

// The log file as the programs write it (every line flushed, a small size limit so that rotations
// come every few lines), in a child process killed at a random moment; then the next start opens
// it again. Every file holds whole lines only, and the lines of all files read oldest first are
// each round's lines in order with none missing or repeated, past the oldest copy dropped.
TEST(LogKillTest, KilledWhileLoggingAndRotatingLosesNoLineAndHalvesNone) {
    constexpr int KILLS = 50;
    constexpr std::size_t BACKUPS = 3;
    testing::TempDir tmp;
    const fs::path path = tmp.path() / "runner.log";
    const std::string pad(60, 'x');
    const auto open_log = [&] {
        auto sink = std::make_shared<common::RotatingFileSink>(path, 1024, BACKUPS);
        auto logger = std::make_shared<spdlog::logger>("kill", sink);
        logger->set_pattern("%v");
        logger->flush_on(spdlog::level::debug);
        return logger;
    };
    std::mt19937 random(11);
    int mid_rotation = 0;
    for (int round = 0; round < KILLS; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto logger = open_log();
            for (long n = 0;; ++n) {
                logger->info("round {:02d} line {:06d} {}", round, n, pad);
            }
        }
        const auto at = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 20000)(random));
        while (std::chrono::steady_clock::now() < at) {
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself";
        mid_rotation += fs::exists(path.string() + ".rotating") ? 1 : 0;
        open_log()->info("round {:02d} restart", round);  // the next start
        ASSERT_FALSE(fs::exists(path.string() + ".rotating")) << "round " << round;

        // Oldest first: .3, .2, .1, the file itself.
        std::vector<std::string> lines;
        for (std::size_t n = BACKUPS + 1; n-- > 0;) {
            const fs::path file = n == 0 ? path : fs::path(path.string() + "." + std::to_string(n));
            const std::string text = platform::read_file(file).value_or("");
            ASSERT_TRUE(text.empty() || text.back() == '\n') << file << " ends in a half line";
            for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
                lines.push_back(text.substr(from, nl - from));
            }
        }
        const std::regex line_form("round (\\d{2}) (line (\\d{6}) " + pad + "|restart)");
        // Round and line number (-1: its restart line) of the line before.
        std::optional<std::pair<int, long>> last;
        for (const auto& line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_form)) << "round " << round << ": " << line;
            const std::pair<int, long> now{std::stoi(m[1]), m[3].matched ? std::stol(m[3]) : -1};
            // The first line kept may be anywhere: older lines went with the dropped copy.
            if (last) {
                const bool after_restart = last->second < 0;
                const std::pair<int, long> expected =
                    after_restart ? std::pair{last->first + 1, 0L} : std::pair{last->first, last->second + 1};
                const bool restart_in_place = now.second < 0 && now.first == expected.first;
                ASSERT_TRUE(now == expected || restart_in_place)
                    << "round " << round << ": a line lost, repeated or out of order before " << line;
            }
            last = now;
        }
        ASSERT_EQ(lines.back(), fmt::format("round {:02d} restart", round));
    }
    std::cout << "[ figures  ] runner.log: " << KILLS << " kills, " << mid_rotation << " mid-rotation\n";
}

}  // namespace
}  // namespace zerva
