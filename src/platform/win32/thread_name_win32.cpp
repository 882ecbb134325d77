#include <windows.h>

#include "platform/thread_name.h"
#include "platform/win32/utf_win32.h"

namespace zerva::platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on; looked up at run time so that older
// systems still start the program (the thread then simply stays unnamed).
SetThreadDescriptionFn set_thread_description() {
    static const SetThreadDescriptionFn fn = [] {
        const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        if (kernel32 == nullptr) {
            return SetThreadDescriptionFn{nullptr};
        }
        // Through a generic function pointer: FARPROC and the real signature differ by design.
        const auto generic = reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "SetThreadDescription"));
        return reinterpret_cast<SetThreadDescriptionFn>(generic);
    }();
    return fn;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    if (const auto fn = set_thread_description()) {
        const std::wstring wide = win32::widen(name);
        fn(GetCurrentThread(), wide.c_str());
    }
}

}  // namespace zerva::platform
