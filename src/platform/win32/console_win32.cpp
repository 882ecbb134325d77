#include <windows.h>

#include "platform/console.h"

namespace zerva::platform {

void detach_console() {
    FreeConsole();
}

}  // namespace zerva::platform
