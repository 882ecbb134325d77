#pragma once
// The tray icon (Qt): the icon, the three-entry menu and the tooltip refreshed every 5.0 s by a
// worker thread, so the store round trips of get_status never block the GUI thread.

#include <QIcon>
#include <QImage>
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "shell/tray_model.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace zerva::ui {

// Absolute path of a resource (the shell's resource rule).
std::string resource_path(const std::string& relative_path);
// A modal information box with no owner (native where the platform has one); never throws.
void _show_message_box(const std::string& message, const std::string& title = "Zerva Runner");
// The toolkit's clipboard, else the native one; failures are silent.
void _copy_to_clipboard(const std::string& text);
// The image in that file when it exists and opens, otherwise the generated 64 × 64 icon.
QImage _create_icon_image(const std::optional<std::string>& icon_path);
// Every size the file holds as one icon; the generated image when it gives none.
QIcon _create_icon(const std::optional<std::string>& icon_path);

struct TrayUiOptions {
    std::shared_ptr<common::Clock> clock;  // the refresher's waits; null: the system clock
    std::function<void(const std::string&, const std::string&)> message_box;  // null: _show_message_box
    std::function<void(const std::string&)> clipboard;                        // null: _copy_to_clipboard
    std::function<void()> on_stopped;      // after Exit has hidden the icon
    std::optional<std::string> icon_file;  // null: the icon beside the program
    double refresh_seconds = 5.0;
    std::function<bool()> tray_available;  // null: QSystemTrayIcon::isSystemTrayAvailable
};

class TrayUi final : public QObject {
    Q_OBJECT
  public:
    TrayUi(shell::TrayService service, TrayUiOptions options, QObject* parent = nullptr);
    ~TrayUi() override;
    TrayUi(const TrayUi&) = delete;
    TrayUi& operator=(const TrayUi&) = delete;

    // Shows the icon and starts the tooltip refresher.
    void show();
    bool stopped() const { return _stopped; }

    QSystemTrayIcon& icon() { return *_icon; }
    QMenu& menu() { return *_menu; }
    QAction& start_action() { return *_start; }
    QAction& copy_action() { return *_copy; }
    QAction& exit_action() { return *_exit; }
    // Threads of the tray still running (menu actions, the tooltip refresher); shared, as they
    // may outlive the tray.
    std::shared_ptr<const std::atomic<int>> actions_in_flight() const { return _actions_in_flight; }

  private:
    struct Refresher;
    void build_menu();
    void start_refresher();
    void stop_refresher();

    std::shared_ptr<shell::TrayActions> _actions;
    std::shared_ptr<std::atomic<int>> _actions_in_flight = std::make_shared<std::atomic<int>>(0);
    TrayUiOptions _options;
    std::unique_ptr<QMenu> _menu;
    QSystemTrayIcon* _icon = nullptr;  // owned by this object
    QAction* _start = nullptr;
    QAction* _copy = nullptr;
    QAction* _exit = nullptr;
    std::shared_ptr<Refresher> _refresher;
    bool _stopped = false;
};

}  // namespace zerva::ui
