#include "platform/console.h"

namespace zerva::platform {

// A POSIX desktop program started from a terminal keeps it; there is no console window to hide.
void detach_console() {}

}  // namespace zerva::platform
