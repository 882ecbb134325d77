// The service over a long life against the in-process sandbox, with time on the fake clock:
// a deep queue drained in order one command per pass, and thousands of idle passes, with
// memory, descriptors and threads flat.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/settings.h"
#include "runner/runner_service.h"
#include "support/child_process.h"
#include "support/pass_clock.h"
#include "support/process_usage.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

using testing::PassClock;
using testing::ProcessUsage;

constexpr std::chrono::milliseconds PASS_LIMIT{30000};
constexpr std::chrono::milliseconds PASS_EVERY{1};

// Counts the log lines and keeps none, so the log itself adds nothing to the memory measured.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::atomic<long> lines{0};

  protected:
    void sink_it_(const spdlog::details::log_msg&) override { ++lines; }
    void flush_() override {}
};

class LongLifeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        common::shared_sinks()->add_sink(log);
        for (const char* key :
             {"DEMO_MODE", "DEVICE_ID", "RUNNER_PAIRING_CODE", "RUNNER_ID", "SUPABASE_URL",
              "SUPABASE_ANON_KEY", "RUNNER_BACKEND_URL", "BYBIT_API_KEY", "BYBIT_API_SECRET"}) {
            common::settings().erase(key);
        }
        // The backend and store in a process of their own: what they record of every pass and
        // command is not counted as the service's memory.
        sandbox = std::make_unique<testing::ChildProcess>(
            testing::build_program("sandbox/zerva-sandbox"),
            testing::ChildOptions{{"--backend-port", "0", "--store-port", "0", "--no-exchange", "--data-dir",
                                   (dir.path() / "sandbox").string(), "--anon-key", "sandbox-anon-key"},
                                  testing::inherited_env(),
                                  dir.path(),
                                  {}});
        for (const auto& line : sandbox->lines_until("ready")) {
            for (const auto& [name, url] :
                 {std::pair<std::string, std::string*>{"backend ", &backend_url}, {"store ", &store_url}}) {
                if (line.starts_with(name)) {
                    *url = line.substr(name.size());
                }
            }
        }
        ASSERT_FALSE(backend_url.empty()) << sandbox->read_stderr();
        ASSERT_FALSE(store_url.empty());
        dev = std::make_unique<testing::DevClient>(backend_url);
        static std::atomic<int> counter{0};
        device_id = "dev-long-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        dev->register_and_pair(device_id);
    }
    void TearDown() override {
        if (service) {
            service->stop();
        }
        service.reset();
        dev.reset();
        sandbox.reset();
        common::shared_sinks()->remove_sink(log);
    }

    void start_service(bool auto_clock) {
        const auto env = dir.path() / "appdata" / "ZervaRunner" / ".env";
        std::filesystem::create_directories(env.parent_path());
        std::ofstream(env) << "SUPABASE_URL=" << store_url << "\n"
                           << "SUPABASE_ANON_KEY=sandbox-anon-key\n"
                           << "RUNNER_BACKEND_URL=" << backend_url << "\n"
                           << "DEVICE_ID=" << device_id << "\n";
        clock = std::make_shared<PassClock>(auto_clock);
        service = std::make_unique<RunnerService>(
            RunnerServiceOptions{clock, dir.path() / "appdata", dir.path() / "home", dir.path() / "program"});
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(clock->await_waits(1, PASS_LIMIT, PASS_EVERY)) << "first pass never ended";
    }

    // Ids of the commands acknowledged so far, in order, each command's pick-up and final answer
    // as one. Only the acknowledgements not seen before are fetched, so the checks themselves
    // add little to the memory measured.
    const std::vector<std::string>& consumed_ids() {
        const auto reply =
            dev->call("GET", "/dev/acks?device_id=" + device_id + "&after=" + std::to_string(ack_seq));
        EXPECT_EQ(reply.status, 200) << reply.text;
        for (const auto& ack : reply.body.value("acks", Json::array())) {
            ack_seq = std::max(ack_seq, ack.value("seq", 0LL));
            ++acks_seen;
            const std::string id = ack.value("command_id", "");
            if (acked.empty() || acked.back() != id) {
                acked.push_back(id);
            }
        }
        return acked;
    }

    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
    std::shared_ptr<CountingSink> log = std::make_shared<CountingSink>();
    std::unique_ptr<testing::ChildProcess> sandbox;
    std::string backend_url;
    std::string store_url;
    std::unique_ptr<testing::DevClient> dev;
    std::shared_ptr<PassClock> clock;
    std::unique_ptr<RunnerService> service;
    std::string device_id;
    long long ack_seq = 0;
    std::size_t acks_seen = 0;
    std::vector<std::string> acked;
};

// Each pass takes the next command only: the queue drains in the order it was filled, and after
// n passes exactly n commands were taken on.
TEST_F(LongLifeTest, ADeepQueueDrainsInOrderOneCommandPerPassWithMemoryFlat) {
    // Each command rewrites the redelivery memory twice (a few milliseconds each on a slow
    // disk), so 1 500 commands keep the test well under a minute; the figures line gives the rate.
    constexpr int COMMANDS = 1500;
    constexpr int CHECK_EVERY = 100;
    std::vector<std::string> queued;
    for (int i = 0; i < COMMANDS; ++i) {
        queued.push_back(dev->queue_text(device_id, "TEST"));
    }
    start_service(false);
    // The first pass already took the first command.
    int passes = 1;
    const auto began = std::chrono::steady_clock::now();
    ProcessUsage warm;
    for (; passes < COMMANDS; ++passes) {
        ASSERT_TRUE(clock->step(2.0, PASS_LIMIT, PASS_EVERY)) << "pass " << passes << " never ended";
        // Past the redelivery memory's capacity (256 commands), which fills up first.
        if (passes == 4 * CHECK_EVERY) {
            warm = ProcessUsage::now();
        }
        if ((passes + 1) % CHECK_EVERY == 0) {
            ASSERT_EQ(consumed_ids().size(), static_cast<std::size_t>(passes + 1))
                << "after pass " << passes + 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const ProcessUsage end = ProcessUsage::now();
    // Nothing more was queued: one more pass takes nothing.
    ASSERT_TRUE(clock->step(2.0, PASS_LIMIT, PASS_EVERY));
    EXPECT_EQ(consumed_ids(), queued);
    EXPECT_EQ(acks_seen, 2u * COMMANDS) << "a command was answered twice";
    std::cout << "[ figures  ] " << COMMANDS << " commands in " << seconds << " s ("
              << seconds * 1000.0 / COMMANDS << " ms a pass); RSS " << warm.rss_kib << " -> " << end.rss_kib
              << " KiB\n";
    if (testing::RSS_IS_MEANINGFUL) {
        EXPECT_LT(end.rss_kib - warm.rss_kib, 2 * 1024) << "memory grew";
    }
    EXPECT_LE(end.fds, warm.fds + 2);
    EXPECT_LE(end.threads, warm.threads);
}

TEST_F(LongLifeTest, TenThousandIdlePassesGrowNeitherMemoryNorDescriptorsNorThreads) {
    constexpr int PASSES = 10000;
    constexpr int WARM = 1000;
    const auto began = std::chrono::steady_clock::now();
    start_service(true);
    ASSERT_TRUE(clock->await_waits(WARM, PASS_LIMIT, PASS_EVERY));
    const ProcessUsage warm = ProcessUsage::now();
    ASSERT_TRUE(clock->await_waits(PASSES, std::chrono::milliseconds(120000), PASS_EVERY));
    const ProcessUsage end = ProcessUsage::now();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(service->is_running());
    // The heartbeats went on through the whole fake run (one every 12 s of its 20 000 s).
    EXPECT_GE(dev->heartbeats(device_id).size(), static_cast<std::size_t>(PASSES * 2 / 12 - 2));
    std::cout << "[ figures  ] " << clock->waits() << " passes in " << seconds << " s; RSS " << warm.rss_kib
              << " -> " << end.rss_kib << " KiB, descriptors " << warm.fds << " -> " << end.fds
              << ", threads " << warm.threads << " -> " << end.threads << "\n";
    if (testing::RSS_IS_MEANINGFUL) {
        EXPECT_LT(end.rss_kib - warm.rss_kib, 2 * 1024) << "memory grew";
    }
    EXPECT_LE(end.fds, warm.fds + 2);
    EXPECT_LE(end.threads, warm.threads + 1);
}

}  // namespace
}  // namespace zerva::runner
