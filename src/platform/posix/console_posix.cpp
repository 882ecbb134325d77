#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "platform/console.h"

namespace zerva::platform {

namespace {

std::atomic<bool> g_interrupted{false};
// Self-pipe: the handler may only write(); the event loop reads the other end.
int g_pipe[2] = {-1, -1};

extern "C" void on_sigint(int) {
    g_interrupted.store(true);
    if (g_pipe[1] >= 0) {
        const char byte = 'i';
        (void)!::write(g_pipe[1], &byte, 1);
    }
}

}  // namespace

void write_text(std::FILE* stream, std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
}

// A POSIX desktop program started from a terminal keeps it; there is no console window to hide.
void detach_console() {}

void install_interrupt_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe(g_pipe) == 0) {
            for (int fd : g_pipe) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        } else {
            g_pipe[0] = g_pipe[1] = -1;
        }
        struct sigaction action {};
        action.sa_handler = on_sigint;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // The session's end (SIGHUP) and a plain kill or logout (SIGTERM) stop like Ctrl+C.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            ::sigaction(sig, &action, nullptr);
        }
    });
}

bool interrupt_raised() {
    return g_interrupted.load();
}

void clear_interrupt() {
    g_interrupted.store(false);
    if (g_pipe[0] >= 0) {
        char buf[64];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
    }
}

int interrupt_notify_fd() {
    return g_pipe[0];
}

}  // namespace zerva::platform
