// zerva-runner: the desktop program (start-up sequence, tray icon, pairing window).

#include <QApplication>
#include <cstdio>
#include <cstring>

#include "common/process_exit.h"
#include "common/settings.h"
#include "platform/console.h"
#include "shell/main_tray.h"
#include "shell/process_exit.h"
#include "shell/resource_path.h"
#include "ui/qt_front_end.h"

int main(int argc, char** argv) {
    // Options for install checks, answered before Qt looks for a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("zerva-runner %s\n", ZERVA_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "Usage: zerva-runner [--version | --help]\n"
            "Starts the Zerva runner with its tray icon and pairing window.\n");
        return 0;
    }
    zerva::platform::detach_console();
    zerva::common::settings().load_process_environment();
    zerva::platform::install_interrupt_handler();

    zerva::ui::install_display_watch();
    QApplication app(argc, argv);
    zerva::ui::mark_display_connected();
    QApplication::setApplicationName("Zerva Runner");
    // Closing the pairing window must not end the program; only the tray's Exit does.
    QApplication::setQuitOnLastWindowClosed(false);

    zerva::ui::QtFrontEnd front_end;
    zerva::shell::ShellSeams seams;
    seams.packaged = zerva::shell::is_packaged();
    const int code = zerva::shell::main_tray(front_end, seams);
    // Daemon threads may still be inside the service: end without destroying anything.
    zerva::common::end_process(code);
}
