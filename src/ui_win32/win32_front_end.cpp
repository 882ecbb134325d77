#include "ui_win32/win32_front_end.h"

#include "common/logging.h"
#include "platform/console.h"
#include "platform/native_ui.h"
#include "ui_win32/pairing_window.h"

namespace zerva::ui_win32 {

namespace {

constexpr UINT INTERRUPT_POLL_MS = 250;

}  // namespace

Win32FrontEnd::Win32FrontEnd(TrayOptions tray_options) : _tray_options(std::move(tray_options)) {}

Win32FrontEnd::~Win32FrontEnd() = default;

void Win32FrontEnd::start_tray(std::shared_ptr<runner::RunnerService> service,
                               const std::optional<std::string>&) {
    // The tray finds its icon beside the program itself; the path passed in is the window's.
    _tray = std::make_unique<Tray>(shell::tray_service_for(service), _tray_options);
    _tray->show();
    if (!_tray->icon_shown()) {
        common::app_logger()->warn(
            "[TRAY] nessuna area di notifica disponibile: l'icona non si vede e chiudere la finestra di "
            "pairing termina il programma");
    }
}

void Win32FrontEnd::show_pairing_window(const std::string& code, const std::optional<std::string>& icon_path,
                                        const std::string& source) {
    // Closing it destroys only the window: the loop ends on the tray's Exit, or on the close
    // itself while the notification area has no icon of ours (see run_until_tray_exit).
    if (PairingWindow* window = PairingWindow::open(code, icon_path, source)) {
        _pairing_hwnd = window->hwnd();
    }
}

void Win32FrontEnd::exit_if_window_closed_without_icon() {
    if (_pairing_hwnd == nullptr || IsWindow(_pairing_hwnd) || !_tray || _tray->stopped() ||
        _tray->icon_shown()) {
        return;
    }
    _pairing_hwnd = nullptr;
    common::app_logger()->info("[PAIRING_UI] finestra chiusa senza area di notifica: uscita dal programma");
    _tray->choose(_tray->menu_entries().back().id);
}

shell::LoopEnd Win32FrontEnd::run_until_tray_exit() {
    if (_tray && _tray->stopped()) {
        return shell::LoopEnd::tray_exit;
    }
    if (platform::interrupt_raised()) {
        return shell::LoopEnd::interrupted;
    }
    // The console handler only sets a flag: ask it now and then from the loop's own thread.
    const UINT_PTR poll = SetTimer(nullptr, 0, INTERRUPT_POLL_MS, nullptr);
    shell::LoopEnd end = shell::LoopEnd::tray_exit;
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == poll) {
            if (platform::interrupt_raised()) {
                end = shell::LoopEnd::interrupted;
                break;
            }
            exit_if_window_closed_without_icon();
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, poll);
    return end;
}

void Win32FrontEnd::show_error_box(const std::string& title, const std::string& text) {
    platform::show_native_message_box(title, text, platform::MessageBoxKind::error);
}

void Win32FrontEnd::show_notice_box(const std::string& title, const std::string& text) {
    platform::show_native_message_box(title, text, platform::MessageBoxKind::information);
}

}  // namespace zerva::ui_win32
