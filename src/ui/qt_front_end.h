#pragma once
// The Qt front end of the start-up sequence: tray and pairing window share the main thread's
// event loop, which runs until the tray's Exit or Ctrl+C.

#include <memory>

#include "shell/main_tray.h"
#include "ui/tray_ui.h"

namespace zerva::ui {

// Watches Qt's own messages for the two ends Qt would take alone: no display at start (Qt
// aborts) and a broken display connection (Qt exits). Both log why and end with exit code 1, the
// second after stopping the service. Installed before the QApplication is made.
void install_display_watch();
// The QApplication exists: a fatal message from now on is not the missing display.
void mark_display_connected();

class QtFrontEnd final : public shell::DesktopFrontEnd {
  public:
    explicit QtFrontEnd(TrayUiOptions tray_options = {});
    ~QtFrontEnd() override;

    void start_tray(std::shared_ptr<runner::RunnerService> service,
                    const std::optional<std::string>& icon_path) override;
    void show_pairing_window(const std::string& code, const std::optional<std::string>& icon_path,
                             const std::string& source) override;
    shell::LoopEnd run_until_tray_exit() override;
    void show_error_box(const std::string& title, const std::string& text) override;
    void show_notice_box(const std::string& title, const std::string& text) override;

    TrayUi* tray() { return _tray.get(); }

  private:
    bool tray_host_available() const;

    TrayUiOptions _tray_options;
    std::unique_ptr<TrayUi> _tray;
    shell::LoopEnd _end = shell::LoopEnd::tray_exit;
};

}  // namespace zerva::ui
