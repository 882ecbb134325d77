#include <pwd.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <vector>

#include "common/settings.h"
#include "platform/paths.h"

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
    if (auto v = setting_nonempty("XDG_CONFIG_HOME"); !v.empty()) {
        return path_from_utf8(v);
    }
    return home_dir() / ".config";
}

fs::path home_dir() {
    if (auto v = setting_nonempty("HOME"); !v.empty()) {
        return path_from_utf8(v);
    }
    // No HOME (a service started without one): the account database still knows.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return fs::current_path();
}

std::string host_name() {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) {
        return {};
    }
    return buf.data();
}

fs::path executable_dir() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fs::current_path();
    }
    return exe.parent_path();
}

}  // namespace zerva::platform
