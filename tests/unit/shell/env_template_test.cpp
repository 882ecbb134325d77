#include "shell/env_template.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/deploy_config.h"
#include "support/capture_sink.h"
#include "support/env_template_text.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace zerva::shell {
namespace {

namespace fs = std::filesystem;

using zerva::testing::slurp;

const std::string BLOCK =
    std::string("\n# Backend URL (necessario per collegare ZERVA)\nRUNNER_BACKEND_URL=") +
    deploy::BACKEND_URL + "\n";

class EnvTemplateTest : public ::testing::Test {
  protected:
    // Neither the base nor the folder exists yet: the code under test creates both.
    void SetUp() override { _dir = _tmp.path() / "appdata" / "ZervaRunner"; }
    fs::path env() const { return _dir / ".env"; }
    zerva::testing::TempDir _tmp;
    fs::path _dir;
};

TEST_F(EnvTemplateTest, WritesTheFullTemplateWhenAbsent) {
    zerva::testing::ScopedCapture capture;
    ensure_env_template(_dir);
    const std::string expected = zerva::testing::env_template_head() + BLOCK;
    EXPECT_EQ(slurp(env()), expected);
    EXPECT_EQ(env_template_text(), expected);
    struct stat st {};
    ASSERT_EQ(::stat(env().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    ASSERT_EQ(::stat(_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0700U);
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].logger, "ZervaRunner");
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].message, "Creato template .env in: " + env().string());

    // A second start changes nothing.
    capture->reset();
    ensure_env_template(_dir);
    EXPECT_EQ(slurp(env()), expected);
    EXPECT_TRUE(capture->lines().empty());
}

TEST_F(EnvTemplateTest, AppendsTheBackendBlockOnlyWhenNoLineAssignsIt) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // empty: unchanged
    };
    const Case cases[] = {
        {"no backend line", "BYBIT_API_KEY=k\n", "BYBIT_API_KEY=k\n" + BLOCK},
        {"only in a comment", "A=1\n# RUNNER_BACKEND_URL=https://old\n",
         "A=1\n# RUNNER_BACKEND_URL=https://old\n" + BLOCK},
        {"no final line break", "A=1", "A=1\n" + BLOCK},
        {"empty file", "", "\n" + BLOCK},
        {"similar key only", "RUNNER_BACKEND_URL_X=1\nrunner_backend_url=2\n",
         "RUNNER_BACKEND_URL_X=1\nrunner_backend_url=2\n" + BLOCK},
        {"empty value counts as present", "A=1\nRUNNER_BACKEND_URL=\n", ""},
        {"indented with blanks around the key", "  RUNNER_BACKEND_URL =http://x\n", ""},
        {"crlf file", "A=1\r\nRUNNER_BACKEND_URL=http://x\r\n", ""},
        // The service reads this line as the backend address: no block may override it.
        {"export prefix", "export RUNNER_BACKEND_URL=http://mine\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        std::ofstream(env(), std::ios::binary) << c.before;
        zerva::testing::ScopedCapture capture;
        ensure_env_template(_dir);
        if (c.after.empty()) {
            EXPECT_EQ(slurp(env()), c.before);
            EXPECT_TRUE(capture->lines().empty());
        } else {
            EXPECT_EQ(slurp(env()), c.after);
            EXPECT_EQ(capture->matching("Aggiunto RUNNER_BACKEND_URL mancante in: "),
                      std::vector<std::string>{"Aggiunto RUNNER_BACKEND_URL mancante in: " + env().string()});
        }
    }
}

TEST_F(EnvTemplateTest, FileErrorsAreLoggedNotThrown) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* line;
    };
    const Case cases[] = {
        {"folder cannot be made",
         [&] {
             fs::create_directories(_dir.parent_path());
             std::ofstream(_dir) << "file in the way";
         },
         "Errore creazione template .env: "},
        {".env unreadable", [&] { fs::create_directories(env() / "x"); }, "Errore lettura .env: "},
        // Not UTF-8: left exactly as it is, no block appended.
        {".env not UTF-8",
         [&] {
             fs::create_directories(_dir);
             std::ofstream(env(), std::ios::binary) << "NOTE=Jos\xE9\n";
         },
         "Errore lettura .env: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(_dir.parent_path());
        c.prepare();
        zerva::testing::ScopedCapture capture;
        EXPECT_NO_THROW(ensure_env_template(_dir));
        const auto lines = capture->lines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].message.rfind(c.line, 0), 0U) << lines[0].message;
        if (fs::is_regular_file(env())) {
            EXPECT_EQ(slurp(env()), "NOTE=Jos\xE9\n");
        }
    }
}

}  // namespace
}  // namespace zerva::shell
