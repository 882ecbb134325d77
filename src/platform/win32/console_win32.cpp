#include <windows.h>

#include <atomic>

#include "platform/console.h"

namespace zerva::platform {

namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        g_interrupted.store(true);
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
