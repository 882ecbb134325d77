#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/console.h"
#include "platform/win32/utf_win32.h"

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

namespace {

// A console decodes bytes by its own code page (850, 437, ...): it gets UTF-16 instead. False
// when the handle is no console (NUL is a character device too) and nothing was written.
bool write_console(HANDLE handle, std::string_view utf8) {
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_CHAR) {
        return false;
    }
    const std::wstring wide = win32::widen(std::string(utf8));
    std::size_t done = 0;
    while (done < wide.size()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) == FALSE || written == 0) {
            return done > 0;
        }
        done += written;
    }
    return true;
}

}  // namespace

void write_text(std::FILE* stream, std::string_view utf8) {
    std::fflush(stream);
    if (!write_console(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), utf8)) {
        std::fwrite(utf8.data(), 1, utf8.size(), stream);
    }
}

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
