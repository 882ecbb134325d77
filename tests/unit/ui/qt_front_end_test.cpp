// The whole start-up sequence with the Qt front end: sandbox backend and store on loopback,
// the real bridge thread on a free port, start-up pauses on the fake clock.

#include "ui/qt_front_end.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"
#include "ui/pairing_code_window.h"
#include "unit/ui/qt_app.h"

namespace zerva::ui {
namespace {

namespace fs = std::filesystem;

// Returns the first visible PairingCodeWindow among the top-level widgets, or null when none is
// showing. qobject_cast yields null for other widget types, and the isVisible() check passes over
// a window that is closed but not yet destroyed.
PairingCodeWindow* open_pairing_window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* p = qobject_cast<PairingCodeWindow*>(w); p && p->isVisible()) {
            return p;
        }
    }
    return nullptr;
}

// The sequence's surroundings: sandbox backend and store, the real bridge on a free port.
class QtFrontEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::qt_app();
        settings.erase("RUNNER_PAIRING_CODE");
        settings.erase("DEVICE_ID");
        settings.set("BRIDGE_PORT", "0");
        testing::SandboxStackOptions stack_options;
        stack_options.exchange = false;
        stack = std::make_unique<testing::SandboxStack>(stack_options);
        settings.set("RUNNER_BACKEND_URL", stack->backend_url());
        settings.set("SUPABASE_URL", stack->store_url());
        settings.set("SUPABASE_ANON_KEY", "sandbox-anon-key");
        const fs::path config = dir.path() / "ZervaRunner";
        fs::create_directories(config);
        std::ofstream(config / ".env")
            << "RUNNER_BACKEND_URL=" << stack->backend_url() << "\nSUPABASE_URL=" << stack->store_url()
            << "\nSUPABASE_ANON_KEY=sandbox-anon-key\n";
        seams.clock = std::make_shared<testing::FakeClock>();
        seams.logging = std::nullopt;
        seams.config_dir = config;
        seams.bridge.app_data_base = dir.path();
        seams.on_bridge_bound = [this](bridge::BridgeServer& s) {
            std::lock_guard lock(bridge_mutex);
            bridge_server = &s;
        };
        seams.interrupted = [] { return false; };
        seams.create_service = [this] {
            runner::RunnerServiceOptions options;
            options.config_base = dir.path();
            options.home_dir = dir.path();
            options.program_dir = dir.path();
            service = std::make_shared<runner::RunnerService>(options);
            return service;
        };
    }
    void TearDown() override {
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard lock(bridge_mutex);
            return bridge_server != nullptr;
        }));
        std::lock_guard lock(bridge_mutex);
        bridge_server->stop();
    }

    testing::TempDir dir;
    testing::SettingsGuard settings{{"RUNNER_BACKEND_URL", "SUPABASE_URL", "SUPABASE_ANON_KEY", "BRIDGE_PORT",
                                     "RUNNER_PAIRING_CODE", "DEVICE_ID"}};
    std::unique_ptr<testing::SandboxStack> stack;
    testing::ScopedCapture capture;
    std::shared_ptr<runner::RunnerService> service;
    std::mutex bridge_mutex;
    bridge::BridgeServer* bridge_server = nullptr;
    shell::ShellSeams seams;
};

TrayUiOptions with_tray_host(bool available) {
    TrayUiOptions options;
    options.tray_available = [available] { return available; };
    return options;
}

TEST_F(QtFrontEndTest, StartsPairsShowsWindowAndTraySurvivesWindowCloseAndExitsFromTheMenu) {
    QtFrontEnd front(with_tray_host(true));
    std::string shown_code;
    bool tray_visible_after_close = false;
    // Inside the event loop: read the window, close it, then choose Exit.
    QTimer::singleShot(0, [&] {
        PairingCodeWindow* window = open_pairing_window();
        ASSERT_NE(window, nullptr);
        shown_code = window->code_label()->text().toStdString();
        window->close();
        QTimer::singleShot(20, [&] {
            tray_visible_after_close = front.tray()->icon().isVisible();
            front.tray()->exit_action().trigger();
        });
    });
    // The front end itself must keep a closed window from ending the loop.
    QApplication::setQuitOnLastWindowClosed(true);
    EXPECT_EQ(shell::main_tray(front, seams), 0);
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());

    EXPECT_EQ(shown_code.size(), 6U);
    EXPECT_EQ(stack->dev().pair(shown_code).device_id, service->get_device_id().value_or("?"));
    EXPECT_TRUE(tray_visible_after_close);
    EXPECT_TRUE(front.tray()->stopped());
    EXPECT_FALSE(front.tray()->icon().isVisible());
    EXPECT_FALSE(service->is_running());
    EXPECT_TRUE(capture->contains("Tray thread terminato, uscita..."));
    EXPECT_EQ(capture->matching("Zerva Runner terminato").size(), 1U);
    EXPECT_FALSE(capture->contains("nessuna area di notifica"));
}

TEST_F(QtFrontEndTest, WithoutATrayHostClosingTheWindowEndsTheProgramCleanly) {
    QtFrontEnd front(with_tray_host(false));
    bool closed = false;
    QTimer::singleShot(0, [&] {
        PairingCodeWindow* window = open_pairing_window();
        ASSERT_NE(window, nullptr);
        window->close();
        closed = true;
    });
    // No Exit is chosen: the closed window alone must end the loop (else the test hangs to its
    // time-out, as the program would until a signal).
    QTimer::singleShot(10000, [] { QCoreApplication::exit(0); });
    EXPECT_EQ(shell::main_tray(front, seams), 0);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(front.tray()->stopped());
    EXPECT_FALSE(service->is_running());
    const auto warning = capture->matching("[TRAY] nessuna area di notifica disponibile");
    ASSERT_EQ(warning.size(), 1U);
    EXPECT_TRUE(
        capture->contains("[PAIRING_UI] finestra chiusa senza area di notifica: uscita dal programma"));
    EXPECT_TRUE(capture->contains("Tray thread terminato, uscita..."));
    EXPECT_EQ(capture->matching("Zerva Runner terminato").size(), 1U);
}

}  // namespace
}  // namespace zerva::ui
