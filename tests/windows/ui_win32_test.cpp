// The native Windows front end under wine (on an X display): the pairing window's drawing at
// each DPI, hover, drag, copy, close and un-pinning, and the tray's menu, exit and tooltip
// refresher; both with the icon the program embeds when its file is missing.

#include <gtest/gtest.h>
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/native_ui.h"
#include "platform/win32/utf_win32.h"
#include "shell/desktop_texts.h"
#include "support/fake_clock.h"
#include "ui_win32/gdi_text.h"
#include "ui_win32/pairing_window.h"
#include "ui_win32/win32_front_end.h"

namespace zerva::ui_win32 {
namespace {

using namespace zerva::shell;  // NOLINT(google-build-using-namespace): the colour constants

// Runs the thread's messages until done() or the real deadline.
bool pump_until(const std::function<bool()>& done, int ms = 3000) {
    // The clock here is the real steady clock, never the fake one, so tests that drive FakeClock
    // still time out. done() is tested before the deadline, so a condition that already holds
    // succeeds even with ms = 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MSG msg;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // PeekMessageW has just removed the WM_QUIT, so it is posted again with the same exit
            // code; without that a later quit_posted() would find nothing. done() is asked once
            // more because a message handled earlier in this batch may have met the condition.
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));  // left for the test to see
                return done();
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    }
    return true;
}

// Takes the quit message out of the queue as it reports it, so a second call returns false. The
// fixtures rely on this in TearDown: a leftover WM_QUIT would end the message loop of the next
// test on this thread.
bool quit_posted() {
    MSG msg;
    return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
}

// A clipboard that cannot be opened gives a marker text, one without Unicode text gives an empty
// string. The clipboard owns the data handle, so the text is copied out and the handle unlocked
// but not freed before closing.
std::string clipboard_text() {
    if (!OpenClipboard(nullptr)) {
        return "<no clipboard>";
    }
    std::string out;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* w = static_cast<const wchar_t*>(GlobalLock(data))) {
            out = platform::win32::narrow(w);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return out;
}

// Packs a client position the way mouse messages carry it: x in the low word, y in the high word.
LPARAM at(int x, int y) {
    return MAKELPARAM(x, y);
}

POINT centre(const RECT& r) {
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// The window drawn into a memory bitmap, read pixel by pixel.
class Rendering {
  public:
    explicit Rendering(const PairingWindow& w) {
        HDC screen = GetDC(nullptr);
        _dc = CreateCompatibleDC(screen);
        _bitmap = CreateCompatibleBitmap(screen, w.size().cx, w.size().cy);
        ReleaseDC(nullptr, screen);
        _old = SelectObject(_dc, _bitmap);
        w.paint(_dc);
    }
    ~Rendering() {
        SelectObject(_dc, _old);
        DeleteObject(_bitmap);
        DeleteDC(_dc);
    }
    Rendering(const Rendering&) = delete;
    Rendering& operator=(const Rendering&) = delete;
    COLORREF at(POINT p) const { return GetPixel(_dc, p.x, p.y); }
    int count(const RECT& r, const char* hex) const {
        int n = 0;
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                n += GetPixel(_dc, x, y) == colour(hex) ? 1 : 0;
            }
        }
        return n;
    }

  private:
    HDC _dc;
    HBITMAP _bitmap;
    HGDIOBJ _old;
};

class PairingWindowTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // The handle is kept apart from the object so that IsWindow can be asked without reading
        // through the window pointer, which a test may have closed already.
        if (window && IsWindow(hwnd)) {
            DestroyWindow(hwnd);
        }
        quit_posted();
    }
    // The default code carries blanks on both sides, so tests that use it also pass through the
    // trimming.
    void open(const std::string& code = "  482913 ") {
        window = PairingWindow::open(code, std::nullopt, "startup");
        ASSERT_NE(window, nullptr);
        hwnd = window->hwnd();
    }
    // SendMessageW runs the window procedure before it returns, so the effects of a click can be
    // checked at once, without pumping messages.
    void click(POINT p) {
        SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at(p.x, p.y));
        SendMessageW(hwnd, WM_LBUTTONUP, 0, at(p.x, p.y));
    }
    PairingWindow* window = nullptr;
    HWND hwnd = nullptr;
};

TEST_F(PairingWindowTest, BlankCodesOpenNothing) {
    // Empty, spaces only, and other white space only: each leaves nothing after trimming, and
    // open() answers with null.
    for (const char* code : {"", "   ", "\t\n"}) {
        EXPECT_EQ(PairingWindow::open(code, std::nullopt, "startup"), nullptr) << "'" << code << "'";
    }
}

TEST_F(PairingWindowTest, OpensBorderlessCentredPinnedAndUnpinsAfter400Ms) {
    open();
    EXPECT_EQ(window->code(), "482913");
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.right - r.left, WINDOW_WIDTH);
    EXPECT_EQ(r.bottom - r.top, WINDOW_HEIGHT);
    const int sw = GetSystemMetrics(SM_CXSCREEN);
    const int sh = GetSystemMetrics(SM_CYSCREEN);
    // The lower bound of 0 matters on a screen smaller than the window: 300 pixels of screen for a
    // 400 pixel window would give (300 - 400) / 2 = -50, and the left edge stays at 0 instead.
    EXPECT_EQ(r.left, std::max(0, (sw - WINDOW_WIDTH) / 2));
    EXPECT_EQ(r.top, std::max(0, (sh - WINDOW_HEIGHT) / 2));
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME), 0);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_TRUE(window->pinned());
    // Timing starts after open() has returned, when part of the 400 ms may already be gone, hence
    // the looser bound of 350 ms below. The messages must be pumped meanwhile for the un-pinning
    // to happen.
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return !window->pinned(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(350));
    // pinned() is the object's own record; the extended style shows that the real window has lost
    // its topmost state too.
    EXPECT_FALSE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
}

TEST_F(PairingWindowTest, DrawsTheColoursAndTheGreenCode) {
    open();
    const auto& l = window->layout();
    // Fills are probed two or more pixels inside a part, borders on its very edge. So the copy
    // button gives the border colour at its corner and the background at 3 pixels in.
    Rendering r(*window);
    EXPECT_EQ(r.at({4, 4}), colour(COLOUR_SHELL));
    EXPECT_EQ(r.at({l.panel.left + 2, l.panel.top + 2}), colour(COLOUR_PANEL));
    EXPECT_EQ(r.at({l.separator.left + 5, l.separator.top}), colour(COLOUR_CODE_BOX_BORDER));
    EXPECT_EQ(r.at({l.code_box.left, l.code_box.top + 5}), colour(COLOUR_CODE_BOX_BORDER));
    EXPECT_EQ(r.at({l.code_inner.left + 3, l.code_inner.top + 3}), colour(COLOUR_CODE_BOX_INNER));
    // A threshold rather than an exact number, because the pixel count of the digits depends on
    // the font that is installed.
    EXPECT_GT(r.count(l.code_inner, COLOUR_CODE_GREEN), 150);
    EXPECT_EQ(r.at({l.copy_button.left + 3, l.copy_button.top + 3}), colour(COLOUR_PRIMARY_BG));
    EXPECT_EQ(r.at({l.copy_button.left, l.copy_button.top}), colour(COLOUR_PRIMARY_BORDER));
    EXPECT_EQ(r.at({l.close_button.left + 3, l.close_button.top + 3}), colour(COLOUR_CLOSE_BG));
    EXPECT_EQ(r.at({l.close_button.left, l.close_button.top}), colour(COLOUR_CLOSE_BORDER));
    EXPECT_GT(r.count(l.close_glyph, COLOUR_MUTED), 0);
    EXPECT_EQ(r.count(l.close_glyph, COLOUR_ACCENT), 0);
    // Everything stays inside the panel, the footnote included.
    EXPECT_LE(l.footnote.bottom, l.panel.bottom);
    EXPECT_EQ(l.copy_button.bottom - l.copy_button.top, 44);
    EXPECT_EQ(l.close_button.left - l.copy_button.right, 12);
}

TEST_F(PairingWindowTest, HoverTurnsEachPartItsColourAndLeavingTurnsItBack) {
    open();
    const auto& l = window->layout();
    struct Case {
        RECT part;
        Hot hot;
        const char* normal;
        const char* hover;
    };
    // For the two buttons the colours compared are backgrounds, for the close glyph they are those
    // of the drawn glyph itself. In each row the normal colour must vanish completely under hover,
    // and the hover colour after leaving.
    const Case cases[] = {
        {l.copy_button, Hot::copy_button, COLOUR_PRIMARY_BG, COLOUR_PRIMARY_HOVER},
        {l.close_button, Hot::close_button, COLOUR_CLOSE_BG, COLOUR_CLOSE_HOVER},
        {l.close_glyph, Hot::close_glyph, COLOUR_MUTED, COLOUR_ACCENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.normal);
        const POINT p = centre(c.part);
        // The position comes from the message, so the real mouse pointer need not be over the
        // window.
        SendMessageW(hwnd, WM_MOUSEMOVE, 0, at(p.x, p.y));
        EXPECT_EQ(window->hot(), c.hot);
        {
            // The hovered picture lives in its own block; the state after leaving needs a second
            // rendering, since this one does not follow later changes.
            Rendering r(*window);
            EXPECT_GT(r.count(c.part, c.hover), 0);
            EXPECT_EQ(r.count(c.part, c.normal), 0);
        }
        SendMessageW(hwnd, WM_MOUSELEAVE, 0, 0);
        EXPECT_EQ(window->hot(), Hot::none);
        Rendering r(*window);
        EXPECT_EQ(r.count(c.part, c.hover), 0);
        EXPECT_GT(r.count(c.part, c.normal), 0);
    }
}

TEST_F(PairingWindowTest, DraggingTheTitleBarMovesTheWindowAndOnlyWhileHeld) {
    open();
    RECT before{};
    GetWindowRect(hwnd, &before);
    const POINT grab{window->layout().title_bar.left + 40, window->layout().title_bar.top + 10};
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at(grab.x, grab.y));
    // Mouse positions are relative to the window's client area. Moving from the grab point by (50,
    // 20) must shift the window by just that much, after which the pointer is over the grab point
    // again; this is why the release below is sent at grab and not at grab + (50, 20).
    SendMessageW(hwnd, WM_MOUSEMOVE, MK_LBUTTON, at(grab.x + 50, grab.y + 20));
    RECT moved{};
    GetWindowRect(hwnd, &moved);
    EXPECT_EQ(moved.left - before.left, 50);
    EXPECT_EQ(moved.top - before.top, 20);
    SendMessageW(hwnd, WM_LBUTTONUP, 0, at(grab.x, grab.y));
    // With the button up this move must do nothing; a drag that had not ended would shift the
    // window by another 80 pixels each way.
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, at(grab.x + 80, grab.y + 80));
    RECT after{};
    GetWindowRect(hwnd, &after);
    EXPECT_EQ(after.left, moved.left);
    EXPECT_EQ(after.top, moved.top);
    // A press on the body is not a drag.
    const POINT body = centre(window->layout().subtitle);
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at(body.x, body.y));
    SendMessageW(hwnd, WM_MOUSEMOVE, MK_LBUTTON, at(body.x + 30, body.y + 30));
    SendMessageW(hwnd, WM_LBUTTONUP, 0, at(body.x + 30, body.y + 30));
    GetWindowRect(hwnd, &after);
    EXPECT_EQ(after.left, moved.left);
}

TEST_F(PairingWindowTest, CopyPutsTheTrimmedCodeOnTheClipboardAndConfirms) {
    open("  482913 ");
    // A known text goes in first, so that an untouched clipboard can be told from one that
    // received the code.
    platform::set_native_clipboard_text("before");
    // Released away from the button: no copy, as with any push button.
    const POINT copy = centre(window->layout().copy_button);
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at(copy.x, copy.y));
    SendMessageW(hwnd, WM_LBUTTONUP, 0, at(copy.x, window->layout().footnote.bottom));
    EXPECT_EQ(clipboard_text(), "before");
    EXPECT_TRUE(window->feedback().empty());
    click(copy);
    EXPECT_EQ(clipboard_text(), "482913");
    EXPECT_EQ(window->feedback(), WINDOW_COPIED);
    EXPECT_TRUE(window->feedback_ok());
    // Rendered after the click, since the confirmation is drawn only from the feedback state that
    // the click sets.
    Rendering r(*window);
    EXPECT_GT(r.count(window->layout().feedback, COLOUR_CODE_GREEN), 0);
}

TEST_F(PairingWindowTest, ACopyTheClipboardRefusesShowsTheFailureInRed) {
    open();
    // Another thread holds the clipboard open, so this one cannot open it.
    std::atomic<bool> held{false};
    std::atomic<bool> tried{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        // The holder opens the clipboard for a window of its own, which makes an attempt for
        // another window fail. This message-only window is created and destroyed in the same
        // thread, as DestroyWindow works only on the thread that made the window.
        HWND owner =
            CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        held = OpenClipboard(owner) != FALSE;
        tried = true;
        while (!release) {
            Sleep(5);
        }
        if (held) {
            CloseClipboard();
        }
        DestroyWindow(owner);
    });
    while (!tried) {
        Sleep(5);
    }
    click(centre(window->layout().copy_button));
    // The holder is released and joined before the ASSERT, because a failing ASSERT leaves the
    // function at once and destroying a thread that is still joinable terminates the program.
    release = true;
    holder.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(window->feedback(), WINDOW_COPY_FAILED);
    EXPECT_FALSE(window->feedback_ok());
    Rendering r(*window);
    EXPECT_GT(r.count(window->layout().feedback, COPY_FAILED_COLOUR), 0);
    // The failure text must replace the success colour completely, not merely add red to it.
    EXPECT_EQ(r.count(window->layout().feedback, COLOUR_CODE_GREEN), 0);
}

TEST_F(PairingWindowTest, ClosingDestroysTheWindowButNeverEndsTheLoop) {
    for (const char* by : {"glyph", "Chiudi", "Esc"}) {
        open();
        const auto& l = window->layout();
        if (std::string(by) == "glyph") {
            SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON,
                         at(centre(l.close_glyph).x, centre(l.close_glyph).y));
        } else if (std::string(by) == "Chiudi") {
            click(centre(l.close_button));
        } else {
            SendMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
        }
        EXPECT_FALSE(IsWindow(hwnd)) << by;
        EXPECT_FALSE(quit_posted());
        window = nullptr;
    }
}

TEST_F(PairingWindowTest, OtherKeysLeaveTheWindowOpen) {
    open();
    for (const WPARAM key : {WPARAM{VK_RETURN}, WPARAM{VK_SPACE}, WPARAM{'A'}}) {
        SendMessageW(hwnd, WM_KEYDOWN, key, 0);
        EXPECT_TRUE(IsWindow(hwnd)) << key;
    }
}

bool inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// Each text's own extent, measured with its font as DrawText would lay it out in its box.
RECT measured(const PlacedText& t) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, t.font);
    const std::wstring w = platform::win32::widen(t.text);
    RECT r{0, 0, t.box.right - t.box.left, 0};
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r, (t.format & ~UINT{DT_VCENTER}) | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return r;
}

TEST_F(PairingWindowTest, ScalesItsGeometryAndFontsWithTheDpiAndKeepsEveryTextInside) {
    open();
    int previous_title_height = 0;
    for (const UINT dpi : {96U, 120U, 144U, 192U}) {
        window->set_dpi(dpi, nullptr);
        RECT r{};
        GetWindowRect(hwnd, &r);
        EXPECT_EQ(r.right - r.left, MulDiv(WINDOW_WIDTH, static_cast<int>(dpi), 96)) << dpi;
        EXPECT_EQ(r.bottom - r.top, MulDiv(WINDOW_HEIGHT, static_cast<int>(dpi), 96)) << dpi;
        const auto& l = window->layout();
        EXPECT_EQ(l.copy_button.bottom - l.copy_button.top, MulDiv(44, static_cast<int>(dpi), 96)) << dpi;
        EXPECT_TRUE(inside(l.panel, {0, 0, window->size().cx, window->size().cy})) << dpi;
        for (const auto& t : window->texts()) {
            const RECT ink = measured(t);
            EXPECT_TRUE(inside(t.box, l.panel)) << dpi << " " << t.text;
            EXPECT_LE(ink.right - ink.left, t.box.right - t.box.left) << dpi << " " << t.text;
            EXPECT_LE(ink.bottom - ink.top, t.box.bottom - t.box.top) << dpi << " " << t.text;
        }
        // The fonts grow with the DPI, not only the boxes.
        const int title_height = l.title.bottom - l.title.top;
        EXPECT_GT(title_height, previous_title_height) << dpi;
        previous_title_height = title_height;
        Rendering drawn(*window);
        EXPECT_GT(drawn.count(l.code_inner, COLOUR_CODE_GREEN), 150) << dpi;
        EXPECT_EQ(drawn.at({window->size().cx - 4, window->size().cy - 4}), colour(COLOUR_SHELL)) << dpi;
    }
}

TEST_F(PairingWindowTest, FollowsAMoveToAMonitorOfAnotherDpi) {
    open();
    const RECT suggested{100, 50, 100 + 720, 50 + 802};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(window->dpi(), 144U);
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 50);
    EXPECT_EQ(r.right - r.left, 720);
    EXPECT_EQ(r.bottom - r.top, MulDiv(WINDOW_HEIGHT, 144, 96));
}

// The program's own icon, read from zerva-runner.exe as a resource file, for as long as a test runs.
class EmbeddedIcon {
  public:
    EmbeddedIcon()
        : _module(LoadLibraryExW(platform::win32::widen(ZERVA_RUNNER_EXE).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
        if (_module != nullptr) {
            set_resource_module(_module);
        }
    }
    ~EmbeddedIcon() {
        set_resource_module(GetModuleHandleW(nullptr));
        if (_module != nullptr) {
            FreeLibrary(_module);
        }
    }
    EmbeddedIcon(const EmbeddedIcon&) = delete;
    EmbeddedIcon& operator=(const EmbeddedIcon&) = delete;
    bool loaded() const { return _module != nullptr; }

  private:
    HMODULE _module;
};

TEST_F(PairingWindowTest, WithoutTheIconFileTheLogoComesFromTheProgramItself) {
    EmbeddedIcon embedded;
    ASSERT_TRUE(embedded.loaded()) << ZERVA_RUNNER_EXE;
    window = PairingWindow::open("482913", std::string("C:\\nowhere\\assets\\ZervaRunner.ico"), "startup");
    ASSERT_NE(window, nullptr);
    hwnd = window->hwnd();
    EXPECT_TRUE(window->layout().has_logo);
    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
    // The logo is drawn, in the icon's green, where the layout keeps its place.
    Rendering drawn(*window);
    EXPECT_GT(drawn.count(window->layout().logo, "#00c800"), 20);
}

// The loop of the front end outlives the pairing window: closing it (before its focus and
// un-pin timers have fired) leaves the loop running until the tray ends it.
std::atomic<int> g_loop_step{0};
bool g_window_gone_while_looping = false;

TEST(FrontEndLoop, ClosingThePairingWindowLeavesTheLoopRunning) {
    Win32FrontEnd front_end;
    front_end.show_pairing_window(" 482913 ", std::nullopt, "startup");
    HWND window = FindWindowW(L"ZervaPairingWindow", nullptr);
    ASSERT_NE(window, nullptr);
    // A timer callback is a plain function pointer, so its lambda cannot capture; the handle
    // reaches it through a static variable.
    static HWND s_window;
    s_window = window;
    g_loop_step = 0;
    g_window_gone_while_looping = false;
    // A timer without a window gets its id from the system, and the callback uses that id to stop
    // the timer after one firing. Both callbacks run inside the front end's loop on this thread.
    const UINT_PTR close = SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        SendMessageW(s_window, WM_CLOSE, 0, 0);
        g_loop_step = 1;
    });
    // 700 ms lies well past the 50 ms close and the 400 ms un-pinning, so timers left over from
    // the closed window would have had their turn. The steps run 0, 1 at the close, 2 here; if the
    // loop had ended with the window, the step would still be 1.
    const UINT_PTR end = SetTimer(nullptr, 0, 700, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        g_window_gone_while_looping = g_loop_step == 1 && !IsWindow(s_window);
        g_loop_step = 2;
        PostQuitMessage(0);  // what the tray's Exit does
    });
    ASSERT_NE(close, 0U);
    ASSERT_NE(end, 0U);
    EXPECT_EQ(front_end.run_until_tray_exit(), shell::LoopEnd::tray_exit);
    EXPECT_EQ(g_loop_step, 2);
    EXPECT_TRUE(g_window_gone_while_looping);
}

// Takes over the font and deletes it, after selecting the old one back. GetTextFaceW names the
// face GDI really chose, which can differ from the one asked for.
std::string face_of(HFONT font) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    wchar_t name[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, name);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    DeleteObject(font);
    return platform::win32::narrow(name);
}

// The first installed family of the list wins. The installed one is looked up first: Windows
// has Consolas, wine without its own fonts only the host's (DejaVu, Liberation). A monospaced
// face, as GDI never maps an unknown name to one.
TEST(Fonts, TheFirstInstalledFamilyOfTheListIsUsed) {
    EXPECT_FALSE(font_family_installed("No Such Face 4711"));
    EXPECT_FALSE(font_family_installed(""));
    std::string installed;
    for (const char* face : {"Consolas", "Courier New", "DejaVu Sans Mono", "Liberation Mono"}) {
        if (font_family_installed(face)) {
            installed = face;
            break;
        }
    }
    ASSERT_FALSE(installed.empty()) << "no known face installed";
    // The missing name must be skipped and the search must stop at the installed one, before
    // Tahoma. The second list checks that a missing name after the match has no influence.
    const char* const stand_in[] = {"No Such Face 4711", installed.c_str(), "Tahoma"};
    EXPECT_EQ(face_of(make_font(stand_in, 12, false)), installed);
    const char* const first[] = {installed.c_str(), "No Such Face 4711"};
    EXPECT_EQ(face_of(make_font(first, 12, true)), installed);
}

TEST(GeneratedIcon, IsTheGreenDiscWithTheWhiteBarOnDark) {
    HICON icon = create_generated_icon();
    ASSERT_NE(icon, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info{};
    // A 64 by 64 bitmap with 32 bits per pixel, so the colours read back do not depend on the
    // screen's depth. The negative height stores the rows from top to bottom.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 64, -64, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, bitmap);
    DrawIconEx(dc, 0, 0, icon, 64, 64, 0, nullptr, DI_NORMAL);
    // The samples lie near the corner outside the disc, halfway between the left edge and the
    // centre, and at the centre, where the bar covers the disc.
    const COLORREF corner = GetPixel(dc, 1, 1);
    const COLORREF disc = GetPixel(dc, 16, 32);
    const COLORREF bar = GetPixel(dc, 32, 32);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    DestroyIcon(icon);
    EXPECT_EQ(corner, RGB(30, 30, 30));
    EXPECT_EQ(disc, RGB(0, 200, 0));
    EXPECT_EQ(bar, RGB(255, 255, 255));
}

// A service the test sets: running state, code and status.
struct FakeService {
    std::mutex mutex;
    bool running = true;
    int stops = 0;
    std::optional<std::string> code = "482913";
    Json status = Json{{"running", false}};

    // The functions hold a pointer to this object, so it must outlive the tray that uses them. In
    // TrayTest it does: the service is a member of the fixture, the tray a local of the test body.
    shell::TrayService ports() {
        shell::TrayService s;
        s.is_running = [this] {
            std::lock_guard lock(mutex);
            return running;
        };
        s.start = [this] {
            std::lock_guard lock(mutex);
            running = true;
            return true;
        };
        s.stop = [this] {
            std::lock_guard lock(mutex);
            ++stops;
            running = false;
            return true;
        };
        s.get_pairing_code = [this] {
            std::lock_guard lock(mutex);
            return code;
        };
        s.get_status = [this] {
            std::lock_guard lock(mutex);
            return status;
        };
        return s;
    }
};

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        options.clock = clock;
        options.icon_file = "C:\\nowhere\\missing.ico";
        // Message boxes and copies are only recorded, so no modal box stops the test and the real
        // clipboard stays untouched. Title and text are joined with a bar, which lets one
        // comparison check both.
        options.message_box = [this](const std::string& text, const std::string& title) {
            boxes.push_back(title + "|" + text);
        };
        options.clipboard = [this](const std::string& text) { copied.push_back(text); };
    }
    void TearDown() override { quit_posted(); }
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(false);
    TrayOptions options;
    FakeService service;
    std::vector<std::string> boxes;
    std::vector<std::string> copied;
};

TEST_F(TrayTest, WithoutTheIconFileTheIconComesFromTheProgramItself) {
    EmbeddedIcon embedded;
    ASSERT_TRUE(embedded.loaded()) << ZERVA_RUNNER_EXE;
    Tray tray(service.ports(), options);
    EXPECT_FALSE(tray.icon_generated());
}

TEST_F(TrayTest, MenuOffersStartOnlyWhileStoppedAndCopiesTheCode) {
    Tray tray(service.ports(), options);
    EXPECT_TRUE(tray.icon_generated());  // the missing file gives the drawn icon
    auto entries = tray.menu_entries();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].label, MENU_START);
    EXPECT_EQ(entries[1].label, MENU_COPY);
    EXPECT_EQ(entries[2].label, MENU_EXIT);
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_TRUE(entries[1].enabled && entries[2].enabled);
    service.running = false;
    entries = tray.menu_entries();
    EXPECT_TRUE(entries[0].enabled);
    // Each action runs on a worker; its box comes back through the tray window's messages.
    tray.choose(entries[0].id);
    ASSERT_TRUE(pump_until([&] { return boxes.size() == 1; }));
    EXPECT_TRUE(service.running);
    tray.choose(entries[1].id);
    ASSERT_TRUE(pump_until([&] { return boxes.size() == 2; }));
    EXPECT_EQ(copied, std::vector<std::string>{"482913"});
    {
        std::lock_guard lock(service.mutex);
        service.code = std::nullopt;
    }
    tray.choose(entries[1].id);
    ASSERT_TRUE(pump_until([&] { return boxes.size() == 3; }));
    EXPECT_EQ(copied.size(), 1U);
    ASSERT_EQ(boxes.size(), 3U);
    EXPECT_EQ(boxes[0], std::string(BOX_TITLE) + "|" + BOX_STARTED);
    EXPECT_EQ(boxes[1], std::string(BOX_TITLE) + "|" + BOX_COPIED_PREFIX + "482913");
    EXPECT_EQ(boxes[2], std::string(BOX_TITLE) + "|" + BOX_NO_CODE);
    EXPECT_FALSE(quit_posted());
}

TEST_F(TrayTest, ExitStopsTheServiceHidesTheIconAndEndsTheLoop) {
    Tray tray(service.ports(), options);
    tray.show();
    tray.choose(tray.menu_entries()[2].id);
    ASSERT_TRUE(pump_until([&] { return tray.stopped(); }));
    EXPECT_EQ(service.stops, 1);
    EXPECT_FALSE(tray.icon_shown());
    EXPECT_TRUE(tray.stopped());
    EXPECT_TRUE(quit_posted());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TrayTest, AnActionWaitingForTheBackendLeavesTheTrayThreadFree) {
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open_gate = false;
    shell::TrayService hanging = service.ports();
    hanging.get_pairing_code = [&] {
        std::unique_lock lock(gate_mutex);
        gate.wait_for(lock, std::chrono::seconds(3), [&] { return open_gate; });
        return std::optional<std::string>("135790");
    };
    Tray tray(hanging, options);
    const auto started = std::chrono::steady_clock::now();
    tray.choose(tray.menu_entries()[1].id);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    // A second action is served while the first still waits.
    {
        std::lock_guard lock(service.mutex);
        service.running = false;
    }
    tray.choose(tray.menu_entries()[0].id);
    EXPECT_TRUE(pump_until([&] { return boxes.size() == 1; }, 200));
    {
        std::lock_guard lock(gate_mutex);
        open_gate = true;
    }
    gate.notify_all();
    ASSERT_TRUE(pump_until([&] { return boxes.size() == 2; }));
    EXPECT_EQ(boxes[0], std::string(BOX_TITLE) + "|" + BOX_STARTED);
    EXPECT_EQ(boxes[1], std::string(BOX_TITLE) + "|" + BOX_COPIED_PREFIX + "135790");
}

TEST_F(TrayTest, IconIsAddedWhenTheNotificationAreaComesBackEvenAfterAFailedFirstAdd) {
    Tray tray(service.ports(), options);
    // Another icon under the tray's own window and id makes the tray's first add fail.
    NOTIFYICONDATAW taken{};
    taken.cbSize = sizeof(taken);
    taken.hWnd = tray.hwnd();
    taken.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &taken));
    tray.show();
    const bool first_add = tray.icon_shown();
    Shell_NotifyIconW(NIM_DELETE, &taken);
    tray.simulate_taskbar_created();
    EXPECT_TRUE(tray.icon_shown()) << "first add " << (first_add ? "succeeded" : "failed");
}

TEST_F(TrayTest, TooltipIsRefreshedOffTheGuiThreadEveryFiveSeconds) {
    Tray tray(service.ports(), options);
    // Until the first refresh the tooltip is the bare name, with neither ON nor OFF.
    EXPECT_EQ(tray.tooltip(), L"Zerva Runner");
    tray.show();
    ASSERT_TRUE(pump_until([&] { return tray.tooltip() == wide(TRAY_TOOLTIP_OFF); }));
    {
        // The refresher may be reading the status at this moment, so the change is made under the
        // service's lock.
        std::lock_guard lock(service.mutex);
        service.status = Json{{"running", true},
                              {"device_id", "dev-7"},
                              {"config",
                               {{"supabase_url", true},
                                {"supabase_anon_key", true},
                                {"bybit_api_key", true},
                                {"bybit_api_secret", true}}}};
    }
    // The refresher waits on the injected clock: nothing changes until 5.0 s have passed.
    ASSERT_TRUE(pump_until([&] { return clock->waiters() == 1; }));
    // The clock moves only once the refresher is waiting on it; an earlier advance could pass
    // before its wait began, and the five seconds would then count from a later start.
    clock->advance(4.9);
    // The condition is never true, so this runs the full 100 ms of real time and gives a refresh
    // that came too early the chance to show itself. The false result is expected and ignored.
    pump_until([] { return false; }, 100);
    EXPECT_EQ(tray.tooltip(), wide(TRAY_TOOLTIP_OFF));
    // 4.9 + 0.1 completes the 5.0 s, and only now may the new status reach the tooltip.
    clock->advance(0.1);
    ASSERT_TRUE(pump_until([&] { return tray.tooltip() == L"Zerva Runner - ON - device_id=dev-7"; }));
}

}  // namespace
}  // namespace zerva::ui_win32
