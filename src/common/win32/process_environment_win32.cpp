// The environment read wide, so that no character is lost to the ANSI code page.

#include <windows.h>

#include <cwchar>

#include "common/process_environment.h"
#include "common/win32/environment_block_win32.h"

namespace zerva::common {

namespace {
// An unpaired surrogate becomes U+FFFD; nothing else in UTF-16 can fail to convert.
std::string utf8_from_utf16(const wchar_t* s, std::size_t len) {
    if (len == 0) {
        return {};
    }
    const int wlen = static_cast<int>(len);
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, wlen, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, wlen, out.data(), n, nullptr, nullptr);
    return out;
}
}  // namespace

std::vector<std::string> utf8_environment_entries(const wchar_t* block) {
    std::vector<std::string> out;
    if (block == nullptr) {
        return out;
    }
    for (const wchar_t* p = block; *p != L'\0';) {
        const std::size_t len = std::wcslen(p);
        out.push_back(utf8_from_utf16(p, len));
        p += len + 1;
    }
    return out;
}

std::vector<std::string> process_environment_entries() {
    wchar_t* block = GetEnvironmentStringsW();
    auto out = utf8_environment_entries(block);
    if (block != nullptr) {
        FreeEnvironmentStringsW(block);
    }
    return out;
}

}  // namespace zerva::common
