#include "platform/native_ui.h"

namespace zerva::platform {

// On POSIX desktops Qt provides all of them; there is no separate native form to call.
bool native_window_calls_exist() {
    return false;
}

bool show_native_message_box(const std::string&, const std::string&, MessageBoxKind) {
    return false;
}

bool lift_native_window(void*) {
    return false;
}

bool focus_native_window(void*) {
    return false;
}

bool unpin_native_window(void*) {
    return false;
}

bool set_native_clipboard_text(const std::string&) {
    return false;
}

}  // namespace zerva::platform
