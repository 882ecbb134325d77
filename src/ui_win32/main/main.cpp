// zerva-runner.exe: the desktop program on Windows (start-up sequence, notification-area icon,
// pairing window), a GUI-subsystem program with the native front end.

#include <cstdio>
#include <cstring>

#include "common/process_exit.h"
#include "common/settings.h"
#include "platform/console.h"
#include "shell/main_tray.h"
#include "shell/resource_path.h"
#include "ui_win32/win32_front_end.h"

int main(int argc, char** argv) {
    // The one option, for install checks; the program itself reads no command line.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("zerva-runner %s\n", ZERVA_VERSION);
        return 0;
    }
    zerva::platform::detach_console();
    zerva::common::settings().load_process_environment();
    zerva::platform::install_interrupt_handler();

    zerva::ui_win32::Win32FrontEnd front_end;
    zerva::shell::ShellSeams seams;
    seams.packaged = zerva::shell::is_packaged();
    const int code = zerva::shell::main_tray(front_end, seams);
    // Daemon threads may still be inside the service: end without destroying anything.
    zerva::common::end_process(code);
}
