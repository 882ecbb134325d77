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

HFONT make_font(const char* family, int points, bool bold) {
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       wide(family).c_str());
}

std::wstring wide(const std::string& utf8) {
    return platform::win32::widen(utf8);
}

}  // namespace zerva::ui_win32
