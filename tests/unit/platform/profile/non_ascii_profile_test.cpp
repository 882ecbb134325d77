// A user whose profile folder is named outside ASCII (and outside the ANSI code page): every
// file of the runner must land in that folder, with the folders taken from the process
// environment exactly as the program reads it at start.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/logging.h"
#include "common/settings.h"
#include "platform/paths.h"
#include "runner/runner_service.h"
#include "shell/logging_setup.h"
#include "support/loopback_server.h"
#include "support/runner_probe.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"
#include "unit/platform/process_env_scope.h"

namespace zerva {
namespace {

namespace fs = std::filesystem;

TEST(NonAsciiProfile, EveryFileLandsInTheProfileFolder) {
    testing::TempDir tmp;
    const fs::path profile = tmp.path() / u8"Niccol\u00f2 \u6771\u4eac";
    const fs::path appdata = profile / "AppData" / "Roaming";
    fs::create_directories(appdata);

    testing::LoopbackServer backend;
    backend.http().Post("/api/runner/register", [](const httplib::Request&, httplib::Response& res) {
        testing::ScriptedReply{200, R"({"code":"482913"})"}.write_to(res);
    });
    backend.start();

    testing::ProcessEnvScope env;
    env.set("APPDATA", appdata);
    env.set("HOME", profile);
    env.set("USERPROFILE", profile);
    testing::SettingsSnapshot restore;
    common::settings().load_process_environment();
    for (const char* k : {"DEVICE_ID", "RUNNER_ID", "RUNNER_PAIRING_CODE"}) {
        common::settings().erase(k);
    }
    common::settings().set("RUNNER_BACKEND_URL", backend.url());

    const fs::path config = appdata / platform::CONFIG_DIR_NAME;
    ASSERT_EQ(platform::config_dir(), config);
    ASSERT_EQ(platform::home_dir(), profile);

    shell::LoggingOptions log_options;
    log_options.to_stderr = false;
    shell::setup_logging(log_options)->info("profile test");
    {
        runner::RunnerService service;
        EXPECT_TRUE(probe(service)._load_env());
        EXPECT_FALSE(probe(service)._get_or_create_device_id().empty());
        EXPECT_FALSE(probe(service)._get_or_create_runner_id().empty());
        EXPECT_TRUE(probe(service)._refresh_runner_token());
    }
    common::shared_sinks()->flush();
    for (const fs::path name : {".env", "device_id.txt", "pairing_code.txt", "logs/runner.log"}) {
        EXPECT_TRUE(fs::is_regular_file(config / name)) << platform::path_text(config / name);
    }
    EXPECT_TRUE(fs::is_regular_file(profile / ".zerva_runner_id"));
    // The log file is held open until its sinks go; Windows cannot remove an open file.
    common::set_output_sinks({});
}

}  // namespace
}  // namespace zerva
