// The Windows rules for where the runner's files live, and the files written there, checked
// on the Windows build itself (under wine here).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva::platform {
namespace {

namespace fs = std::filesystem;

// In C++20 a u8 literal no longer converts to std::string, so its bytes are copied one by one; the
// UTF-8 encoding stays unchanged.
std::string utf8(const char8_t* s) {
    const std::u8string u(s);
    return std::string(u.begin(), u.end());
}

TEST(WindowsPaths, AppDataElseTheProfileRoamingFolder) {
    struct Case {
        const char* what;
        std::optional<std::string> appdata;
        std::optional<std::string> userprofile;
        std::optional<std::string> homedrive;
        std::optional<std::string> homepath;
        const char8_t* expected;
    };
    // The order under test is APPDATA, then USERPROFILE, then HOMEDRIVE joined to HOMEPATH. An
    // empty APPDATA counts as absent. Both fallbacks gain \AppData\Roaming: "E:" and "\Users\王"
    // give E:\Users\王\AppData\Roaming.
    const Case cases[] = {
        {"APPDATA wins", utf8(u8"D:\\Roam\u00e9"), "C:\\Users\\x", std::nullopt, std::nullopt,
         u8"D:\\Roam\u00e9"},
        {"empty APPDATA", "", utf8(u8"C:\\Users\\Niccol\u00f2"), std::nullopt, std::nullopt,
         u8"C:\\Users\\Niccol\u00f2\\AppData\\Roaming"},
        {"no APPDATA, no USERPROFILE", std::nullopt, std::nullopt, "E:", utf8(u8"\\Users\\\u738b"),
         u8"E:\\Users\\\u738b\\AppData\\Roaming"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::SettingsGuard g;
        const auto put = [&g](const char* key, const std::optional<std::string>& v) {
            // No value erases the variable instead of setting it to empty, which keeps the "empty"
            // and "no APPDATA" cases apart.
            v ? g.set(key, *v) : g.erase(key);
        };
        put("APPDATA", c.appdata);
        put("USERPROFILE", c.userprofile);
        put("HOMEDRIVE", c.homedrive);
        put("HOMEPATH", c.homepath);
        // Building the path from char8_t makes it decode as UTF-8; plain char would go through the
        // ANSI code page on Windows.
        EXPECT_EQ(app_data_base().wstring(), fs::path(c.expected).wstring()) << c.what;
        EXPECT_EQ(path_text(config_dir()), utf8(c.expected) + "\\ZervaRunner") << c.what;
    }
}

TEST(WindowsPaths, ExecutableDirAndHostName) {
    const auto dir = executable_dir();
    EXPECT_TRUE(dir.is_absolute());
    // Finds this test program itself, so renaming its target means changing the name here.
    EXPECT_TRUE(fs::exists(dir / "test_platform.exe")) << path_text(dir);
    EXPECT_FALSE(host_name().empty());
}

// Written and read back through the wide API in a folder whose name no ANSI code page holds.
TEST(WindowsFiles, AtomicWriteInANonAsciiFolder) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / u8"Niccol\u00f2 \u6771\u4eac \U0001F600" / "ZervaRunner";
    // Two levels are missing at this point, the non-ASCII folder and ZervaRunner inside it.
    create_private_dir(dir);
    const fs::path file = dir / "device_id.txt";
    write_file_atomic(file, "pc-first");
    // The second write meets an existing file, so replacing is covered as well as creating.
    write_file_atomic(file, "pc-second");
    EXPECT_EQ(read_file(file).value_or("<unreadable>"), "pc-second");
    // Only the file itself is left: no temporary copy beside it.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        entries += 1;
        EXPECT_EQ(e.path().filename(), "device_id.txt");
    }
    EXPECT_EQ(entries, 1);
    // Writing does not create a missing parent folder; it throws. For an absent file, read_file
    // returns no value where read_file_or_throw throws.
    EXPECT_THROW(write_file_atomic(dir / "missing" / "x.txt", "x"), fs::filesystem_error);
    EXPECT_FALSE(read_file(dir / "absent.txt").has_value());
    EXPECT_THROW(read_file_or_throw(dir / "absent.txt"), fs::filesystem_error);
    EXPECT_STREQ(line_ending(), "\r\n");
}

}  // namespace
}  // namespace zerva::platform
