#pragma once
// Small GDI helpers shared by the tray and the pairing window: colours from the shared "#rrggbb"
// constants, fonts by family and point size, owned GDI objects.

#include <windows.h>

#include <string>

namespace zerva::ui_win32 {

// "#rrggbb" as a COLORREF; anything else is black.
COLORREF colour(const char* hex);

// A font of the first family (GDI maps a missing face to the closest one it has).
HFONT make_font(const char* family, int points, bool bold);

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
