#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <exception>
#include <string>

#include "platform/single_instance.h"

namespace zerva::platform {

namespace {

// Kernel object names take no backslash after the namespace: the folder enters as a hash of
// its case-folded path (Windows paths compare without case).
std::wstring mutex_name(const std::filesystem::path& config_dir) {
    std::wstring text = std::filesystem::absolute(config_dir).lexically_normal().wstring();
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) {
        text.pop_back();
    }
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const wchar_t c : text) {
        const auto folded = static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(c)));
        hash = (hash ^ folded) * 1099511628211ULL;
    }
    wchar_t hex[17] = {};
    for (int i = 15; i >= 0; --i) {
        hex[i] = L"0123456789abcdef"[hash & 0xF];
        hash >>= 4;
    }
    return std::wstring(L"Local\\ZervaRunner-") + hex;
}

}  // namespace

struct SingleInstance::Impl {
    HANDLE mutex = nullptr;
};

SingleInstance::SingleInstance(const std::filesystem::path& config_dir) : _impl(std::make_unique<Impl>()) {
    try {
        _impl->mutex = CreateMutexW(nullptr, FALSE, mutex_name(config_dir).c_str());
    } catch (const std::exception& e) {
        _error = e.what();
        return;
    }
    if (_impl->mutex == nullptr) {
        _error = "CreateMutexW failed, error " + std::to_string(GetLastError());
        return;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(_impl->mutex);
        _impl->mutex = nullptr;
        _state = State::held_elsewhere;
        return;
    }
    _state = State::acquired;
}

SingleInstance::~SingleInstance() {
    if (_impl && _impl->mutex != nullptr) {
        CloseHandle(_impl->mutex);
    }
}

}  // namespace zerva::platform
