#pragma once
// The native Windows front end of the start-up sequence: the notification-area icon
// (Shell_NotifyIconW) with its three-entry menu and a tooltip refreshed every 5.0 s by a worker
// thread, and the GDI pairing window. Both live on the calling thread's message loop, which
// runs until the tray's Exit or Ctrl+C.

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "shell/main_tray.h"
#include "shell/tray_model.h"

namespace zerva::ui_win32 {

struct TrayOptions {
    std::shared_ptr<common::Clock> clock;  // the refresher's waits; null: the system clock
    std::function<void(const std::string&, const std::string&)> message_box;  // null: MessageBoxW (64)
    std::function<void(const std::string&)> clipboard;                        // null: the native clipboard
    std::optional<std::string> icon_file;  // null: the icon beside the program
    double refresh_seconds = 5.0;
};

struct MenuEntry {
    UINT id;
    std::string label;
    bool enabled;
};

class Tray {
  public:
    Tray(shell::TrayService service, TrayOptions options);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Adds the icon and starts the tooltip refresher.
    void show();
    // The menu as it would open now ("Start runner" greyed while the runner runs).
    std::vector<MenuEntry> menu_entries() const;
    // Runs a menu entry's action, as choosing it does.
    void choose(UINT id);
    bool stopped() const { return _stopped; }
    bool icon_shown() const { return _icon_shown; }
    bool icon_generated() const { return _icon_generated; }
    // The tooltip last set on the icon.
    const std::wstring& tooltip() const { return _tooltip; }
    HWND hwnd() const { return _hwnd; }

    // Sends the notification area's restart message to the tray window, as Explorer does.
    void simulate_taskbar_created() { handle(_taskbar_created, 0, 0); }

  private:
    struct Refresher;
    // Where the menu actions' workers post their screen work; cleared when the tray goes.
    struct Mailbox {
        std::mutex mutex;
        HWND target = nullptr;
    };
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    void create_window();
    void load_icon();
    bool notify(DWORD message);
    void set_tooltip(const std::wstring& text);
    void open_menu();
    void start_refresher();
    void stop_refresher();

    std::shared_ptr<shell::TrayActions> _actions;
    TrayOptions _options;
    HWND _hwnd = nullptr;
    HICON _icon = nullptr;
    UINT _taskbar_created = 0;
    std::wstring _tooltip;
    std::shared_ptr<Refresher> _refresher;
    std::shared_ptr<Mailbox> _mailbox;
    bool _shown_requested = false;
    bool _icon_shown = false;
    bool _icon_generated = false;
    bool _stopped = false;
};

class Win32FrontEnd final : public shell::DesktopFrontEnd {
  public:
    explicit Win32FrontEnd(TrayOptions tray_options = {});
    ~Win32FrontEnd() override;

    void start_tray(std::shared_ptr<runner::RunnerService> service,
                    const std::optional<std::string>& icon_path) override;
    void show_pairing_window(const std::string& code, const std::optional<std::string>& icon_path,
                             const std::string& source) override;
    shell::LoopEnd run_until_tray_exit() override;
    void show_error_box(const std::string& title, const std::string& text) override;
    void show_notice_box(const std::string& title, const std::string& text) override;

    Tray* tray() { return _tray.get(); }

  private:
    void exit_if_window_closed_without_icon();

    TrayOptions _tray_options;
    std::unique_ptr<Tray> _tray;
    HWND _pairing_hwnd = nullptr;
};

// The 64 × 64 icon drawn when the icon file is missing or unreadable.
HICON create_generated_icon();

}  // namespace zerva::ui_win32
