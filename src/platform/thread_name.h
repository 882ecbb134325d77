#pragma once
// Naming the calling thread, so debuggers and process viewers show which thread is which.

#include <string>

namespace zerva::platform {

// Best effort: a platform that cannot name threads, or refuses the name, leaves it unchanged.
// POSIX keeps at most 15 bytes; a longer name is cut there (at a UTF-8 character boundary).
void set_current_thread_name(const std::string& name);

}  // namespace zerva::platform
