#pragma once
// The desktop program's start-up sequence, toolkit-free: logging, template, bridge thread,
// service, pairing code, tray, pairing window, the wait for the tray's end, and the fatal-error
// path. A front end (Qt here, a native Windows one later) supplies the tray and the window.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/command_bridge.h"
#include "common/clock.h"
#include "shell/logging_setup.h"

namespace zerva::runner {
class RunnerService;
}

namespace zerva::shell {

enum class LoopEnd {
    tray_exit,    // the user chose "Exit"
    interrupted,  // Ctrl+C
};

class DesktopFrontEnd {
  public:
    virtual ~DesktopFrontEnd() = default;
    // Creates the tray icon, its menu and its tooltip refresher; returns at once.
    virtual void start_tray(std::shared_ptr<runner::RunnerService> service,
                            const std::optional<std::string>& icon_path) = 0;
    // Opens the pairing window on the event loop and returns; toolkit failures throw.
    virtual void show_pairing_window(const std::string& code, const std::optional<std::string>& icon_path,
                                     const std::string& source) = 0;
    // Runs the event loop until the tray has ended or an interrupt arrives.
    virtual LoopEnd run_until_tray_exit() = 0;
    // The fatal-error box (error icon, OK); may throw, which is ignored.
    virtual void show_error_box(const std::string& title, const std::string& text) = 0;
    // An information box (OK) shown before any of the above, when another copy already runs;
    // may throw, which is ignored.
    virtual void show_notice_box(const std::string& title, const std::string& text) {
        (void)title;
        (void)text;
    }
};

// Everything the sequence reaches outside itself; the defaults are production.
struct ShellSeams {
    std::shared_ptr<common::Clock> clock;  // null: the system clock
    bool packaged = false;                 // the packaged flag (ZERVA_PACKAGED in production)
    // Logging set-up of step 1; null leaves the outputs as they are (a test's capture).
    std::optional<LoggingOptions> logging = LoggingOptions{};
    std::optional<std::filesystem::path> config_dir;                         // null: the platform's
    std::function<std::shared_ptr<runner::RunnerService>()> create_service;  // null: default-built
    bridge::BridgeOptions bridge;
    std::function<void(bridge::BridgeServer&)> on_bridge_bound;
    std::function<std::optional<std::string>()> resolve_icon;  // null: the resource rule
    std::function<bool()> interrupted;                         // null: platform::interrupt_raised
};

// Steps 1 to 14; returns the exit code (0, or 1 after a fatal error). The service is handed to
// keep_until_process_end, never destroyed here. Before step 1 the configuration folder's
// single-instance lock is taken for the whole run: when another copy holds it, the user is told
// so and 0 is returned without touching any file.
int main_tray(DesktopFrontEnd& ui, ShellSeams seams);

// The five-line text of the fatal-error box.
std::string fatal_box_text(const std::string& error_text);

}  // namespace zerva::shell
