// windows.h must come before shellapi.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/logging.h"
#include "common/process_exit.h"
#include "platform/native_ui.h"
#include "platform/thread_name.h"
#include "shell/desktop_texts.h"
#include "shell/generated_icon.h"
#include "shell/process_exit.h"
#include "shell/resource_path.h"
#include "ui_win32/gdi_text.h"
#include "ui_win32/win32_front_end.h"

namespace zerva::ui_win32 {

namespace {

constexpr const wchar_t* TRAY_CLASS = L"ZervaRunnerTray";
constexpr UINT TRAY_ICON_ID = 1;
constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_TOOLTIP = WM_APP + 2;
// lParam: a heap std::function<void(Tray&)> from a menu action's worker, run on the tray's thread.
constexpr UINT WM_TRAY_RUN = WM_APP + 3;
enum : UINT { ID_START = 1, ID_COPY = 2, ID_EXIT = 3 };

// The notification area keeps at most 127 characters of a tooltip.
std::wstring clip_tooltip(std::wstring text) {
    constexpr std::size_t MAX = sizeof(NOTIFYICONDATAW::szTip) / sizeof(wchar_t) - 1;
    if (text.size() > MAX) {
        text.resize(MAX);
    }
    return text;
}

}  // namespace

HICON create_generated_icon() {
    const auto rgba = shell::generated_icon_rgba();
    const int size = shell::GENERATED_ICON_SIZE;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = size;
    header.bV5Height = -size;  // top-down rows, as the RGBA bytes are
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00ff0000;
    header.bV5GreenMask = 0x0000ff00;
    header.bV5BlueMask = 0x000000ff;
    header.bV5AlphaMask = 0xff000000;
    void* bits = nullptr;
    HDC dc = GetDC(nullptr);
    HBITMAP colour_bitmap =
        CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (colour_bitmap == nullptr) {
        return nullptr;
    }
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 2];
        out[i + 1] = rgba[i + 1];
        out[i + 2] = rgba[i];
        out[i + 3] = rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour_bitmap};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(mask);
    DeleteObject(colour_bitmap);
    return icon;
}

// Shared by the tray and its worker thread: the thread may outlive the tray (it can be inside
// get_status when Exit comes), so the tray only cuts the delivery and sets the stop event.
struct Tray::Refresher {
    common::StopEvent stop;
    std::mutex mutex;
    HWND target = nullptr;  // under mutex; null once the tray is gone
};

Tray::Tray(shell::TrayService service, TrayOptions options) : _options(std::move(options)) {
    if (!_options.clock) {
        _options.clock = common::system_clock();
    }
    auto box = _options.message_box ? _options.message_box : [](const std::string& m, const std::string& t) {
        platform::show_native_message_box(t, m, platform::MessageBoxKind::information);
    };
    auto clipboard = _options.clipboard ? _options.clipboard : [](const std::string& t) {
        platform::set_native_clipboard_text(t);
    };
    // The menu's actions run on worker threads (they may wait for the backend or the poll
    // thread); what they do to the screen is posted back to the tray window's thread.
    _mailbox = std::make_shared<Mailbox>();
    auto on_gui = [mailbox = _mailbox](std::function<void(Tray&)> fn) {
        auto call = std::make_unique<std::function<void(Tray&)>>(std::move(fn));
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->target != nullptr &&
            PostMessageW(mailbox->target, WM_TRAY_RUN, 0, reinterpret_cast<LPARAM>(call.get()))) {
            (void)call.release();  // the tray window owns it now
        }
    };
    shell::TrayPorts ports;
    ports.message_box = [on_gui, box](const std::string& m, const std::string& t) {
        on_gui([box, m, t](Tray&) { box(m, t); });
    };
    ports.copy_to_clipboard = [on_gui, clipboard](const std::string& t) {
        on_gui([clipboard, t](Tray&) { clipboard(t); });
    };
    ports.hide_icon = [on_gui] {
        on_gui([](Tray& tray) {
            if (tray._icon_shown) {
                tray.notify(NIM_DELETE);
                tray._icon_shown = false;
            }
        });
    };
    ports.stop_loop = [on_gui] {
        on_gui([](Tray& tray) {
            tray._stopped = true;
            tray.stop_refresher();
            PostQuitMessage(0);
        });
    };
    _actions = std::make_shared<shell::TrayActions>(std::move(service), std::move(ports));
    create_window();
    load_icon();
    _tooltip = wide(shell::TRAY_TOOLTIP_PLAIN);
}

Tray::~Tray() {
    {
        std::lock_guard lock(_mailbox->mutex);
        _mailbox->target = nullptr;
    }
    stop_refresher();
    if (_icon_shown) {
        notify(NIM_DELETE);
    }
    if (_hwnd != nullptr) {
        SetWindowLongPtrW(_hwnd, GWLP_USERDATA, 0);
        DestroyWindow(_hwnd);
    }
    if (_icon != nullptr) {
        DestroyIcon(_icon);
    }
}

void Tray::create_window() {
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = TRAY_CLASS;
        return RegisterClassExW(&wc);
    }();
    // A hidden top-level window, never shown: the menu needs a window that can be foreground.
    _hwnd = atom == 0 ? nullptr
                      : CreateWindowExW(0, TRAY_CLASS, wide(shell::TRAY_NAME).c_str(), WS_OVERLAPPED, 0, 0, 0,
                                        0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (_hwnd == nullptr) {
        throw std::runtime_error("CreateWindowExW failed for the tray window");
    }
    _taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    std::lock_guard lock(_mailbox->mutex);
    _mailbox->target = _hwnd;
}

void Tray::load_icon() {
    const std::string file =
        _options.icon_file ? *_options.icon_file : shell::get_resource_path(shell::ICON_RESOURCE);
    _icon =
        static_cast<HICON>(LoadImageW(nullptr, wide(file).c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                      GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
    if (_icon == nullptr) {
        // The program moved without its assets\ folder: the icon it embeds.
        _icon = load_embedded_icon(GetSystemMetrics(SM_CXSMICON));
    }
    if (_icon == nullptr) {
        _icon = create_generated_icon();
        _icon_generated = true;
    }
}

bool Tray::notify(DWORD message) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = _hwnd;
    data.uID = TRAY_ICON_ID;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = WM_TRAY_CALLBACK;
    data.hIcon = _icon;
    const std::wstring tip = clip_tooltip(_tooltip);
    wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
    return Shell_NotifyIconW(message, &data) != FALSE;
}

void Tray::show() {
    _shown_requested = true;
    _icon_shown = notify(NIM_ADD);
    start_refresher();
}

void Tray::set_tooltip(const std::wstring& text) {
    _tooltip = text;
    if (_icon_shown) {
        notify(NIM_MODIFY);
    }
}

std::vector<MenuEntry> Tray::menu_entries() const {
    return {{ID_START, shell::MENU_START, _actions->start_enabled()},
            {ID_COPY, shell::MENU_COPY, true},
            {ID_EXIT, shell::MENU_EXIT, true}};
}

void Tray::choose(UINT id) {
    void (shell::TrayActions::*action)() = nullptr;
    switch (id) {
        case ID_START:
            action = &shell::TrayActions::on_start_runner;
            break;
        case ID_COPY:
            action = &shell::TrayActions::on_copy_code;
            break;
        case ID_EXIT:
            action = &shell::TrayActions::on_exit;
            break;
        default:
            return;
    }
    // The actions object outlives the tray if need be; its ports reach the tray only by post.
    std::thread([actions = _actions, action] {
        platform::set_current_thread_name("ZervaTrayAction");
        ((*actions).*action)();
    }).detach();
}

void Tray::open_menu() {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return;
    }
    // The enabled state is read at each opening, as the runner may have stopped meanwhile.
    for (const auto& entry : menu_entries()) {
        AppendMenuW(menu, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), entry.id,
                    wide(entry.label).c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(_hwnd);
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, _hwnd, nullptr));
    PostMessageW(_hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    choose(chosen);
}

void Tray::start_refresher() {
    if (_refresher) {
        return;
    }
    _refresher = std::make_shared<Refresher>();
    _refresher->target = _hwnd;
    std::thread([state = _refresher, actions = _actions, clock = _options.clock,
                 seconds = _options.refresh_seconds] {
        platform::set_current_thread_name("ZervaTooltip");
        while (!state->stop.is_set()) {
            auto text = std::make_unique<std::wstring>(wide(actions->tooltip()));
            {
                std::lock_guard lock(state->mutex);
                if (state->target != nullptr &&
                    PostMessageW(state->target, WM_TRAY_TOOLTIP, 0, reinterpret_cast<LPARAM>(text.get()))) {
                    (void)text.release();  // the tray window owns it now
                }
            }
            clock->wait(state->stop, seconds);
        }
    }).detach();
}

void Tray::stop_refresher() {
    if (!_refresher) {
        return;
    }
    {
        std::lock_guard lock(_refresher->mutex);
        _refresher->target = nullptr;
    }
    _refresher->stop.set();
    _refresher.reset();
}

LRESULT CALLBACK Tray::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* created = static_cast<Tray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        created->_hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    }
    auto* self = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_TRAY_TOOLTIP) {
        // Taken over even when the tray is gone, so the text is never leaked.
        std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(lp));
        if (self != nullptr && !self->_stopped) {
            self->set_tooltip(*text);
        }
        return 0;
    }
    if (msg == WM_TRAY_RUN) {
        std::unique_ptr<std::function<void(Tray&)>> call(reinterpret_cast<std::function<void(Tray&)>*>(lp));
        if (self != nullptr) {
            (*call)(*self);
        }
        return 0;
    }
    if (self == nullptr) {
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    return self->handle(msg, wp, lp);
}

LRESULT Tray::handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_TRAY_CALLBACK) {
        const UINT event = LOWORD(lp);
        if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) {
            open_menu();
        }
        return 0;
    }
    if (msg == _taskbar_created && _taskbar_created != 0 && !_stopped && _shown_requested) {
        // Explorer (re)started: the notification area forgot the icon, or was not there when
        // show() first tried to add it.
        if (_icon_shown) {
            notify(NIM_DELETE);
        }
        _icon_shown = notify(NIM_ADD);
        return 0;
    }
    if (msg == WM_ENDSESSION && wp != FALSE) {
        // Log-off or shut-down: the process ends once this returns, so the service stops here.
        common::app_logger()->info("[TRAY] sessione Windows in chiusura, arresto del runner");
        shell::stop_kept_services();
        common::flush_process_output();
        return 0;
    }
    return DefWindowProcW(_hwnd, msg, wp, lp);
}

}  // namespace zerva::ui_win32
