// Text the programs write to a Windows console or to a redirected stream, checked on the
// Windows build itself (under wine here): a console shows UTF-8 as written whatever its code
// page; a file gets the UTF-8 bytes.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/win32/utf_win32.h"
#include "support/temp_dir.h"

namespace zerva::platform {
namespace {

std::string utf8(const char8_t* s) {
    const std::u8string u(s);
    return std::string(u.begin(), u.end());
}

const std::string TEXT = utf8(u8"C:\\users\\Jörg: già, più → 東京");

// A console of the test's own (ctest pipes the program's output), closed at the end.
class OwnConsole {
  public:
    OwnConsole() {
        FreeConsole();
        _ok = AllocConsole() != FALSE;
        _screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~OwnConsole() {
        if (_screen != INVALID_HANDLE_VALUE) {
            CloseHandle(_screen);
        }
        FreeConsole();
    }
    OwnConsole(const OwnConsole&) = delete;
    OwnConsole& operator=(const OwnConsole&) = delete;
    bool ok() const { return _ok && _screen != INVALID_HANDLE_VALUE; }
    // The characters shown on the first row, from its start.
    std::wstring first_row(std::size_t count) const {
        std::wstring shown(count, L'\0');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(_screen, shown.data(), static_cast<DWORD>(count), COORD{0, 0}, &read);
        shown.resize(read);
        return shown;
    }
    void home() const { SetConsoleCursorPosition(_screen, COORD{0, 0}); }

  private:
    bool _ok = false;
    HANDLE _screen = INVALID_HANDLE_VALUE;
};

TEST(WindowsConsole, UtfEightShowsAsWrittenWhateverTheConsoleCodePage) {
    OwnConsole console;
    ASSERT_TRUE(console.ok());
    for (const UINT code_page : {850U, 437U, 1252U}) {
        SetConsoleOutputCP(code_page);
        console.home();
        std::FILE* out = _wfopen(L"CONOUT$", L"w");
        ASSERT_NE(out, nullptr);
        write_text(out, TEXT);
        std::fclose(out);
        const std::wstring expected = win32::widen(TEXT);
        EXPECT_EQ(console.first_row(expected.size()), expected) << "code page " << code_page;
        EXPECT_EQ(GetConsoleOutputCP(), code_page);  // the console's own setting is left alone
    }
}

TEST(WindowsConsole, RedirectedOutputGetsTheUtfEightBytes) {
    testing::TempDir dir;
    const auto path = dir.path() / "out.txt";
    std::FILE* out = _wfopen(path.wstring().c_str(), L"wb");
    ASSERT_NE(out, nullptr);
    write_text(out, TEXT);
    std::fclose(out);
    std::FILE* in = _wfopen(path.wstring().c_str(), L"rb");
    ASSERT_NE(in, nullptr);
    std::string bytes(256, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
    EXPECT_EQ(bytes, TEXT);
}

}  // namespace
}  // namespace zerva::platform
