#include "platform/paths.h"

#include <gtest/gtest.h>

#include "common/settings.h"

namespace zerva::platform {
namespace {

// Sets keys for one test and puts the previous values back afterwards.
class SettingsScope {
  public:
    void set(const std::string& key, const std::optional<std::string>& value) {
        auto& s = common::settings();
        if (!_saved.count(key)) {
            _saved[key] = s.get(key);
        }
        if (value) {
            s.set(key, *value);
        } else {
            s.erase(key);
        }
    }
    ~SettingsScope() {
        for (const auto& [k, v] : _saved) {
            if (v) {
                common::settings().set(k, *v);
            } else {
                common::settings().erase(k);
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> _saved;
};

TEST(Paths, AppDataBaseFollowsTheSettings) {
    struct Case {
        std::optional<std::string> appdata;
        std::optional<std::string> xdg;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/roaming", "/xdg", "/data/roaming"},
        {"", "/xdg", "/xdg"},
        {std::nullopt, "/xdg", "/xdg"},
        {std::nullopt, "", "/home/tester/.config"},
        {std::nullopt, std::nullopt, "/home/tester/.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SettingsScope scope;
        scope.set("HOME", "/home/tester");
        scope.set("APPDATA", c.appdata);
        scope.set("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(app_data_base(), std::filesystem::path(c.expected));
        EXPECT_EQ(config_dir(), std::filesystem::path(c.expected) / "ZervaRunner");
    }
}

TEST(Paths, HomeDirFromSettingsElseTheAccount) {
    SettingsScope scope;
    scope.set("HOME", "/somewhere/else");
    EXPECT_EQ(home_dir(), std::filesystem::path("/somewhere/else"));
    scope.set("HOME", std::nullopt);
    const auto fallback = home_dir();
    EXPECT_TRUE(fallback.is_absolute()) << fallback;
}

TEST(Paths, ExecutableDirHoldsTheRunningProgram) {
    const auto dir = executable_dir();
    EXPECT_TRUE(dir.is_absolute());
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_TRUE(std::filesystem::exists(dir / exe.filename()));
    EXPECT_EQ(host_name().find('\0'), std::string::npos);
}

TEST(Paths, PathTextIsUtf8) {
    const std::filesystem::path profile =
        std::filesystem::path(u8"C:/Users/Nicol\u00f2 \u738b") / CONFIG_DIR_NAME / ".env";
    EXPECT_EQ(path_text(profile), "C:/Users/Nicol\xC3\xB2 \xE7\x8E\x8B/ZervaRunner/.env");
}

}  // namespace
}  // namespace zerva::platform
