// The Qt tray with a real RunnerService against the sandbox on loopback, and the tooltip
// refresher on a manual fake clock.

#include "ui/tray_ui.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/settings.h"
#include "runner/runner_service.h"
#include "shell/desktop_texts.h"
#include "shell/resource_path.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/free_port.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"
#include "unit/ui/qt_app.h"

// Fontconfig, under Qt's font stack, keeps allocations for the life of the process and drops
// its last pointers to them at exit; LeakSanitizer would report them for every widget test.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {  // NOLINT
    // LeakSanitizer looks this function up by name, hence the C linkage and the `used` attribute.
    // Each line of the result is one "leak:pattern" entry, and a leak is dropped when the pattern
    // matches a module, function or source name in its allocation stack.
    return "leak:libfontconfig.so\n";
}

namespace zerva::ui {
namespace {

namespace fs = std::filesystem;

// Three inputs must give the same drawn picture: no path at all, a path to a file that does not
// exist, and a file that exists but holds no image.
TEST(TrayIconImage, GeneratedWhenTheFileIsMissingOrUnreadable) {
    testing::qt_app();
    testing::TempDir dir;
    const fs::path garbage = dir.path() / "broken.ico";
    std::ofstream(garbage) << "not an image";
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional<std::string>((dir.path() / "none.ico").string()),
          std::optional<std::string>(garbage.string())}) {
        const QImage image = _create_icon_image(path);
        // An assertion rather than an expectation: the probes below, such as (63, 5), are only
        // valid on a 64 by 64 image.
        ASSERT_EQ(image.size(), QSize(64, 64)) << path.value_or("null");
        struct Case {
            int x, y;
            QColor colour;
        };
        // The probes sample the drawing by colour: dark at the edge points, green at (20, 20) and
        // (40, 45), white at (32, 32) between them and at (8, 32). Moving or recolouring a shape
        // in the generated icon means choosing these points again.
        for (const Case& c : {Case{0, 0, QColor(30, 30, 30)}, Case{63, 5, QColor(30, 30, 30)},
                              Case{20, 20, QColor(0, 200, 0)}, Case{32, 32, QColor(255, 255, 255)},
                              Case{8, 32, QColor(255, 255, 255)}, Case{40, 45, QColor(0, 200, 0)}}) {
            EXPECT_EQ(image.pixelColor(c.x, c.y), c.colour) << c.x << "," << c.y;
            EXPECT_EQ(image.pixelColor(c.x, c.y).alpha(), 255);
        }
    }
    // The shipped file opens as itself, with every size it holds in the tray's icon.
    const std::string shipped = shell::get_resource_path(shell::ICON_RESOURCE);
    EXPECT_FALSE(_create_icon_image(shipped).isNull());
    // Finding both 16 and 256 shows that the icon took several frames from the file, not a single
    // picture to be scaled.
    const auto sizes = _create_icon(shipped).availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(256, 256))) << sizes.size();
}

class TrayUiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::qt_app();
        for (const char* key : {"RUNNER_PAIRING_CODE", "DEVICE_ID", "RUNNER_ID"}) {
            settings.erase(key);
        }
    }
    void TearDown() override {
        // A menu action still on its thread may hold the service, and logs as it ends: let it
        // finish before the test's objects (and, after the last test, the loggers) go.
        for (const auto& count : in_flight) {
            EXPECT_TRUE(testing::process_until([&] { return *count == 0; })) << "a tray thread never ended";
        }
        if (service) {
            service->stop();
        }
    }
    // A real service on the sandbox (or on a port nobody listens on).
    void make_service(const std::string& backend, const std::string& store) {
        settings.set("RUNNER_BACKEND_URL", backend);
        settings.set("SUPABASE_URL", store);
        settings.set("SUPABASE_ANON_KEY", "sandbox-anon-key");
        const fs::path config = dir.path() / "ZervaRunner";
        fs::create_directories(config);
        std::ofstream(config / ".env") << "RUNNER_BACKEND_URL=" << backend << "\nSUPABASE_URL=" << store
                                       << "\nSUPABASE_ANON_KEY=sandbox-anon-key\n";
        runner::RunnerServiceOptions options;
        options.config_base = dir.path();
        options.home_dir = dir.path();
        options.program_dir = dir.path();
        service = std::make_shared<runner::RunnerService>(options);
    }
    std::unique_ptr<TrayUi> make_tray(shell::TrayService tray_service) {
        TrayUiOptions options;
        options.clock = clock;
        options.message_box = [this](const std::string& text, const std::string& title) {
            boxes.push_back(title + ": " + text);
        };
        options.on_stopped = [this] { ++stopped_calls; };
        auto tray = std::make_unique<TrayUi>(std::move(tray_service), options);
        in_flight.push_back(tray->actions_in_flight());
        tray->show();
        return tray;
    }
    bool start_enabled_at_opening(TrayUi& tray) {
        emit tray.menu().aboutToShow();
        return tray.start_action().isEnabled();
    }

    testing::TempDir dir;
    testing::SettingsGuard settings;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(false);
    std::shared_ptr<runner::RunnerService> service;
    std::vector<std::string> boxes;
    std::vector<std::shared_ptr<const std::atomic<int>>> in_flight;  // of every tray made
    int stopped_calls = 0;
};

TEST_F(TrayUiTest, MenuWithARunningThenStoppedService) {
    testing::SandboxStack stack;
    make_service(stack.backend_url(), stack.store_url());
    settings.set("RUNNER_PAIRING_CODE", "778899");
    ASSERT_TRUE(service->start());
    auto tray = make_tray(shell::tray_service_for(service));

    const auto entries = tray->menu().actions();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0]->text(), "Start runner");
    EXPECT_EQ(entries[1]->text(), "Copy code");
    EXPECT_EQ(entries[2]->text(), "Exit");

    EXPECT_FALSE(start_enabled_at_opening(*tray));
    EXPECT_TRUE(tray->copy_action().isEnabled());
    tray->copy_action().trigger();
    ASSERT_TRUE(testing::process_until([&] { return !boxes.empty(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "778899");
    EXPECT_EQ(boxes, std::vector<std::string>{"Zerva Runner: Codice copiato:\n778899"});

    // Stopped behind the menu's back: the next opening offers the start again, and it works.
    service->stop();
    EXPECT_TRUE(start_enabled_at_opening(*tray));
    boxes.clear();
    tray->start_action().trigger();
    ASSERT_TRUE(testing::process_until([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes, std::vector<std::string>{"Zerva Runner: Runner avviato"});
    EXPECT_TRUE(service->is_running());
    EXPECT_FALSE(start_enabled_at_opening(*tray));

    // Exit stops the service, hides the icon and ends the loop.
    tray->exit_action().trigger();
    ASSERT_TRUE(testing::process_until([&] { return tray->stopped(); }));
    EXPECT_FALSE(service->is_running());
    EXPECT_FALSE(tray->icon().isVisible());
    EXPECT_TRUE(tray->stopped());
    EXPECT_EQ(stopped_calls, 1);
}

TEST_F(TrayUiTest, CopyCodeWithoutACodeLeavesTheClipboardAlone) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    make_service(nowhere, nowhere);
    auto tray = make_tray(shell::tray_service_for(service));
    QGuiApplication::clipboard()->setText("user's own text");
    EXPECT_TRUE(start_enabled_at_opening(*tray));
    tray->copy_action().trigger();
    ASSERT_TRUE(testing::process_until([&] { return !boxes.empty(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "user's own text");
    EXPECT_EQ(boxes,
              std::vector<std::string>{"Zerva Runner: Codice non disponibile.\nAvvia il backend Zerva e "
                                       "riprova,\noppure imposta RUNNER_PAIRING_CODE nel .env."});
}

// get_status stand-in: each call takes the next status; `hold` makes calls wait for release.
struct ScriptedStatus {
    // Guards status, throw_next and hold. The counter is atomic because the test reads it without
    // the lock.
    std::mutex mutex;
    std::condition_variable cv;
    Json status = Json{{"running", false}};
    bool throw_next = false;
    bool hold = false;
    std::atomic<int> calls{0};
    Json get() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !hold; });
        // Counted after the wait and before the throw: a held call does not count until it is
        // released, while a failing one does.
        ++calls;
        if (throw_next) {
            throw std::runtime_error("store down");
        }
        return status;
    }
    // Status and failure flag change under one lock, so a refresh never sees half of an update.
    // Leaving out `fail` clears an earlier failure.
    void set(Json s, bool fail = false) {
        std::lock_guard lock(mutex);
        status = std::move(s);
        throw_next = fail;
    }
};

shell::TrayService scripted(const std::shared_ptr<ScriptedStatus>& s) {
    // Only the last callback reaches the script; the others return fixed answers. It holds a
    // shared_ptr by value, so a call still running after the tray is gone has a live object to
    // work on.
    return {[] { return true; }, [] { return true; }, [] { return true; },
            [] { return std::optional<std::string>(); }, [s] { return s->get(); }};
}

TEST_F(TrayUiTest, TooltipRefreshesEveryFiveSecondsOffTheGuiThread) {
    auto status = std::make_shared<ScriptedStatus>();
    auto tray = make_tray(scripted(status));
    QSystemTrayIcon& icon = tray->icon();
    auto tooltip_is = [&](const char* text) {
        return testing::process_until([&] { return icon.toolTip() == text; });
    };
    EXPECT_TRUE(tooltip_is("Zerva Runner - OFF"));  // the first refresh comes at once
    ASSERT_TRUE(testing::eventually([&] { return clock->waiters() == 1; }));

    status->set(Json{{"running", true},
                     {"device_id", "pc-1"},
                     {"config",
                      {{"supabase_url", true},
                       {"supabase_anon_key", true},
                       {"bybit_api_key", true},
                       {"bybit_api_secret", true}}}});
    clock->advance(4.9);
    QCoreApplication::processEvents();
    EXPECT_EQ(status->calls.load(), 1);
    clock->advance(0.1);
    EXPECT_TRUE(tooltip_is("Zerva Runner - ON - device_id=pc-1"));

    status->set(Json(), /*fail=*/true);
    ASSERT_TRUE(testing::eventually([&] { return clock->waiters() == 1; }));
    clock->advance(5.0);
    EXPECT_TRUE(tooltip_is("Zerva Runner"));

    // A status call stuck in a store round trip blocks neither the menu nor the exit.
    {
        std::lock_guard lock(status->mutex);
        status->hold = true;
    }
    ASSERT_TRUE(testing::eventually([&] { return clock->waiters() == 1; }));
    clock->advance(5.0);
    tray->exit_action().trigger();
    EXPECT_TRUE(testing::process_until([&] { return tray->stopped(); }));
    tray.reset();
    {
        std::lock_guard lock(status->mutex);
        status->hold = false;
    }
    status->cv.notify_all();
    // The refresher sees the stop and ends without touching the destroyed tray.
    EXPECT_TRUE(testing::eventually([&] { return clock->waiters() == 0 && status->calls.load() >= 3; }));
}

TEST_F(TrayUiTest, ActionWaitingForTheBackendLeavesTheMenuAndTheScreenServed) {
    // "Copy code" whose lookup hangs (a backend that accepts and never answers) until released.
    auto gate = std::make_shared<ScriptedStatus>();
    gate->hold = true;
    std::atomic<bool> started{false};
    shell::TrayService hanging{
        [] { return false; }, [&started] { return started.exchange(true), true; }, [] { return true; },
        [gate] {
            std::unique_lock lock(gate->mutex);
            gate->cv.wait_for(lock, std::chrono::seconds(3), [&] { return !gate->hold; });
            return std::optional<std::string>("246810");
        },
        [] {
            return Json{{"running", false}};
        }};
    auto tray = make_tray(hanging);
    QElapsedTimer timer;
    timer.start();
    tray->copy_action().trigger();
    EXPECT_LT(timer.elapsed(), 200);
    // A paint-like queued call and a second action are served while the first still waits.
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    EXPECT_TRUE(testing::process_until([&] { return served; }, 200));
    tray->start_action().trigger();
    EXPECT_TRUE(testing::process_until([&] { return !boxes.empty(); }, 200));
    EXPECT_EQ(boxes, std::vector<std::string>{"Zerva Runner: Runner avviato"});
    EXPECT_TRUE(started.load());
    {
        std::lock_guard lock(gate->mutex);
        gate->hold = false;
    }
    gate->cv.notify_all();
    // The first action's box comes when it ends, on the GUI thread.
    ASSERT_TRUE(testing::process_until([&] { return boxes.size() == 2; }));
    EXPECT_EQ(boxes[1], "Zerva Runner: Codice copiato:\n246810");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "246810");
}

}  // namespace
}  // namespace zerva::ui
