#pragma once
// A RunnerService wired to an in-process sandbox (backend, store, exchange simulator on port 0),
// with the fake clock, a temporary folder and the process settings restored afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/settings.h"
#include "exchange/bybit_bridge.h"
#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/command_records.h"
#include "support/fake_clock.h"
#include "support/runner_probe.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/sim_records.h"
#include "support/temp_dir.h"

namespace zerva::runner::trade_test {

class TradeStackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* key :
             {"DEMO_MODE", "BYBIT_ORDER_PRICE_MAX_MARK_DEV", "BYBIT_ORDER_SUBMIT_MARK_DRIFT_MAX",
              "SPOT_MIN_BASE_QTY_EPS", "DEVICE_ID", "RUNNER_PAIRING_CODE"}) {
            common::settings().erase(key);
        }
        stack = std::make_unique<testing::SandboxStack>();
        stack->apply_settings();

        RunnerServiceOptions options;
        options.clock = clock;
        options.config_base = dir.path() / "appdata";
        options.home_dir = dir.path() / "home";
        options.program_dir = dir.path() / "program";
        service = std::make_unique<RunnerService>(options);
        device_id = "dev-h8-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        stack->dev().register_and_pair(device_id);
        probe(service)._device_id = device_id;
    }

    void TearDown() override {
        if (HasFailure()) {
            // The service's own account of what happened, for the failure report.
            for (const auto& line : capture->lines()) {
                std::cerr << "  log " << line.logger << ": " << line.message.substr(0, 400) << "\n";
            }
        }
        service.reset();
        stack.reset();
    }

    // Exchange admin API, in process.
    Json sim(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        return stack->exchange().admin(method, path, body);
    }
    void set_linear_book(const std::string& symbol, double last, double mark, double bid, double ask) {
        testing::set_linear_book(stack->exchange(), symbol, last, mark, bid, ask);
    }
    void set_spot_price(const std::string& symbol, double price) {
        sim("POST", "/sim/price",
            Json{{"symbol", symbol}, {"category", "spot"}, {"price", price}, {"bid", price}, {"ask", price}});
    }
    void set_wallet(const std::string& coin, double amount) {
        sim("POST", "/sim/wallet", Json{{"coin", coin}, {"amount", amount}});
    }
    void fault(const std::string& path, int count, const Json& extra) {
        Json body{{"path", path}, {"count", count}};
        body.update(extra);
        sim("POST", "/sim/fault", body);
    }
    // Paths of the exchange requests received so far, in order.
    std::vector<std::string> request_paths() { return testing::sim_request_paths(stack->exchange()); }
    std::vector<Json> requests_to(const std::string& path) {
        return testing::sim_requests_to(stack->exchange(), path);
    }
    // The JSON body of a recorded POST (parsed when sent as text).
    static Json body_of(const Json& request) {
        const Json& b = request["body"];
        return b.is_string() ? Json::parse(b.get<std::string>()) : b;
    }

    // Queues the command at the backend, fetches it the way the poll loop does and runs it.
    std::string run_payload(const Json& payload) {
        std::string id = stack->dev().queue_payload(device_id, payload);
        run_next();
        return id;
    }
    std::string run_text(const std::string& text) {
        std::string id = stack->dev().queue_text(device_id, text);
        run_next();
        return id;
    }
    void run_next() {
        const auto command = probe(service)._get_pending_command();
        ASSERT_TRUE(command.has_value());
        service->process_command(*command);
    }

    // Events of one command (COMMAND_CONSUMED is the poll loop's and is not written here).
    std::vector<Json> events_of(const std::string& command_id) {
        return testing::command_events(stack->dev(), device_id, command_id);
    }
    std::vector<std::string> types_of(const std::string& command_id) {
        return testing::command_event_types(stack->dev(), device_id, command_id);
    }
    Json event(const std::string& command_id, const std::string& type) {
        return testing::command_event_payload(stack->dev(), device_id, command_id, type);
    }
    std::vector<Json> all_events_of_type(const std::string& type) {
        return testing::device_events_of_type(stack->dev(), device_id, type);
    }
    // The first acknowledgement of the command; null when there is none.
    Json ack_of(const std::string& command_id) {
        const auto acks = testing::command_acks(stack->dev(), device_id, command_id);
        return acks.empty() ? Json(nullptr) : acks.front();
    }
    static std::vector<std::string> keys_of(const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) {
            out.push_back(it.key());
        }
        return out;
    }

    testing::SettingsSnapshot settings_guard;
    testing::TempDir dir;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::unique_ptr<testing::SandboxStack> stack;
    std::unique_ptr<RunnerService> service;
    std::string device_id;
    testing::ScopedCapture capture;
};

}  // namespace zerva::runner::trade_test
