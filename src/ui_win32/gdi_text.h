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
// none installed: the first, which GDI maps to its closest face.
HFONT make_font(const char* const* families, std::size_t count, int points, bool bold);
template <std::size_t N>
HFONT make_font(const char* const (&families)[N], int points, bool bold) {
    return make_font(families, N, points, bold);
}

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
