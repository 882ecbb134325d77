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

HFONT make_font(const char* const* families, std::size_t count, int points, bool bold) {
    const char* chosen = count > 0 ? families[0] : "";
    for (std::size_t i = 0; i < count; ++i) {
        if (font_family_installed(families[i])) {
            chosen = families[i];
            break;
        }
    }
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, wide(chosen).c_str());
}

std::wstring wide(const std::string& utf8) {
    return platform::win32::widen(utf8);
}

}  // namespace zerva::ui_win32
