#pragma once
// The pairing window (Win32 + GDI): a borderless 480 × 535 window (at 96 DPI; scaled with its
// monitor's DPI) with the code in large green digits and a copy button; it comes up on top,
// takes the focus, gets a second focus 150 ms later and is un-pinned 400 ms later. Closing it
// (or Esc) never ends the program.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace zerva::ui_win32 {

// What the pointer is over; drives the hover colours and the cursor.
enum class Hot { none, title_bar, close_glyph, copy_button, close_button };

// Where each part sits, in client pixels; computed from the fonts' heights at the window's DPI.
struct PairingLayout {
    RECT panel{}, title_bar{}, bar_text{}, close_glyph{}, separator{}, logo{}, title{}, subtitle{};
    RECT code_box{}, code_inner{}, copy_button{}, close_button{}, feedback{}, footnote{};
    bool has_logo = false;
};

struct PairingFonts;

// One text as drawn: its box, font and DrawText format.
struct PlacedText {
    std::string text;
    RECT box{};
    HFONT font = nullptr;
    UINT format = 0;
};

class PairingWindow {
  public:
    // Opens, lifts and pins the window for a non-blank code (trimmed) on the calling thread,
    // which must run a message loop; null for a blank code. The window owns itself and is
    // freed when destroyed. Throws when Windows refuses the window.
    static PairingWindow* open(const std::string& code, const std::optional<std::string>& icon_path,
                               const std::string& source);

    HWND hwnd() const { return _hwnd; }
    const std::string& code() const { return _code; }
    bool pinned() const { return _pinned; }
    Hot hot() const { return _hot; }
    const std::string& feedback() const { return _feedback; }
    bool feedback_ok() const { return _feedback_ok; }
    const PairingLayout& layout() const { return _layout; }
    UINT dpi() const { return _dpi; }
    // The client (and window) size at the current DPI.
    SIZE size() const { return _size; }
    // Every text the window draws now, where and how.
    std::vector<PlacedText> texts() const;
    // Re-lays the window out for dpi, as WM_DPICHANGED does; moves it to suggested when given.
    void set_dpi(UINT dpi, const RECT* suggested);

    void copy_code();
    void second_focus();
    void clear_topmost();
    // Draws the whole window into dc (also used by tests to read pixels).
    void paint(HDC dc) const;

    PairingWindow(const PairingWindow&) = delete;
    PairingWindow& operator=(const PairingWindow&) = delete;

  private:
    PairingWindow(std::string code, const std::optional<std::string>& icon_path);
    ~PairingWindow();
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    void create_window();
    void lift();
    Hot hit(POINT client) const;
    void on_mouse_move(POINT client);
    void on_left_down(POINT client);
    void on_left_up(POINT client);
    void set_hot(Hot hot);
    void paint_title_bar(HDC dc) const;
    void paint_body(HDC dc) const;
    void paint_button(HDC dc, const RECT& r, bool copy) const;
    void apply_dpi(UINT dpi);
    void load_logo();
    void release_logo();

    std::string _code;
    HWND _hwnd = nullptr;
    PairingFonts* _fonts = nullptr;
    HICON _window_icon = nullptr;
    HICON _logo = nullptr;  // from the file's thumbnail cache (shared), or the embedded icon (owned)
    bool _logo_owned = false;
    std::optional<std::string> _icon_path;  // an existing icon file, or none: the embedded icon
    UINT _dpi = USER_DEFAULT_SCREEN_DPI;
    SIZE _size{};
    int _logo_size = 0;
    PairingLayout _layout;
    bool _pinned = true;
    Hot _hot = Hot::none;
    Hot _pressed = Hot::none;
    bool _dragging = false;
    bool _tracking_leave = false;
    POINT _drag_offset{};
    std::string _feedback;
    bool _feedback_ok = true;
};

// How many times a logo file was actually decoded in this process.
int logo_decode_count();

}  // namespace zerva::ui_win32
