#pragma once
// A fixture for runner-service tests against the sandbox store and backend on port 0 (no
// exchange simulator), with a fault proxy in front of the backend and a temporary folder.
// The derived fixture makes the service and names the device.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "runner/runner_service.h"
#include "support/backend_fault_proxy.h"
#include "support/sandbox_stack.h"
#include "support/temp_dir.h"

namespace zerva::testing {

class ProxiedBackendTest : public ::testing::Test {
  protected:
    // The stack, the process settings pointed at it, and the proxy in front of its backend.
    void start_backend() {
        SandboxStackOptions options;
        options.exchange = false;
        stack = std::make_unique<SandboxStack>(options);
        stack->apply_settings();
        proxy = std::make_unique<BackendFaultProxy>("127.0.0.1", stack->backend().port());
    }
    // The service goes first: its poll thread may still be calling the proxy and the backend.
    void stop_backend() {
        service.reset();
        proxy.reset();
        stack.reset();
    }

    std::unique_ptr<SandboxStack> stack;
    std::unique_ptr<BackendFaultProxy> proxy;
    std::unique_ptr<runner::RunnerService> service;
    std::string device_id;
    TempDir tmp;
    std::filesystem::path dir = tmp.path();
};

}  // namespace zerva::testing
