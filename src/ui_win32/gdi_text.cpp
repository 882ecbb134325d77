#include "ui_win32/gdi_text.h"

#include <cstdlib>
#include <cstring>

#include "platform/win32/utf_win32.h"

namespace zerva::ui_win32 {

COLORREF colour(const char* hex) {
    if (hex == nullptr || std::strlen(hex) != 7 || hex[0] != '#') {
        return RGB(0, 0, 0);
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(hex + 1, &end, 16);
    if (end != hex + 7) {
        return RGB(0, 0, 0);
    }
    return RGB((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

namespace {

int CALLBACK note_found(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

}  // namespace

bool font_family_installed(const std::string& family) {
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    const std::wstring name = wide(family);
    if (name.empty() || name.size() >= LF_FACESIZE) {
        return false;
    }
    wcsncpy(query.lfFaceName, name.c_str(), LF_FACESIZE - 1);
    bool found = false;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExW(dc, &query, note_found, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

HFONT make_font(const char* const* families, std::size_t count, int points, bool bold, UINT dpi) {
    const char* chosen = count > 0 ? families[0] : "";
    for (std::size_t i = 0; i < count; ++i) {
        if (font_family_installed(families[i])) {
            chosen = families[i];
            break;
        }
    }
    const int height = -MulDiv(points, static_cast<int>(dpi != 0 ? dpi : screen_dpi()), 72);
    return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, wide(chosen).c_str());
}

UINT screen_dpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT window_dpi(HWND hwnd) {
    // Looked up, not imported: Windows before 10 (1607) has no GetDpiForWindow.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto get_dpi = [] {
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        FARPROC proc = user32 != nullptr ? GetProcAddress(user32, "GetDpiForWindow") : nullptr;
        return reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void (*)()>(proc));
    }();
    const UINT dpi = get_dpi != nullptr && hwnd != nullptr ? get_dpi(hwnd) : 0;
    return dpi != 0 ? dpi : screen_dpi();
}

namespace {

HMODULE& resource_module() {
    static HMODULE module = GetModuleHandleW(nullptr);
    return module;
}

}  // namespace

void set_resource_module(HMODULE module) {
    resource_module() = module;
}

HICON load_embedded_icon(int size) {
    return static_cast<HICON>(LoadImageW(resource_module(), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size,
                                         size == 0 ? LR_DEFAULTSIZE : 0));
}

std::wstring wide(const std::string& utf8) {
    return platform::win32::widen(utf8);
}

}  // namespace zerva::ui_win32
