#include "ui/qt_front_end.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <string>

#include "common/logging.h"
#include "platform/console.h"
#include "platform/native_ui.h"
#include "shell/process_exit.h"
#include "ui/pairing_code_window.h"

namespace zerva::ui {

namespace {

std::atomic<bool> g_display_connected{false};
QtMessageHandler g_previous_handler = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const std::string text = message.toStdString();
    if (type == QtFatalMsg && !g_display_connected.load()) {
        shell::end_without_display(text);
    }
    // The xcb plugin's words just before it calls exit(1) on a dead X server.
    if (text.find("The X11 connection broke") != std::string::npos) {
        shell::end_after_display_lost(text);
    }
    if (g_previous_handler != nullptr) {
        g_previous_handler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

}  // namespace

void install_display_watch() {
    g_previous_handler = qInstallMessageHandler(on_qt_message);
}

void mark_display_connected() {
    g_display_connected.store(true);
}

QtFrontEnd::QtFrontEnd(TrayUiOptions tray_options) : _tray_options(std::move(tray_options)) {}

QtFrontEnd::~QtFrontEnd() = default;

void QtFrontEnd::start_tray(std::shared_ptr<runner::RunnerService> service,
                            const std::optional<std::string>&) {
    // Closing the pairing window must not end the program; only the tray's Exit does.
    QApplication::setQuitOnLastWindowClosed(false);
    // The tray finds its icon beside the program itself; the path passed in is the window's.
    TrayUiOptions options = _tray_options;
    auto user_stopped = options.on_stopped;
    options.on_stopped = [this, user_stopped] {
        if (user_stopped) {
            user_stopped();
        }
        _end = shell::LoopEnd::tray_exit;
        QCoreApplication::exit(0);
    };
    _tray = std::make_unique<TrayUi>(shell::tray_service_for(service), std::move(options));
    if (!tray_host_available()) {
        common::app_logger()->warn(
            "[TRAY] nessuna area di notifica disponibile: l'icona non si vede e chiudere la finestra di "
            "pairing termina il programma");
    }
    _tray->show();
}

bool QtFrontEnd::tray_host_available() const {
    return _tray_options.tray_available ? _tray_options.tray_available()
                                        : QSystemTrayIcon::isSystemTrayAvailable();
}

void QtFrontEnd::show_pairing_window(const std::string& code, const std::optional<std::string>& icon_path,
                                     const std::string& source) {
    PairingCodeWindow* window = ui::show_pairing_window(code, icon_path, source);
    if (window == nullptr || !_tray) {
        return;
    }
    // Without a tray host nothing would be left to end the program once the window is closed:
    // closing it then takes the tray's Exit. The tray as context drops this with the tray.
    QObject::connect(window, &QObject::destroyed, _tray.get(), [this] {
        if (!_tray->stopped() && !tray_host_available()) {
            common::app_logger()->info(
                "[PAIRING_UI] finestra chiusa senza area di notifica: uscita dal programma");
            _tray->exit_action().trigger();
        }
    });
}

shell::LoopEnd QtFrontEnd::run_until_tray_exit() {
    if (_tray && _tray->stopped()) {
        return shell::LoopEnd::tray_exit;
    }
    auto interrupted = [this] {
        _end = shell::LoopEnd::interrupted;
        QCoreApplication::exit(0);
    };
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> poll;
    if (const int fd = platform::interrupt_notify_fd(); fd >= 0) {
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, interrupted);
    } else {
        // No descriptor to watch (Windows console handler): ask the flag now and then.
        poll = std::make_unique<QTimer>();
        QObject::connect(poll.get(), &QTimer::timeout, [interrupted] {
            if (platform::interrupt_raised()) {
                interrupted();
            }
        });
        poll->start(250);
    }
    if (platform::interrupt_raised()) {
        return shell::LoopEnd::interrupted;
    }
    _end = shell::LoopEnd::tray_exit;
    QCoreApplication::exec();
    return _end;
}

void QtFrontEnd::show_error_box(const std::string& title, const std::string& text) {
    if (platform::show_native_message_box(title, text, platform::MessageBoxKind::error)) {
        return;
    }
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
}

void QtFrontEnd::show_notice_box(const std::string& title, const std::string& text) {
    _show_message_box(text, title);
}

}  // namespace zerva::ui
