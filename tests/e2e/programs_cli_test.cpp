// The programs' command lines and start-up as a user meets them: options that answer without
// touching the profile, the configuration file's bridge port, a desktop program without display.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace zerva::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file and folder under `root`, relative, for a readable failure.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(entry.path(), root).string());
    }
    return out;
}

class ProgramsCli : public ::testing::Test {
  protected:
    // A profile of its own: every place a program could write user files points into `dir`.
    std::vector<std::string> profile_env() const {
        return {"PATH=/usr/bin:/bin", "APPDATA=" + (dir.path() / "appdata").string(),
                "HOME=" + (dir.path() / "home").string(), "XDG_CONFIG_HOME=" + (dir.path() / "xdg").string()};
    }
    // Empty when this build has no such program (the desktop one needs Qt).
    static fs::path program(const std::string& relative) {
        const auto exe = build_program(relative);
        return fs::exists(exe) ? exe : fs::path();
    }
    TempDir dir;
};

TEST_F(ProgramsCli, OptionsPrintAndExitWithoutTouchingAnyFile) {
    struct Case {
        const char* program;
        const char* option;
        const char* first_words;
    };
    const Case cases[] = {
        {"src/runner/zerva-runner-service", "--version", "zerva-runner-service "},
        {"src/runner/zerva-runner-service", "--help", "Usage: zerva-runner-service"},
        {"src/ui/zerva-runner", "--version", "zerva-runner "},
        {"src/ui/zerva-runner", "--help", "Usage: zerva-runner"},
    };
    for (const auto& c : cases) {
        if (program(c.program).empty()) {
            GTEST_SKIP() << c.program << " not built";
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.option);
        const auto exe = program(c.program);
        ChildOptions o;
        o.args = {c.option};
        o.env = profile_env();  // no DISPLAY either: an answer needs none
        o.cwd = dir.path();
        ChildProcess child(exe, o);
        const auto lines = child.lines([](const std::string&) { return true; }, 5000ms);
        const auto code = child.wait_for(5000ms);
        ASSERT_TRUE(code.has_value()) << "still running";
        EXPECT_EQ(*code, 0) << child.read_stderr();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind(c.first_words, 0), 0U) << lines[0];
        EXPECT_EQ(tree(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(ProgramsCli, StandaloneBridgeBindsThePortOfTheConfigurationFile) {
    const auto exe = program("src/bridge/zerva-command-bridge");
    if (exe.empty()) {
        GTEST_SKIP() << "src/bridge/zerva-command-bridge"
                     << " not built";
    }
    const int port = unused_port();
    fs::create_directories(dir.path() / "appdata" / "ZervaRunner");
    std::ofstream(dir.path() / "appdata" / "ZervaRunner" / ".env") << "BRIDGE_PORT=" << port << "\n";
    ChildOptions o;
    o.env = profile_env();
    o.env.emplace_back("BRIDGE_PORT=0");  // the file wins over the environment
    o.cwd = dir.path();
    ChildProcess child(exe, o);
    const auto lines =
        child.lines([](const std::string& l) { return l.rfind("[bridge] listening", 0) == 0; }, 10000ms);
    ASSERT_FALSE(lines.empty()) << child.read_stderr();
    EXPECT_EQ(lines.back(), "[bridge] listening on http://127.0.0.1:" + std::to_string(port));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(5000ms), std::optional<int>(0));
}

TEST_F(ProgramsCli, DesktopProgramWithoutDisplaySaysSoAndEndsWithOne) {
    const auto exe = program("src/ui/zerva-runner");
    if (exe.empty()) {
        GTEST_SKIP() << "src/ui/zerva-runner"
                     << " not built";
    }
    ChildOptions o;
    o.env = profile_env();
    o.cwd = dir.path();
    ChildProcess child(exe, o);
    const auto code = child.wait_for(10000ms);
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 1);  // not an abort
    const std::string err = child.read_stderr();
    EXPECT_NE(err.find("[EXE_ERROR] nessun display disponibile (DISPLAY=non impostato)"), std::string::npos)
        << err;
    std::ifstream log(dir.path() / "appdata" / "ZervaRunner" / "logs" / "runner.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("[ERROR] ZervaRunner: [EXE_ERROR] nessun display disponibile"),
              std::string::npos)
        << text.str();
}

}  // namespace
}  // namespace zerva::testing
