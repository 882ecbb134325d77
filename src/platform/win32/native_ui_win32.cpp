#include <windows.h>

#include <cstring>

#include "platform/native_ui.h"
#include "platform/win32/utf_win32.h"

namespace zerva::platform {

bool native_window_calls_exist() {
    return true;
}

bool show_native_message_box(const std::string& title, const std::string& text, MessageBoxKind kind) {
    const UINT style = kind == MessageBoxKind::error ? (MB_OK | MB_ICONERROR) : (MB_OK | MB_ICONINFORMATION);
    return MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(), style) != 0;
}

bool lift_native_window(void* native_handle) {
    HWND hwnd = static_cast<HWND>(native_handle);
    if (hwnd == nullptr) {
        return false;
    }
    ShowWindow(hwnd, SW_RESTORE);
    BringWindowToTop(hwnd);
    return SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW) != 0;
}

bool focus_native_window(void* native_handle) {
    HWND hwnd = static_cast<HWND>(native_handle);
    return hwnd != nullptr && SetForegroundWindow(hwnd) != 0;
}

bool unpin_native_window(void* native_handle) {
    HWND hwnd = static_cast<HWND>(native_handle);
    return hwnd != nullptr && SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE) != 0;
}

bool set_native_clipboard_text(const std::string& text) {
    const std::wstring wide = win32::widen(text);
    const SIZE_T bytes = (wide.size() + 1) * sizeof(wchar_t);
    if (!OpenClipboard(nullptr)) {
        return false;
    }
    bool ok = false;
    if (EmptyClipboard()) {
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
        if (mem != nullptr) {
            void* dst = GlobalLock(mem);
            if (dst != nullptr) {
                std::memcpy(dst, wide.c_str(), bytes);
                GlobalUnlock(mem);
                // On success the clipboard owns the memory; only a refused hand-over frees it.
                ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
            }
            if (!ok) {
                GlobalFree(mem);
            }
        }
    }
    CloseClipboard();
    return ok;
}

}  // namespace zerva::platform
