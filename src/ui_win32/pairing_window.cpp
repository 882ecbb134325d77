#include "ui_win32/pairing_window.h"

#include <windowsx.h>

#include <algorithm>
#include <stdexcept>

#include "common/logging.h"
#include "platform/native_ui.h"
#include "shell/desktop_texts.h"
#include "shell/pairing_window_model.h"
#include "ui_win32/gdi_text.h"

namespace zerva::ui_win32 {

namespace {

using namespace zerva::shell;  // NOLINT(google-build-using-namespace): the colour constants

constexpr const wchar_t* WINDOW_CLASS = L"ZervaPairingWindow";
constexpr UINT_PTR SECOND_FOCUS_TIMER = 1;
constexpr UINT_PTR CLEAR_TOPMOST_TIMER = 2;

std::optional<HICON> decode_logo(const std::filesystem::path& path, int max_size) {
    // An icon file holds several sizes; Windows picks the best one for the size asked.
    HANDLE icon =
        LoadImageW(nullptr, path.wstring().c_str(), IMAGE_ICON, max_size, max_size, LR_LOADFROMFILE);
    if (icon == nullptr) {
        return std::nullopt;
    }
    return static_cast<HICON>(icon);
}

ThumbnailCache<HICON>& logo_cache() {
    static ThumbnailCache<HICON> cache(decode_logo);
    return cache;
}

bool is_file(const std::optional<std::string>& path) {
    std::error_code ec;
    return path && !path->empty() && std::filesystem::is_regular_file(std::filesystem::u8path(*path), ec);
}

int line_height(HFONT font) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return tm.tmHeight;
}

int text_width(HFONT font, const std::wstring& text) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return size.cx;
}

bool inside(const RECT& r, POINT p) {
    return PtInRect(&r, p) != FALSE;
}

void fill(HDC dc, const RECT& r, const char* hex) {
    GdiObject brush(CreateSolidBrush(colour(hex)));
    FillRect(dc, &r, static_cast<HBRUSH>(brush.get()));
}

void frame(HDC dc, const RECT& r, const char* hex) {
    GdiObject brush(CreateSolidBrush(colour(hex)));
    FrameRect(dc, &r, static_cast<HBRUSH>(brush.get()));
}

void text(HDC dc, const std::string& s, RECT r, HFONT font, const char* hex, UINT format) {
    HGDIOBJ old = SelectObject(dc, font);
    SetTextColor(dc, colour(hex));
    SetBkMode(dc, TRANSPARENT);
    std::wstring w = wide(s);
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r, format | DT_NOPREFIX);
    SelectObject(dc, old);
}

// Stacks rows top to bottom: each row gets its space above, its height and its space below.
struct Column {
    int left;
    int right;
    int y;
    RECT row(int above, int height, int below) {
        y += above;
        const RECT r{left, y, right, y + height};
        y += height + below;
        return r;
    }
};

}  // namespace

struct PairingFonts {
    HFONT bar, glyph, title, subtitle, code, button, feedback, footnote;
    explicit PairingFonts(UINT dpi)
        : bar(make_font(UI_FONT_FAMILIES, 10, false, dpi)),
          glyph(make_font(UI_FONT_FAMILIES, 14, false, dpi)),
          title(make_font(UI_FONT_FAMILIES, 22, true, dpi)),
          subtitle(make_font(UI_FONT_FAMILIES, 11, false, dpi)),
          code(make_font(CODE_FONT_FAMILIES, CODE_FONT_POINTS, true, dpi)),
          button(make_font(UI_FONT_FAMILIES, 11, true, dpi)),
          feedback(make_font(UI_FONT_FAMILIES, 10, false, dpi)),
          footnote(make_font(UI_FONT_FAMILIES, 9, false, dpi)) {}
    PairingFonts(const PairingFonts&) = delete;
    PairingFonts& operator=(const PairingFonts&) = delete;
    ~PairingFonts() {
        for (HFONT f : {bar, glyph, title, subtitle, code, button, feedback, footnote}) {
            DeleteObject(f);
        }
    }
};

namespace {

// The 96-DPI geometry scaled to dpi; text rows take their fonts' own heights.
PairingLayout compute_layout(const PairingFonts& f, bool has_logo, UINT dpi) {
    const auto px = [dpi](int pixels) { return scaled(pixels, dpi); };
    PairingLayout l;
    l.has_logo = has_logo;
    l.panel = {px(12), px(12), px(WINDOW_WIDTH) - px(12), px(WINDOW_HEIGHT) - px(12)};
    const int left = l.panel.left + px(20);
    const int right = l.panel.right - px(20);
    l.title_bar = {left, l.panel.top + px(20), right, l.panel.top + px(20) + px(48)};
    const int glyph_width = text_width(f.glyph, wide(WINDOW_CLOSE_GLYPH)) + px(20);
    l.close_glyph = {right - glyph_width, l.title_bar.top, right, l.title_bar.bottom};
    l.bar_text = {left, l.title_bar.top, l.close_glyph.left, l.title_bar.bottom};
    l.separator = {left, l.title_bar.bottom, right, l.title_bar.bottom + 1};
    Column body{left + px(8), right - px(8), l.separator.bottom + px(8)};
    if (has_logo) {
        l.logo = body.row(px(12), px(LOGO_MAX_SIZE), px(12));
    }
    l.title = body.row(px(8), line_height(f.title), px(8));
    l.subtitle = body.row(px(18), line_height(f.subtitle), px(18));
    l.code_box = body.row(px(20), 1 + px(12) + line_height(f.code) + px(12) + 1, px(20));
    l.code_inner = {l.code_box.left + 1, l.code_box.top + 1, l.code_box.right - 1, l.code_box.bottom - 1};
    const RECT buttons = body.row(px(10), px(44), px(10));
    const int middle = (buttons.left + buttons.right) / 2;
    l.copy_button = {buttons.left, buttons.top, middle - px(6), buttons.bottom};
    l.close_button = {middle + px(6), buttons.top, buttons.right, buttons.bottom};
    l.feedback = body.row(px(6), line_height(f.feedback), px(6));
    const int centre = (body.left + body.right) / 2;
    l.footnote = body.row(px(10), 2 * line_height(f.footnote), px(6));
    l.footnote.left = centre - px(200);
    l.footnote.right = centre + px(200);
    return l;
}

}  // namespace

int logo_decode_count() {
    return logo_cache().decode_count();
}

PairingWindow* PairingWindow::open(const std::string& code, const std::optional<std::string>& icon_path,
                                   const std::string& source) {
    const auto trimmed = pairing_window_code(code, source);
    if (!trimmed) {
        return nullptr;
    }
    auto* window = new PairingWindow(*trimmed, icon_path);
    try {
        window->create_window();
    } catch (...) {
        delete window;
        throw;
    }
    window->lift();
    common::app_logger()->info("[PAIRING_UI] window shown");
    SetTimer(window->_hwnd, SECOND_FOCUS_TIMER, SECOND_FOCUS_MS, nullptr);
    SetTimer(window->_hwnd, CLEAR_TOPMOST_TIMER, CLEAR_TOPMOST_MS, nullptr);
    return window;
}

PairingWindow::PairingWindow(std::string code, const std::optional<std::string>& icon_path)
    : _code(std::move(code)), _icon_path(is_file(icon_path) ? icon_path : std::nullopt) {
    // Without the file (a program moved without its assets\ folder) the icon it embeds.
    _window_icon = _icon_path ? static_cast<HICON>(LoadImageW(nullptr, wide(*_icon_path).c_str(), IMAGE_ICON,
                                                              0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE))
                              : load_embedded_icon(0);
    apply_dpi(screen_dpi());
}

PairingWindow::~PairingWindow() {
    delete _fonts;
    release_logo();
    if (_window_icon != nullptr) {
        DestroyIcon(_window_icon);
    }
}

void PairingWindow::release_logo() {
    if (_logo_owned && _logo != nullptr) {
        DestroyIcon(_logo);
    }
    _logo = nullptr;
    _logo_owned = false;
}

void PairingWindow::load_logo() {
    release_logo();
    if (_icon_path) {
        if (const auto logo = logo_cache().get(std::filesystem::u8path(*_icon_path), _logo_size)) {
            _logo = *logo;
        }
        return;
    }
    _logo = load_embedded_icon(_logo_size);
    _logo_owned = _logo != nullptr;
}

void PairingWindow::apply_dpi(UINT dpi) {
    _dpi = dpi;
    _size = {scaled(WINDOW_WIDTH, dpi), scaled(WINDOW_HEIGHT, dpi)};
    _logo_size = scaled(LOGO_MAX_SIZE, dpi);
    delete _fonts;
    _fonts = nullptr;
    _fonts = new PairingFonts(dpi);
    load_logo();
    _layout = compute_layout(*_fonts, _logo != nullptr, dpi);
}

void PairingWindow::set_dpi(UINT dpi, const RECT* suggested) {
    apply_dpi(dpi);
    if (suggested != nullptr) {
        SetWindowPos(_hwnd, nullptr, suggested->left, suggested->top, _size.cx, _size.cy,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
        SetWindowPos(_hwnd, nullptr, 0, 0, _size.cx, _size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    InvalidateRect(_hwnd, nullptr, FALSE);
    common::app_logger()->info("[PAIRING_UI] DPI {}: {}x{}", dpi, _size.cx, _size.cy);
}

std::vector<PlacedText> PairingWindow::texts() const {
    const UINT centred = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
    std::vector<PlacedText> out = {
        {WINDOW_BAR_TEXT, _layout.bar_text, _fonts->bar, DT_LEFT | DT_VCENTER | DT_SINGLELINE},
        {WINDOW_CLOSE_GLYPH, _layout.close_glyph, _fonts->glyph, centred},
        {WINDOW_TITLE, _layout.title, _fonts->title, centred},
        {WINDOW_SUBTITLE, _layout.subtitle, _fonts->subtitle, centred},
        {_code, _layout.code_inner, _fonts->code, centred},
        {WINDOW_COPY_BUTTON, _layout.copy_button, _fonts->button, centred},
        {WINDOW_CLOSE_BUTTON, _layout.close_button, _fonts->button, centred},
        {WINDOW_FOOTNOTE, _layout.footnote, _fonts->footnote, DT_CENTER | DT_WORDBREAK},
    };
    for (const char* feedback : {WINDOW_COPIED, WINDOW_COPY_FAILED}) {
        out.push_back({feedback, _layout.feedback, _fonts->feedback, centred});
    }
    return out;
}

void PairingWindow::create_window() {
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = WINDOW_CLASS;
        return RegisterClassExW(&wc);
    }();
    if (atom == 0) {
        throw std::runtime_error("RegisterClassExW failed for the pairing window");
    }
    // Borderless, not resizable, on top until un-pinned; a taskbar entry like any app window.
    _hwnd =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_APPWINDOW, WINDOW_CLASS, wide(WINDOW_TITLE).c_str(), WS_POPUP,
                        0, 0, _size.cx, _size.cy, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (_hwnd == nullptr) {
        throw std::runtime_error("CreateWindowExW failed for the pairing window");
    }
    // Laid out at the system's DPI until the window exists; its monitor's may differ.
    if (const UINT dpi = window_dpi(_hwnd); dpi != _dpi) {
        apply_dpi(dpi);
    }
    const int sw = GetSystemMetrics(SM_CXSCREEN);
    const int sh = GetSystemMetrics(SM_CYSCREEN);
    SetWindowPos(_hwnd, nullptr, std::max(0L, (sw - _size.cx) / 2), std::max(0L, (sh - _size.cy) / 2),
                 _size.cx, _size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    if (_window_icon != nullptr) {
        SendMessageW(_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(_window_icon));
        SendMessageW(_hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(_window_icon));
    }
    common::app_logger()->info("[PAIRING_UI] window created");
    common::app_logger()->info("[PAIRING_UI] code loaded: {}", _code);
}

void PairingWindow::lift() {
    ShowWindow(_hwnd, SW_SHOW);
    UpdateWindow(_hwnd);
    if (!platform::lift_native_window(_hwnd)) {
        common::app_logger()->debug("[PAIRING_UI] win32 lift failed");
    }
    SetFocus(_hwnd);
    common::app_logger()->info("[PAIRING_UI] window lifted/topmost applied");
}

void PairingWindow::second_focus() {
    BringWindowToTop(_hwnd);
    SetFocus(_hwnd);
    platform::focus_native_window(_hwnd);
}

void PairingWindow::clear_topmost() {
    platform::unpin_native_window(_hwnd);
    _pinned = false;
}

void PairingWindow::copy_code() {
    const bool ok = platform::set_native_clipboard_text(_code);
    _feedback = ok ? WINDOW_COPIED : WINDOW_COPY_FAILED;
    _feedback_ok = ok;
    InvalidateRect(_hwnd, &_layout.feedback, FALSE);
}

Hot PairingWindow::hit(POINT p) const {
    if (inside(_layout.close_glyph, p)) {
        return Hot::close_glyph;
    }
    if (inside(_layout.title_bar, p)) {
        return Hot::title_bar;
    }
    if (inside(_layout.copy_button, p)) {
        return Hot::copy_button;
    }
    if (inside(_layout.close_button, p)) {
        return Hot::close_button;
    }
    return Hot::none;
}

void PairingWindow::set_hot(Hot hot) {
    if (hot != _hot) {
        _hot = hot;
        InvalidateRect(_hwnd, nullptr, FALSE);
    }
}

void PairingWindow::on_mouse_move(POINT client) {
    if (_dragging) {
        POINT screen = client;
        ClientToScreen(_hwnd, &screen);
        SetWindowPos(_hwnd, nullptr, screen.x - _drag_offset.x, screen.y - _drag_offset.y, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    if (!_tracking_leave) {
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, _hwnd, 0};
        _tracking_leave = TrackMouseEvent(&track) != FALSE;
    }
    set_hot(hit(client));
}

void PairingWindow::on_left_down(POINT client) {
    const Hot target = hit(client);
    if (target == Hot::close_glyph) {
        DestroyWindow(_hwnd);
        return;
    }
    if (target == Hot::title_bar) {
        RECT window{};
        GetWindowRect(_hwnd, &window);
        POINT screen = client;
        ClientToScreen(_hwnd, &screen);
        _drag_offset = {screen.x - window.left, screen.y - window.top};
        _dragging = true;
        SetCapture(_hwnd);
        return;
    }
    _pressed = target;
    if (target != Hot::none) {
        SetCapture(_hwnd);
        InvalidateRect(_hwnd, nullptr, FALSE);
    }
}

void PairingWindow::on_left_up(POINT client) {
    const Hot pressed = _pressed;
    _pressed = Hot::none;
    _dragging = false;
    if (GetCapture() == _hwnd) {
        ReleaseCapture();
    }
    InvalidateRect(_hwnd, nullptr, FALSE);
    // A button acts when released over itself, as push buttons do.
    if (pressed != Hot::none && hit(client) == pressed) {
        if (pressed == Hot::copy_button) {
            copy_code();
        } else if (pressed == Hot::close_button) {
            DestroyWindow(_hwnd);
        }
    }
}

void PairingWindow::paint_button(HDC dc, const RECT& r, bool copy) const {
    const Hot self = copy ? Hot::copy_button : Hot::close_button;
    const bool hover = _hot == self || _pressed == self;
    const bool pressed = _pressed == self && _hot == self;
    fill(dc, r,
         copy ? (hover ? COLOUR_PRIMARY_HOVER : COLOUR_PRIMARY_BG)
              : (hover ? COLOUR_CLOSE_HOVER : COLOUR_CLOSE_BG));
    frame(dc, r, copy ? COLOUR_PRIMARY_BORDER : COLOUR_CLOSE_BORDER);
    const char* fg = copy ? COLOUR_PRIMARY_FG : (pressed ? COLOUR_TEXT : COLOUR_CLOSE_FG);
    text(dc, copy ? WINDOW_COPY_BUTTON : WINDOW_CLOSE_BUTTON, r, _fonts->button, fg,
         DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void PairingWindow::paint_title_bar(HDC dc) const {
    fill(dc, _layout.title_bar, COLOUR_PANEL);
    text(dc, WINDOW_BAR_TEXT, _layout.bar_text, _fonts->bar, COLOUR_TEXT,
         DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    text(dc, WINDOW_CLOSE_GLYPH, _layout.close_glyph, _fonts->glyph,
         _hot == Hot::close_glyph ? COLOUR_ACCENT : COLOUR_MUTED, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    fill(dc, _layout.separator, COLOUR_CODE_BOX_BORDER);
}

void PairingWindow::paint_body(HDC dc) const {
    if (_logo != nullptr) {
        const int x = (_layout.logo.left + _layout.logo.right - _logo_size) / 2;
        DrawIconEx(dc, x, _layout.logo.top, _logo, _logo_size, _logo_size, 0, nullptr, DI_NORMAL);
    }
    const UINT centred = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
    text(dc, WINDOW_TITLE, _layout.title, _fonts->title, COLOUR_TEXT, centred);
    text(dc, WINDOW_SUBTITLE, _layout.subtitle, _fonts->subtitle, COLOUR_MUTED, centred);
    fill(dc, _layout.code_box, COLOUR_CODE_BOX_BORDER);
    fill(dc, _layout.code_inner, COLOUR_CODE_BOX_INNER);
    text(dc, _code, _layout.code_inner, _fonts->code, COLOUR_CODE_GREEN, centred);
    paint_button(dc, _layout.copy_button, true);
    paint_button(dc, _layout.close_button, false);
    if (!_feedback.empty()) {
        text(dc, _feedback, _layout.feedback, _fonts->feedback,
             _feedback_ok ? COLOUR_CODE_GREEN : COPY_FAILED_COLOUR, centred);
    }
    text(dc, WINDOW_FOOTNOTE, _layout.footnote, _fonts->footnote, COLOUR_MUTED, DT_CENTER | DT_WORDBREAK);
}

void PairingWindow::paint(HDC dc) const {
    const RECT all{0, 0, _size.cx, _size.cy};
    fill(dc, all, COLOUR_SHELL);
    fill(dc, _layout.panel, COLOUR_PANEL);
    paint_title_bar(dc);
    paint_body(dc);
}

LRESULT CALLBACK PairingWindow::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<PairingWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        self->_hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<PairingWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete self;
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    return self->handle(msg, wp, lp);
}

LRESULT PairingWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
    const POINT at{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(_hwnd, &ps);
            // Drawn off screen first, so hover changes do not flicker.
            HDC mem = CreateCompatibleDC(dc);
            GdiObject bitmap(CreateCompatibleBitmap(dc, _size.cx, _size.cy));
            HGDIOBJ old = SelectObject(mem, bitmap.get());
            paint(mem);
            BitBlt(dc, 0, 0, _size.cx, _size.cy, mem, 0, 0, SRCCOPY);
            SelectObject(mem, old);
            DeleteDC(mem);
            EndPaint(_hwnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_MOUSEMOVE:
            on_mouse_move(at);
            return 0;
        case WM_MOUSELEAVE:
            _tracking_leave = false;
            set_hot(Hot::none);
            return 0;
        case WM_LBUTTONDOWN:
            on_left_down(at);
            return 0;
        case WM_LBUTTONUP:
            on_left_up(at);
            return 0;
        case WM_SETCURSOR: {
            POINT p{};
            GetCursorPos(&p);
            ScreenToClient(_hwnd, &p);
            const Hot h = hit(p);
            if (h == Hot::close_glyph || h == Hot::copy_button || h == Hot::close_button) {
                SetCursor(LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
            break;
        }
        case WM_DPICHANGED:
            // Moved to a monitor of another DPI: Windows suggests where the scaled window goes.
            set_dpi(HIWORD(wp), reinterpret_cast<const RECT*>(lp));
            return 0;
        case WM_KEYDOWN:
            // Esc closes the window as "Chiudi" does.
            if (wp == VK_ESCAPE) {
                DestroyWindow(_hwnd);
                return 0;
            }
            break;
        case WM_TIMER:
            KillTimer(_hwnd, wp);
            if (wp == SECOND_FOCUS_TIMER) {
                second_focus();
            } else if (wp == CLEAR_TOPMOST_TIMER) {
                clear_topmost();
            }
            return 0;
        default:
            break;
    }
    return DefWindowProcW(_hwnd, msg, wp, lp);
}

}  // namespace zerva::ui_win32
