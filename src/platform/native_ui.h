#pragma once
// Native desktop calls the Qt code falls back on or prefers (Windows). Each returns false where
// the platform has no native form, so the caller uses its Qt equivalent.

#include <string>

namespace zerva::platform {

enum class MessageBoxKind {
    error,        // style 16: error icon, OK button
    information,  // style 64: information icon, OK button
};

// True where the window calls below really act (Windows); elsewhere they all return false.
bool native_window_calls_exist();

// A modal message box with no owner window; false when not shown (no native box here).
bool show_native_message_box(const std::string& title, const std::string& text, MessageBoxKind kind);

// Restores the window, brings it to the top and pins it always-on-top. `native_handle` is the
// window's native handle (an HWND on Windows).
bool lift_native_window(void* native_handle);
// Makes the window the foreground window (the second focus pass after showing).
bool focus_native_window(void* native_handle);
// Ends the always-on-top pin; the window then stacks like any other.
bool unpin_native_window(void* native_handle);

// Puts UTF-8 text on the system clipboard through the native API; false when that failed or
// there is none (the Qt clipboard is tried first).
bool set_native_clipboard_text(const std::string& text);

}  // namespace zerva::platform
