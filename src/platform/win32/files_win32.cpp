#include <windows.h>

#include <algorithm>
#include <system_error>

#include "common/uuid.h"
#include "platform/files.h"

namespace zerva::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD err) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(err), std::system_category()));
}

class Handle {
  public:
    explicit Handle(HANDLE h) : _h(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return _h; }
    bool valid() const { return _h != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) {
            CloseHandle(_h);
            _h = INVALID_HANDLE_VALUE;
        }
    }

  private:
    HANDLE _h;
};

}  // namespace

void create_private_dir(const fs::path& dir) {
    // The folder lies in the user's own profile, whose ACL already limits it to that user.
    fs::create_directories(dir);
}

void write_file_atomic(const fs::path& path, const std::string& content) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(L".");
    const fs::path tmp = folder / (L"." + path.filename().wstring() + L".tmp-" +
                                   fs::path(common::uuid4().substr(0, 8)).wstring());
    {
        Handle h(CreateFileW(tmp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid()) {
            fail("open", tmp, GetLastError());
        }
        std::size_t done = 0;
        while (done < content.size()) {
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1U << 20));
            DWORD written = 0;
            if (!WriteFile(h.get(), content.data() + done, chunk, &written, nullptr)) {
                const DWORD err = GetLastError();
                h.reset();
                DeleteFileW(tmp.wstring().c_str());
                fail("write", path, err);
            }
            done += written;
        }
        if (!FlushFileBuffers(h.get())) {
            const DWORD err = GetLastError();
            h.reset();
            DeleteFileW(tmp.wstring().c_str());
            fail("flush", path, err);
        }
    }
    if (!MoveFileExW(tmp.wstring().c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        DeleteFileW(tmp.wstring().c_str());
        fail("rename", path, err);
    }
}

std::string read_file_or_throw(const fs::path& path) {
    Handle h(CreateFileW(path.wstring().c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        fail("open", path, GetLastError());
    }
    std::string out;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
            fail("read", path, GetLastError());
        }
        if (n == 0) {
            break;
        }
        out.append(buf, n);
    }
    return out;
}

std::optional<std::string> read_file(const fs::path& path) {
    try {
        return read_file_or_throw(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const char* line_ending() {
    return "\r\n";
}

}  // namespace zerva::platform
