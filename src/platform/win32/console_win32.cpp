#include <windows.h>

#include <atomic>

#include "platform/console.h"

namespace zerva::platform {

namespace {

std::atomic<bool> g_interrupted{false};

// Longer than the system grants a handler of the closing events (about 5 s): the process is
// ended by the program's own way out, or by the system, while this waits.
constexpr DWORD CLOSE_WAIT_MS = 10000;

BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        g_interrupted.store(true);
        return TRUE;
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // Returning would end the process at once: the loop sees the flag and stops the service.
        g_interrupted.store(true);
        Sleep(CLOSE_WAIT_MS);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void detach_console() {
    FreeConsole();
}

void install_interrupt_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupt_raised() {
    return g_interrupted.load();
}

void clear_interrupt() {
    g_interrupted.store(false);
}

int interrupt_notify_fd() {
    return -1;
}

}  // namespace zerva::platform
