#pragma once
// Small GDI helpers shared by the tray and the pairing window: colours from the shared "#rrggbb"
// constants, fonts by family and point size, owned GDI objects.

#include <windows.h>

#include <cstddef>
#include <string>

namespace zerva::ui_win32 {

// "#rrggbb" as a COLORREF; anything else is black.
COLORREF colour(const char* hex);

// Whether GDI has a face of that family name.
bool font_family_installed(const std::string& family);
// A font of the first installed family of the list (the Windows face first, then its stand-ins);
// none installed: the first, which GDI maps to its closest face. Sized for dpi (0: the screen's).
HFONT make_font(const char* const* families, std::size_t count, int points, bool bold, UINT dpi = 0);
template <std::size_t N>
HFONT make_font(const char* const (&families)[N], int points, bool bold, UINT dpi = 0) {
    return make_font(families, N, points, bold, dpi);
}

// The pixels per inch the screen's device context has (the system's, for a DPI-aware program).
UINT screen_dpi();
// The window's own DPI (its monitor's, per-monitor aware); the screen's where Windows cannot say.
UINT window_dpi(HWND hwnd);
// Pixels at 96 DPI to pixels at dpi.
inline int scaled(int pixels, UINT dpi) {
    return MulDiv(pixels, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The program's icon embedded as resource 1, at size x size (0: the default size); null when
// the module has none. The caller destroys it.
HICON load_embedded_icon(int size);
// The module whose resources that reads: the program itself unless a test names another.
void set_resource_module(HMODULE module);

std::wstring wide(const std::string& utf8);

// Deletes a GDI object at scope end.
class GdiObject {
  public:
    explicit GdiObject(HGDIOBJ object) : _object(object) {}
    ~GdiObject() {
        if (_object != nullptr) {
            DeleteObject(_object);
        }
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    HGDIOBJ get() const { return _object; }

  private:
    HGDIOBJ _object;
};

}  // namespace zerva::ui_win32
