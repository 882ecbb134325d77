// Every peer of the service (backend, store, exchange) behind a proxy that breaks it in one way
// at a time, with a scripted session run through it: the fault on, then off. Whatever the fault,
// polling goes on, nothing runs twice, a failure is reported, an accepted order is never called
// failed, a requested stop is set or its failure shown, and the next pass after the fault works.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "runner/runner_service.h"
#include "runner/spot/spot_track_store.h"
#include "support/capture_sink.h"
#include "support/command_records.h"
#include "support/eventually.h"
#include "support/fault_proxy.h"
#include "support/pass_clock.h"
#include "support/runner_probe.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/sim_records.h"
#include "support/temp_dir.h"

namespace zerva::runner {
namespace {

using testing::FaultKind;
using testing::FaultPlan;
using Strings = std::vector<std::string>;

enum class Peer { backend, store, exchange };

struct Cell {
    Peer peer;
    FaultKind fault;
    bool reach_peer = false;     // the peer acts on the call; only its answer is broken
    const char* path = nullptr;  // the route faulted, when not every one of the peer
    int count = 0;               // calls it answers (0: all)
    int skip = 0;                // matched calls let through first
};

const char* peer_name(Peer p) {
    switch (p) {
        case Peer::backend:
            return "backend";
        case Peer::store:
            return "store";
        case Peer::exchange:
            return "exchange";
    }
    return "?";
}

const char* fault_name(FaultKind f) {
    switch (f) {
        case FaultKind::none:
            return "none";
        case FaultKind::refused:
            return "refused";
        case FaultKind::stall:
            return "stall";
        case FaultKind::status_500:
            return "http500";
        case FaultKind::status_502:
            return "http502";
        case FaultKind::status_503:
            return "http503";
        case FaultKind::too_many:
            return "http429";
        case FaultKind::not_json:
            return "not_json";
        case FaultKind::wrong_shape:
            return "wrong_shape";
        case FaultKind::cut:
            return "cut_body";
        case FaultKind::redirect:
            return "redirect";
        case FaultKind::drip:
            return "slow_drip";
    }
    return "?";
}

// The real time a command may take: a stall costs the caller's whole 10 s time-out.
constexpr std::chrono::milliseconds COMMAND_LIMIT{40000};
constexpr std::chrono::milliseconds WAIT_EVERY{5};
// Poll passes run with the fault on: 2 s each on the fake clock, so more than one heartbeat's
// 12 s interval.
constexpr int FAULT_PASSES = 10;

constexpr const char* PING = "/runner ping";
const Json LINEAR_OPEN{
    {"action", "TRADE_OPEN"}, {"symbol", "BTCUSDT"},  {"side", "long"},         {"qty", 0.01},
    {"stop_loss", 64000},     {"take_profit", 66000}, {"market_type", "linear"}};
const Json LINEAR_CLOSE{{"action", "CLOSE"}, {"symbol", "BTCUSDT"}};
const Json SPOT_BUY{{"action", "TRADE_OPEN"}, {"symbol", "ETHUSDT"}, {"side", "long"},       {"qty", 0.1},
                    {"stop_loss", 2900},      {"take_profit", 3100}, {"market_type", "spot"}};
// Sells the spot holding, so that a later buy is not refused as a second one.
const Json SPOT_SELL{{"action", "CLOSE"}, {"symbol", "ETHUSDT"}, {"market_type", "spot"}};

// What the service logs when the backend's next-command call meets the fault.
const char* backend_failure_line(FaultKind f) {
    switch (f) {
        case FaultKind::refused:
        case FaultKind::stall:
        case FaultKind::cut:
            return "[POLL] _get_pending_command URLError";
        case FaultKind::status_500:
        case FaultKind::status_502:
        case FaultKind::status_503:
        case FaultKind::too_many:
            return "[POLL] _get_pending_command HTTPError";
        case FaultKind::not_json:
            return "[POLL] _get_pending_command invalid JSON";
        case FaultKind::wrong_shape:
            return "[POLL] _get_pending_command response non è un oggetto JSON";
        case FaultKind::redirect:
            return "[POLL] _get_pending_command FAILED HTTP 307";
        case FaultKind::none:
        case FaultKind::drip:
            break;
    }
    return "";
}

// The error stays in the status only where the heartbeat fails as well: a good heartbeat clears
// it, and a reply below 400 that cannot be read is logged without setting it. A stall is met
// once, so the heartbeat after it clears the error.
bool backend_error_stays(FaultKind f) {
    return f == FaultKind::refused || f == FaultKind::status_500 || f == FaultKind::status_502 ||
           f == FaultKind::status_503 || f == FaultKind::too_many || f == FaultKind::cut;
}

class FaultMatrixTest : public ::testing::TestWithParam<Cell> {
  protected:
    void SetUp() override {
        for (const char* key :
             {"DEMO_MODE", "DEVICE_ID", "RUNNER_PAIRING_CODE", "RUNNER_ID", "BYBIT_API_KEY",
              "BYBIT_API_SECRET", "BYBIT_ORDER_PRICE_MAX_MARK_DEV", "BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX"}) {
            common::settings().erase(key);
        }
        stack = std::make_unique<testing::SandboxStack>();
        backend = std::make_unique<testing::FaultProxy>("127.0.0.1", stack->backend().port());
        store = std::make_unique<testing::FaultProxy>("127.0.0.1", stack->store().port());
        exchange = std::make_unique<testing::FaultProxy>("127.0.0.1", stack->exchange().port());
        auto& s = common::settings();
        s.set("SUPABASE_URL", store->base_url());
        s.set("SUPABASE_ANON_KEY", "sandbox-anon-key");
        s.set("RUNNER_BACKEND_URL", backend->base_url());
        s.set("BYBIT_TESTNET_BASE_URL", exchange->base_url());

        static std::atomic<int> counter{0};
        device_id = "dev-fault-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        stack->dev().register_and_pair(device_id);

        sim("POST", "/sim/wallet", Json{{"coin", "USDT"}, {"amount", 100000}});
        sim("POST", "/sim/wallet", Json{{"coin", "ETH"}, {"amount", 0}});
        testing::set_linear_book(stack->exchange(), "BTCUSDT", 65000.0, 65000.0, 64999.5, 65000.5);
        sim("POST", "/sim/price",
            Json{{"symbol", "ETHUSDT"}, {"category", "spot"}, {"price", 3000}, {"bid", 3000}, {"ask", 3000}});
        start_service();
    }

    void TearDown() override {
        if (service) {
            service->stop();
        }
        if (HasFailure()) {
            int shown = 0;
            for (const auto& line : capture->lines()) {
                if (line.level >= spdlog::level::warn && ++shown < 60) {
                    std::cerr << "  log " << line.message.substr(0, 300) << "\n";
                }
            }
        }
        service.reset();
        backend.reset();
        store.reset();
        exchange.reset();
        stack.reset();
    }

    void start_service() {
        const auto env = dir.path() / "appdata" / "ZervaRunner" / ".env";
        std::filesystem::create_directories(env.parent_path());
        std::ofstream(env) << "BYBIT_API_KEY=sandbox-key\nBYBIT_API_SECRET=sandbox-secret\n"
                           << "SUPABASE_URL=" << store->base_url() << "\nSUPABASE_ANON_KEY=sandbox-anon-key\n"
                           << "RUNNER_BACKEND_URL=" << backend->base_url() << "\n"
                           << "BYBIT_TESTNET_BASE_URL=" << exchange->base_url() << "\nDEVICE_ID=" << device_id
                           << "\n";
        clock = std::make_shared<testing::PassClock>(true);
        service = std::make_unique<RunnerService>(
            RunnerServiceOptions{clock, dir.path() / "appdata", dir.path() / "home", dir.path() / "program"});
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(clock->await_waits(1, COMMAND_LIMIT, WAIT_EVERY)) << "first pass never ended";
    }

    testing::FaultProxy& proxy_of(Peer p) {
        return p == Peer::backend ? *backend : p == Peer::store ? *store : *exchange;
    }
    FaultPlan plan_of(const Cell& cell) {
        FaultPlan plan;
        plan.kind = cell.fault;
        plan.redirect_to = decoy.base_url();
        plan.reach_peer = cell.reach_peer;
        if (cell.peer == Peer::exchange) {
            plan.path_prefix = cell.reach_peer ? "/v5/order/create" : "/v5/";
        }
        if (cell.path != nullptr) {
            plan.path_prefix = cell.path;
        }
        if (cell.count > 0) {
            plan.count = cell.count;
        }
        plan.skip = cell.skip;
        if (cell.fault == FaultKind::stall) {
            plan.count = 1;  // each stall costs the caller's full time-out in real time
        }
        return plan;
    }

    Json sim(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        return stack->exchange().admin(method, path, body);
    }
    int heartbeats() { return static_cast<int>(stack->dev().heartbeats(device_id).size()); }
    bool passes_go_on(int count) {
        return clock->await_waits(clock->waits() + count, COMMAND_LIMIT, WAIT_EVERY);
    }
    bool finished(const std::string& id) {
        return testing::command_acks(stack->dev(), device_id, id).size() >= 2;
    }
    Strings types_of(const std::string& id) {
        return testing::command_event_types(stack->dev(), device_id, id);
    }
    bool executed(const std::string& id) {
        const Strings t = types_of(id);
        return std::find(t.begin(), t.end(), "COMMAND_EXECUTED") != t.end();
    }

    std::string queue(const Json& command) {
        std::string id = command.is_string() ? stack->dev().queue_text(device_id, command.get<std::string>())
                                             : stack->dev().queue_payload(device_id, command);
        ids.push_back(id);
        return id;
    }
    // Queues the command and waits (real time, bounded) until its final acknowledgement came.
    std::string run(const Json& command) {
        std::string id = queue(command);
        EXPECT_TRUE(testing::eventually([&] { return finished(id); }, COMMAND_LIMIT, WAIT_EVERY))
            << "never finished: " << command;
        return id;
    }

    // Ping, a linear open with stops, its close, a spot buy with levels. Each level asked for is
    // set (at the exchange, or on the spot track) whenever its entry was reported done.
    void run_session() {
        run(PING);
        const std::string open = run(LINEAR_OPEN);
        if (executed(open)) {
            const Json all = sim("GET", "/sim/positions")["positions"];
            ASSERT_EQ(all.size(), 1u) << all;
            const auto level = [&](const char* key) {
                const std::string text = all[0].value(key, "");
                return text.empty() ? 0.0 : std::stod(text);
            };
            const bool held = level("stopLoss") == 64000.0 && level("takeProfit") == 66000.0;
            const Json done =
                testing::command_event_payload(stack->dev(), device_id, open, "COMMAND_EXECUTED");
            // Stops the exchange does not hold are reported as not confirmed, never as held.
            EXPECT_EQ(done["stops_confirmed"], held) << all[0] << " " << done;
            if (!held) {
                unconfirmed_stops.push_back(open);
            }
        }
        run(LINEAR_CLOSE);
        const std::string buy = run(SPOT_BUY);
        if (executed(buy)) {
            const auto stored = trade::read_spot_track_file(probe(service)._get_spot_track_path());
            ASSERT_EQ(stored.state, trade::StoredSpotTrack::State::ok) << stored.error;
            EXPECT_EQ(stored.track["stop_loss_price"], 2900.0);
            EXPECT_EQ(stored.track["take_profit_price"], 3100.0);
        }
        run(SPOT_SELL);
    }

    // What must hold of every command of the cell once all are finished.
    void check_commands() {
        std::map<std::string, std::string> outcome;  // command id -> final event
        for (const auto& id : ids) {
            SCOPED_TRACE(id);
            const Strings t = types_of(id);
            const auto count = [&](const char* type) { return std::count(t.begin(), t.end(), type); };
            EXPECT_LE(count("COMMAND_RECEIVED"), 1) << ::testing::PrintToString(t);
            EXPECT_EQ(count("COMMAND_EXECUTED") + count("COMMAND_FAILED"), 1) << ::testing::PrintToString(t);
            const auto acks = testing::command_acks(stack->dev(), device_id, id);
            ASSERT_EQ(acks.size(), 2u);
            const bool ok = count("COMMAND_EXECUTED") == 1;
            EXPECT_EQ(acks[1]["status"], ok ? "consumed" : "failed");
            if (!ok) {
                const Json failed =
                    testing::command_event_payload(stack->dev(), device_id, id, "COMMAND_FAILED");
                EXPECT_TRUE(failed["reason"].is_string() && !failed["reason"].get<std::string>().empty())
                    << failed;
            }
            outcome[id] = ok ? "executed" : "failed";
        }
        // One order at most per command, and none that filled belongs to a command called failed.
        std::map<std::string, int> orders_of;
        // Kept in a variable: a loop over a member of the temporary answer would read freed memory.
        const Json answer = sim("GET", "/sim/orders");
        for (const auto& order : answer["orders"]) {
            const std::string link = order.value("orderLinkId", "");
            std::string owner;
            for (const auto& id : ids) {
                if (link.rfind("zr-" + id.substr(0, 23), 0) == 0) {
                    owner = id;
                }
            }
            ASSERT_FALSE(owner.empty()) << "an order of no command: " << order;
            EXPECT_EQ(++orders_of[owner], 1) << "second order for " << owner;
            if (order.value("orderStatus", "") == "Filled") {
                EXPECT_EQ(outcome[owner], "executed") << "an accepted order reported failed: " << order;
            }
        }
    }

    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
    testing::ScopedCapture capture;
    testing::RedirectTarget decoy;
    std::unique_ptr<testing::SandboxStack> stack;
    std::unique_ptr<testing::FaultProxy> backend;
    std::unique_ptr<testing::FaultProxy> store;
    std::unique_ptr<testing::FaultProxy> exchange;
    std::shared_ptr<testing::PassClock> clock;
    std::unique_ptr<RunnerService> service;
    std::string device_id;
    Strings ids;
    Strings unconfirmed_stops;  // opens whose stops the exchange does not hold
};

TEST_P(FaultMatrixTest, SessionThroughTheFaultThenAfterIt) {
    const Cell cell = GetParam();
    testing::FaultProxy& proxy = proxy_of(cell.peer);
    // A drip delivers whole answers; an order whose answer was lost is found by its id, so its
    // command succeeds (checked with every order below).
    const bool harmless = cell.fault == FaultKind::drip || cell.reach_peer;
    // A fault on one backend route or on the stop call alone leaves every order accepted.
    const bool orders_stand = harmless || cell.path != nullptr;
    // Commands meet a fault of the exchange or of one backend route only while they run.
    const bool session_in_fault = cell.peer == Peer::exchange || cell.path != nullptr;
    const int beats_before = heartbeats();

    proxy.set(plan_of(cell));
    // The exchange is needed only by commands, so the whole session runs into it; the backend
    // and the store are in every pass, so a ping waits there while passes go by.
    // The ping is queued once the fault has been met: a call already on its way when the fault
    // began could fetch it, and a command fetched just before its peer fails cannot be
    // acknowledged (the backend never hands it out again), which is a separate case.
    std::string waiting;
    if (session_in_fault) {
        run_session();
        for (const auto& id : ids) {
            if (orders_stand) {
                EXPECT_TRUE(executed(id)) << "under the fault: " << ::testing::PrintToString(types_of(id));
            }
        }
    } else {
        if (cell.fault != FaultKind::refused) {
            ASSERT_TRUE(testing::eventually([&] { return proxy.faulted() > 0; }, COMMAND_LIMIT, WAIT_EVERY));
        } else {
            ASSERT_TRUE(passes_go_on(1));
        }
        waiting = queue(PING);
    }
    ASSERT_TRUE(passes_go_on(FAULT_PASSES)) << "polling stopped under the fault";
    EXPECT_TRUE(service->is_running());
    const int beats_in_fault = heartbeats();
    if (cell.peer != Peer::backend) {
        EXPECT_GT(beats_in_fault, beats_before) << "heartbeats stopped while the backend was up";
    }
    if (cell.fault != FaultKind::refused) {
        EXPECT_GT(proxy.faulted(), 0) << "the fault was never met";
    }

    // The failure is reported where the system reports it.
    if (!harmless) {
        if (cell.peer == Peer::exchange && cell.path != nullptr) {
            EXPECT_FALSE(unconfirmed_stops.empty()) << "the stops' failure was not reported";
        } else if (cell.path != nullptr) {
            // Cleared again by the next good heartbeat: the log keeps the failure.
            const std::string line = std::string(cell.path) == "/api/runner/ack"
                                         ? "[ACK] _mark_command_consumed HTTPError"
                                         : "[EVENT] _write_event HTTPError";
            EXPECT_TRUE(capture->contains(line)) << line;
        } else if (cell.peer == Peer::backend) {
            EXPECT_TRUE(capture->contains(backend_failure_line(cell.fault)))
                << backend_failure_line(cell.fault);
            const auto error = service->get_last_error();
            if (backend_error_stays(cell.fault)) {
                ASSERT_TRUE(error.has_value());
                EXPECT_EQ(error->rfind("Errore next-command: ", 0), 0u) << *error;
            }
        } else if (cell.peer == Peer::exchange) {
            const long failed = std::count_if(ids.begin(), ids.end(), [&](const std::string& id) {
                const Strings t = types_of(id);
                return std::find(t.begin(), t.end(), "COMMAND_FAILED") != t.end();
            });
            EXPECT_GE(failed, 1) << "no command reported the exchange's fault";
        } else {
            EXPECT_TRUE(capture->contains("[RUNNER] Failed to resolve runner token from runner_tokens") ||
                        capture->contains("Runner non ancora collegato"))
                << "the store's fault left no trace";
        }
    }

    proxy.clear();
    if (!waiting.empty()) {
        EXPECT_TRUE(testing::eventually([&] { return finished(waiting); }, COMMAND_LIMIT, WAIT_EVERY))
            << "the command queued under the fault never ran after it";
        EXPECT_TRUE(executed(waiting));
    }
    // After the fault, without a restart, the whole session goes through.
    const std::size_t first_after = ids.size();
    run_session();
    for (const auto& id : unconfirmed_stops) {
        EXPECT_LT(std::find(ids.begin(), ids.end(), id) - ids.begin(), static_cast<long>(first_after))
            << "stops left unset after the fault";
    }
    for (std::size_t i = first_after; i < ids.size(); ++i) {
        EXPECT_TRUE(executed(ids[i])) << "after the fault: " << ::testing::PrintToString(types_of(ids[i]));
    }
    ASSERT_TRUE(passes_go_on(FAULT_PASSES));
    EXPECT_GT(heartbeats(), beats_in_fault) << "no heartbeat after the fault cleared";
    EXPECT_TRUE(service->is_running());
    check_commands();
    EXPECT_EQ(decoy.hits(), 0) << "a redirect was followed with "
                               << ::testing::PrintToString(decoy.credentials());
}

std::string path_suffix(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const std::string p(path);
    return p == "/v5/position/trading-stop" ? "_on_stops" : p == "/api/runner/ack" ? "_on_ack" : "_on_event";
}

std::vector<Cell> all_cells() {
    std::vector<Cell> out;
    for (Peer p : {Peer::backend, Peer::store, Peer::exchange}) {
        for (FaultKind f :
             {FaultKind::refused, FaultKind::stall, FaultKind::status_500, FaultKind::status_502,
              FaultKind::status_503, FaultKind::too_many, FaultKind::not_json, FaultKind::wrong_shape,
              FaultKind::cut, FaultKind::redirect, FaultKind::drip}) {
            out.push_back({p, f});
        }
    }
    // Orders (and every other exchange call) carried out whose answers are lost on the way.
    for (FaultKind f : {FaultKind::status_502, FaultKind::cut, FaultKind::not_json, FaultKind::stall}) {
        out.push_back({Peer::exchange, f, true});
    }
    // The stop call alone fails, before or after the exchange set the levels.
    out.push_back({Peer::exchange, FaultKind::status_503, false, "/v5/position/trading-stop"});
    out.push_back({Peer::exchange, FaultKind::cut, true, "/v5/position/trading-stop"});
    // One acknowledgement or event of the linear open refused (the ping's two acknowledgements
    // and three events go first).
    out.push_back({Peer::backend, FaultKind::status_500, false, "/api/runner/ack", 1, 2});
    out.push_back({Peer::backend, FaultKind::status_503, false, "/api/runner/event", 1, 3});
    out.push_back({Peer::backend, FaultKind::cut, true, "/api/runner/ack", 1, 3});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Peers, FaultMatrixTest, ::testing::ValuesIn(all_cells()),
                         [](const ::testing::TestParamInfo<Cell>& cell_info) {
                             return std::string(peer_name(cell_info.param.peer)) + "_" +
                                    fault_name(cell_info.param.fault) +
                                    (cell_info.param.reach_peer ? "_after_acting" : "") +
                                    path_suffix(cell_info.param.path);
                         });

}  // namespace
}  // namespace zerva::runner
