#include <windows.h>

#include "common/settings.h"
#include "platform/paths.h"
#include "platform/win32/utf_win32.h"

namespace zerva::platform {

namespace fs = std::filesystem;

namespace {
std::string setting_nonempty(const char* key) {
    const auto v = common::settings().get(key);
    return v ? *v : std::string();
}
}  // namespace

fs::path app_data_base() {
    if (auto v = setting_nonempty("APPDATA"); !v.empty()) {
        return path_from_utf8(v);
    }
    return home_dir() / L"AppData" / L"Roaming";
}

fs::path home_dir() {
    if (auto v = setting_nonempty("USERPROFILE"); !v.empty()) {
        return path_from_utf8(v);
    }
    const auto drive = setting_nonempty("HOMEDRIVE");
    const auto rest = setting_nonempty("HOMEPATH");
    if (!drive.empty() && !rest.empty()) {
        return path_from_utf8(drive + rest);
    }
    return fs::current_path();
}

std::string host_name() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) {
        return {};
    }
    std::wstring buf(size, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
        return {};
    }
    buf.resize(size);
    return win32::narrow(buf);
}

fs::path executable_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return fs::current_path();
        }
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    return fs::path(buf).parent_path();
}

}  // namespace zerva::platform
