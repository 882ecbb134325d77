#pragma once
// Process console handling: detaching from it, text written to it, and the keyboard interrupt
// (Ctrl+C).

#include <cstdio>
#include <string_view>

namespace zerva::platform {

// Writes UTF-8 text to a standard stream. A Windows console gets it through the wide console
// API, so it shows right whatever the console's code page; a file or a pipe (and every stream
// on POSIX) gets the UTF-8 bytes unchanged.
void write_text(std::FILE* stream, std::string_view utf8);
inline void write_stderr(std::string_view utf8) {
    write_text(stderr, utf8);
}

// Detaches the process from any console it was started with (Windows); nothing elsewhere.
void detach_console();

// Catches Ctrl+C from now on instead of ending the process, and the other requests to end it
// (POSIX: SIGTERM, SIGHUP; Windows: console close, log-off, shut-down); repeated calls do
// nothing more.
void install_interrupt_handler();
// True once an interrupt arrived since installation (or the last clear).
bool interrupt_raised();
void clear_interrupt();
// A descriptor that becomes readable when an interrupt arrives, for an event loop to watch;
// -1 where the platform has none (the loop then asks interrupt_raised()).
int interrupt_notify_fd();

}  // namespace zerva::platform
