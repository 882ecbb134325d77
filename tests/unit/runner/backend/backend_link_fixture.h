#pragma once
// A backend link over a context of the test's making (a fake clock, a folder, a device id and a
// last error held here), talking to the sandbox store and backend through a fault proxy, with no
// service around it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/settings.h"
#include "runner/backend/backend_link.h"
#include "support/backend_fault_proxy.h"
#include "support/fake_clock.h"
#include "support/loopback_server.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva::runner::backend_test {

using testing::BackendFaultProxy;

constexpr const char* DEVICE = "pc-link-test";
constexpr const char* RUNNER = "runner-link-test";

inline std::string closed_port_url() {
    testing::LoopbackServer gone;
    gone.start();
    std::string url = gone.url();
    gone.stop();
    return url;
}

class BackendLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& s = common::settings();
        for (const char* key : {"RUNNER_PAIRING_CODE", "DEVICE_ID", "RUNNER_BACKEND_URL"}) {
            s.erase(key);
        }
        testing::SandboxStackOptions options;
        options.exchange = false;
        stack = std::make_unique<testing::SandboxStack>(options);
        stack->apply_settings();
        proxy = std::make_unique<BackendFaultProxy>("127.0.0.1", stack->backend().port());
        link = std::make_unique<BackendLink>(context());
        link->set_backend_url(proxy->base_url());
    }
    void TearDown() override {
        link.reset();
        proxy.reset();
        stack.reset();
    }

    // A context as the service wires one, its answers and effects held here.
    BackendLinkContext context() {
        return BackendLinkContext{
            .clock = clock,
            .device_id_now = [this] { return device_id; },
            .derive_device_id =
                [this] {
                    ++derived;
                    device_id = DEVICE;
                    return device_id;
                },
            .runner_id = [] { return std::string(RUNNER); },
            .config_dir = [this] { return dir.path() / "config"; },
            .program_dir =
                [this] {
                    if (!program_dir) {
                        throw std::runtime_error("no program folder");
                    }
                    return *program_dir;
                },
            .set_last_error =
                [this](std::optional<std::string> error) { last_errors.push_back(std::move(error)); },
        };
    }
    void pair() { stack->dev().register_and_pair(DEVICE, RUNNER); }
    void fail_every_call(int status) {
        proxy->set_rule([status](const std::string&, const std::string&) {
            return std::optional<BackendFaultProxy::Canned>(BackendFaultProxy::Canned{status});
        });
    }

    testing::SettingsSnapshot settings;
    testing::TempDir dir;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::unique_ptr<testing::SandboxStack> stack;
    std::unique_ptr<BackendFaultProxy> proxy;
    std::unique_ptr<BackendLink> link;
    std::string device_id = DEVICE;
    int derived = 0;
    std::optional<std::filesystem::path> program_dir;
    std::vector<std::optional<std::string>> last_errors;
};

}  // namespace zerva::runner::backend_test
