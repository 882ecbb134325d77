// The start-up sequence end to end with a recording front end: a real RunnerService, the real
// bridge thread on a free port, and the sandbox backend and store on loopback; start-up pauses
// run on the fake clock.

#include "shell/main_tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/single_instance.h"
#include "runner/runner_service.h"
#include "shell/desktop_texts.h"
#include "support/capture_sink.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/free_port.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva::shell {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

struct Box {
    std::string title;
    std::string text;
};

// Records what the sequence asks of a front end; `fail_tray` makes start_tray throw.
class RecordingFrontEnd final : public DesktopFrontEnd {
  public:
    void start_tray(std::shared_ptr<runner::RunnerService> service,
                    const std::optional<std::string>& icon_path) override {
        if (fail_tray) {
            throw std::runtime_error("tray unavailable");
        }
        tray_service = std::move(service);
        tray_icon = icon_path;
        tray_started = true;
    }
    void show_pairing_window(const std::string& code, const std::optional<std::string>&,
                             const std::string& source) override {
        if (fail_window) {
            throw std::runtime_error("no display for the window");
        }
        windows.push_back(code + "|" + source);
    }
    LoopEnd run_until_tray_exit() override { return loop_end; }
    void show_error_box(const std::string& title, const std::string& text) override {
        boxes.push_back({title, text});
    }
    void show_notice_box(const std::string& title, const std::string& text) override {
        notices.push_back({title, text});
    }

    bool fail_tray = false;
    bool fail_window = false;
    LoopEnd loop_end = LoopEnd::tray_exit;
    bool tray_started = false;
    std::shared_ptr<runner::RunnerService> tray_service;
    std::optional<std::string> tray_icon;
    Strings windows;
    std::vector<Box> boxes;
    std::vector<Box> notices;
};

// Drives main_tray through replaceable hooks. A test adjusts settings, seams or the front end,
// calls run(), then inspects the recorded calls and captured lines; TearDown stops the service and
// the bridges that the runs left behind.
class MainTrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Values from the machine or an earlier test would change which path the start-up takes,
        // so the tests begin without them and set what they need.
        for (const char* key :
             {"RUNNER_BACKEND_URL", "SUPABASE_URL", "SUPABASE_ANON_KEY", "RUNNER_PAIRING_CODE", "BRIDGE_PORT",
              "DEVICE_ID", "RUNNER_ID", "BYBIT_API_KEY", "BYBIT_API_SECRET"}) {
            settings.erase(key);
        }
        // Port 0 lets the system choose a free port, so the bridges of several runs in one test
        // can be up together.
        settings.set("BRIDGE_PORT", "0");
        seams.clock = clock;
        seams.logging = std::nullopt;  // the capture sees every line; no file, no stderr
        seams.config_dir = dir.path() / "ZervaRunner";
        seams.bridge.app_data_base = dir.path();
        // Gathers the servers for TearDown. The lock is needed because a bridge may still be
        // binding while the test thread reads the list.
        seams.on_bridge_bound = [this](bridge::BridgeServer& server) {
            std::lock_guard lock(bridges_mutex);
            bridges.push_back(&server);
        };
        // The fixture keeps a share of the service so that tests can query it and TearDown can
        // stop it. A second run replaces this pointer, which is why looping tests stop the service
        // at the end of each round.
        seams.create_service = [this] {
            runner::RunnerServiceOptions options;
            options.config_base = dir.path();
            options.home_dir = dir.path();
            options.program_dir = dir.path();
            service = std::make_shared<runner::RunnerService>(options);
            return service;
        };
        // Names a file that does not exist, so by default the tray has to start without an icon
        // path.
        seams.resolve_icon = [this] { return (dir.path() / "no-icon.ico").string(); };
        seams.interrupted = [] { return false; };
    }
    void TearDown() override {
        if (service) {
            service->stop();
        }
        // Each run's bridge thread serves until stopped; let them bind first so the stop reaches them.
        testing::eventually([&] {
            // The lock is taken anew for each check and released in between. Holding it during the
            // wait would block the hook that adds servers, and the count could not rise.
            std::lock_guard lock(bridges_mutex);
            return static_cast<int>(bridges.size()) >= runs;
        });
        std::lock_guard lock(bridges_mutex);
        for (auto* server : bridges) {
            server->stop();
        }
    }

    // Counts the run before it starts, so one that ends in the fatal path is included and TearDown
    // waits for its bridge as well.
    int run(RecordingFrontEnd& front, const ShellSeams& s) {
        ++runs;
        return main_tray(front, s);
    }

    // The backend and store addresses, both in the settings and in the service's .env (which
    // the poll loop loads over the settings).
    void point_at(const std::string& backend, const std::string& store) {
        // Uses seams.config_dir, so SetUp must have filled it. Calling this again replaces both
        // the settings and the .env file.
        settings.set("RUNNER_BACKEND_URL", backend);
        settings.set("SUPABASE_URL", store);
        settings.set("SUPABASE_ANON_KEY", "sandbox-anon-key");
        fs::create_directories(*seams.config_dir);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before main_tray can read it.
        std::ofstream(*seams.config_dir / ".env")
            << "RUNNER_BACKEND_URL=" << backend << "\nSUPABASE_URL=" << store
            << "\nSUPABASE_ANON_KEY=sandbox-anon-key\n";
    }
    // Both addresses point to a loopback port from unused_port(), so requests fail locally without
    // leaving the machine.
    void point_nowhere() {
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::unused_port());
        point_at(nowhere, nowhere);
    }

    // The shell's own lines in order, without the bridge thread's (they race the main thread).
    Strings shell_lines() {
        Strings out;
        for (const auto& line : capture->lines()) {
            // rfind with position 0 tests for a prefix. "[BRIDGE] thread avviato" is deliberately
            // not in the list: it has a fixed place in the main thread's order.
            const bool bridge_thread = line.message.rfind("[BRIDGE] thread partito", 0) == 0 ||
                                       line.message.rfind("[BRIDGE] start_bridge", 0) == 0 ||
                                       line.message.rfind("[BRIDGE] bind OK", 0) == 0;
            if (line.logger == common::LOGGER_APP && !bridge_thread) {
                out.push_back(line.message);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so the service, front end and seams go before the
    // capture, the settings guard and the temporary folder declared ahead of them.
    testing::TempDir dir;
    testing::SettingsGuard settings;
    testing::ScopedCapture capture;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    ShellSeams seams;
    RecordingFrontEnd ui;
    std::shared_ptr<runner::RunnerService> service;
    std::mutex bridges_mutex;
    std::vector<bridge::BridgeServer*> bridges;
    int runs = 0;
};

// The round brackets matter: with braces the string would hold two characters instead of sixty
// equals signs.
const std::string RULE(60, '=');

TEST_F(MainTrayTest, UnreachableBackendTriesFiveTimesThenShowsTheTrayWithoutWindow) {
    // SetUp also removed RUNNER_PAIRING_CODE, so neither the backend nor the settings can supply a
    // code.
    point_nowhere();
    // A missing pairing code is not a fatal error: the program still ends with 0.
    EXPECT_EQ(run(ui, seams), 0);

    Strings expected = {"### MAIN_TRAY NUOVO EXE ATTIVO ###",
                        RULE,
                        "Zerva Runner Tray App - Avvio",
                        RULE,
                        "[BRIDGE] thread avviato",
                        "RunnerService creato",
                        "Runner avviato automaticamente all'avvio",
                        "Icona non trovata, verrà generata automaticamente",
                        "[PAIRING_UI] startup begin"};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        expected.push_back("[PAIRING_UI] pairing code not ready yet (attempt " + std::to_string(attempt) +
                           "/5), retrying...");
    }
    for (const char* line :
         {"Avvio tray app...", "[PAIRING_UI] nessun codice disponibile dopo i retry; finestra non mostrata",
          "Tray app avviata. In attesa...", "Tray thread terminato, uscita...", "Zerva Runner terminato"}) {
        expected.emplace_back(line);
    }
    // Compares the complete list, so an added line or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(shell_lines(), expected);
    EXPECT_TRUE(ui.tray_started);
    EXPECT_EQ(ui.tray_service, service);
    // The resolver returned a path with no file behind it, and the tray must receive no path
    // rather than a dead one.
    EXPECT_EQ(ui.tray_icon, std::nullopt);
    EXPECT_TRUE(ui.windows.empty());
    EXPECT_TRUE(ui.boxes.empty());
    // The 1.5 s pause and five 0.6 s retry pauses, all on the injected clock.
    EXPECT_NEAR(clock->elapsed(), 1.5 + 5 * 0.6, 1e-9);
    // A bridge thread came up on its own port and logged through the shell's logger.
    EXPECT_TRUE(testing::eventually([&] { return capture->contains("[BRIDGE] bind OK su 127.0.0.1:"); }));
    EXPECT_TRUE(capture->contains("[BRIDGE] thread partito"));
}

TEST_F(MainTrayTest, BridgeBindsThePortTheConfigurationFileNames) {
    point_nowhere();
    settings.set("RUNNER_PAIRING_CODE", "333444");
    const int port = testing::unused_port();
    // The environment names another port; the file wins, as it does for the service.
    std::ofstream(*seams.config_dir / ".env", std::ios::app) << "BRIDGE_PORT=" << port << "\n";
    // The service (whose poll thread loads the file too) comes only once the bridge is bound.
    auto create = seams.create_service;
    seams.create_service = [this, create] {
        testing::eventually([&] {
            std::lock_guard lock(bridges_mutex);
            return !bridges.empty();
        });
        return create();
    };
    EXPECT_EQ(run(ui, seams), 0);

    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(bridges_mutex);
        return !bridges.empty();
    }));
    std::lock_guard lock(bridges_mutex);
    EXPECT_EQ(bridges[0]->port(), port);
}

TEST_F(MainTrayTest, SecondCopyOfOneProfileSaysSoAndEndsWithoutTouchingItsFiles) {
    point_nowhere();
    settings.set("RUNNER_PAIRING_CODE", "555666");
    const auto files_now = [&] {
        Strings out;
        for (const auto& e : fs::recursive_directory_iterator(*seams.config_dir)) {
            out.push_back(fs::relative(e.path(), *seams.config_dir).string() + " " +
                          std::to_string(fs::is_regular_file(e.path()) ? fs::file_size(e.path()) : 0));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    bool created = false;
    auto create = seams.create_service;
    seams.create_service = [&] {
        created = true;
        return create();
    };
    {
        platform::SingleInstance running(*seams.config_dir);  // the first copy
        ASSERT_EQ(running.state(), platform::SingleInstance::State::acquired);
        const Strings before = files_now();
        EXPECT_EQ(run(ui, seams), 0);
        --runs;  // no bridge came up
        EXPECT_EQ(files_now(), before);
        EXPECT_FALSE(created);
        EXPECT_FALSE(ui.tray_started);
        ASSERT_EQ(ui.notices.size(), 1U);
        EXPECT_EQ(ui.notices[0].title, "Zerva Runner");
        EXPECT_EQ(ui.notices[0].text, "Zerva Runner è già in esecuzione");
        EXPECT_TRUE(capture->lines().empty());
    }
    // Once the first copy is gone, whatever file it left, the next start runs in full.
    RecordingFrontEnd next;
    EXPECT_EQ(run(next, seams), 0);
    EXPECT_TRUE(created);
    EXPECT_TRUE(next.notices.empty());
    EXPECT_EQ(next.windows, Strings{"555666|startup"});
}

TEST_F(MainTrayTest, FixedPairingCodeComesAtTheSecondAttemptAndOpensTheWindow) {
    point_nowhere();
    // The surrounding spaces must be gone by the time the window gets the code, as
    // "424242|startup" below shows.
    settings.set("RUNNER_PAIRING_CODE", "  424242 ");
    // Switches on the [EXE_BOOT] lines, which do not appear in the complete list of the unpackaged
    // run above.
    seams.packaged = true;
    EXPECT_EQ(run(ui, seams), 0);

    EXPECT_EQ(ui.windows, Strings{"424242|startup"});
    EXPECT_EQ(capture->matching("pairing code not ready yet"),
              Strings{"[PAIRING_UI] pairing code not ready yet (attempt 1/5), retrying..."});
    EXPECT_FALSE(capture->contains("nessun codice disponibile"));
    // The packaged program's boot lines, each where it belongs.
    const Strings lines = shell_lines();
    // Gives the position of a line, or the number of lines if it was not logged. The last check
    // below thus proves that "Tray app avviata" exists, and the two before it then prove the same
    // for the lines they place earlier.
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_EQ(at("[EXE_BOOT] exe started"), 0);
    EXPECT_LT(at("RunnerService creato"), at("[EXE_BOOT] starting runner_service automatically"));
    EXPECT_LT(at("[EXE_BOOT] runner_service started"), at("Runner avviato automaticamente all'avvio"));
    EXPECT_LT(at("Avvio tray app..."), at("[EXE_BOOT] tray/gui initialized"));
    EXPECT_LT(at("[EXE_BOOT] tray/gui initialized"), at("Tray app avviata. In attesa..."));
    EXPECT_LT(at("Tray app avviata. In attesa..."), static_cast<long>(lines.size()));
}

TEST_F(MainTrayTest, SandboxBackendIssuesTheCodeTheWindowShows) {
    testing::SandboxStackOptions options;
    options.exchange = false;
    testing::SandboxStack stack(options);
    point_at(stack.backend_url(), stack.store_url());
    seams.resolve_icon = {};  // the resource rule: the icon in the source tree
    EXPECT_EQ(run(ui, seams), 0);

    ASSERT_EQ(ui.windows.size(), 1U);
    // The recorded entry is code, bar, source; the part before the bar is the code alone.
    const std::string code = ui.windows[0].substr(0, ui.windows[0].find('|'));
    EXPECT_EQ(code.size(), 6U);
    // The backend knows the code: pairing with it links the runner's device.
    const auto paired = stack.dev().pair(code);
    // A missing device id becomes "?", which makes the comparison fail with a readable value
    // instead of throwing.
    EXPECT_EQ(paired.device_id, service->get_device_id().value_or("?"));
    // The code was there at the first attempt, so no retry line may appear.
    EXPECT_FALSE(capture->contains("pairing code not ready yet"));
    EXPECT_FALSE(capture->contains("Icona non trovata"));
    ASSERT_TRUE(ui.tray_icon.has_value());
    EXPECT_EQ(fs::path(*ui.tray_icon).filename(), "ZervaRunner.ico");
}

TEST_F(MainTrayTest, AFailingPairingWindowIsLoggedAndTheTrayRunsOn) {
    point_nowhere();
    settings.set("RUNNER_PAIRING_CODE", "313131");
    ui.fail_window = true;
    // Unlike a failing tray, a failing pairing window does not end the start-up: the exception is
    // logged with its text, no error box appears and the exit code stays 0.
    EXPECT_EQ(run(ui, seams), 0);
    const auto failed = capture->matching("[PAIRING_UI] errore nella finestra di pairing");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_NE(failed[0].find("no display for the window"), std::string::npos) << failed[0];
    EXPECT_TRUE(ui.tray_started);
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_TRUE(capture->contains("Tray thread terminato, uscita..."));
}

TEST_F(MainTrayTest, FailuresInStartUpTakeTheFatalPathWithExitCodeOne) {
    struct Case {
        const char* name;
        bool service_fails;
        bool tray_fails;
        const char* error;
    };
    for (const Case& c : {Case{"service", true, false, "boom in constructor"},
                          Case{"tray", false, true, "tray unavailable"}}) {
        SCOPED_TRACE(c.name);
        capture->reset();
        point_nowhere();
        settings.set("RUNNER_PAIRING_CODE", "111222");
        RecordingFrontEnd front;
        front.fail_tray = c.tray_fails;
        ShellSeams s = seams;
        if (c.service_fails) {
            s.create_service = []() -> std::shared_ptr<runner::RunnerService> {
                throw std::runtime_error("boom in constructor");
            };
        }
        EXPECT_EQ(run(front, s), 1);
        ASSERT_EQ(front.boxes.size(), 1U);
        EXPECT_EQ(front.boxes[0].title, "Zerva Runner - Errore");
        EXPECT_EQ(front.boxes[0].text, std::string("Errore critico nell'avvio di Zerva Runner:\n\n") +
                                           c.error +
                                           "\n\nControlla i log in %APPDATA%\\ZervaRunner\\logs\\runner.log");
        const auto fatal = capture->matching("[EXE_ERROR] errore critico main_tray: ");
        ASSERT_EQ(fatal.size(), 1U);
        EXPECT_EQ(fatal[0].rfind(std::string("[EXE_ERROR] errore critico main_tray: ") + c.error, 0), 0U);
        EXPECT_NE(fatal[0].find("Traceback (most recent call last):"), std::string::npos) << fatal[0];
        EXPECT_TRUE(front.windows.empty());
        const Strings lines = shell_lines();
        EXPECT_EQ(lines.back(), "Zerva Runner terminato");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Tray thread terminato, uscita..."), 0);
        if (c.tray_fails) {
            ASSERT_TRUE(service);
            EXPECT_FALSE(service->is_running());  // a fatal end stops the started service too
        }
        if (service) {
            service->stop();
        }
    }
}

TEST_F(MainTrayTest, KeyboardInterruptEndsWithExitCodeZero) {
    point_nowhere();
    settings.set("RUNNER_PAIRING_CODE", "111222");
    // Ctrl+C during the event loop, and during the start-up pause before the tray exists.
    for (const bool during_startup : {false, true}) {
        SCOPED_TRACE(during_startup ? "start-up" : "event loop");
        capture->reset();
        RecordingFrontEnd front;
        front.loop_end = LoopEnd::interrupted;
        ShellSeams s = seams;
        auto checks = std::make_shared<int>(0);
        // The first check follows the bridge start; the second ends the 1.5 s pause.
        s.interrupted = [=] { return during_startup && ++*checks >= 2; };
        EXPECT_EQ(run(front, s), 0);
        ASSERT_TRUE(service);
        EXPECT_FALSE(service->is_running());  // stopped on the way out, as by the tray's Exit
        EXPECT_EQ(front.tray_started, !during_startup);
        EXPECT_TRUE(front.boxes.empty());
        const Strings lines = shell_lines();
        ASSERT_GE(lines.size(), 2U);
        EXPECT_EQ(lines[lines.size() - 2], "Interruzione da tastiera");
        EXPECT_EQ(lines.back(), "Zerva Runner terminato");
        if (service) {
            service->stop();
        }
    }
}

}  // namespace
}  // namespace zerva::shell
