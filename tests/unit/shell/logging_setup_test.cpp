/*
 * Runs the logging set-up on a fresh temporary folder, then reads logs/runner.log and captured
 * standard error back to check line form, level split, rotation by size and behaviour when a
 * rotation or the opening of the file fails. The tests write through the logger that setup_logging
 * returns or through named loggers, and both end up in the same outputs. Those outputs are shared
 * by the whole process, so the fixture empties them after each test. A last test, outside the
 * fixture, checks how resource paths are resolved.
 */
#include "shell/logging_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "common/logging.h"
#include "shell/resource_path.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace zerva::shell {
namespace {

namespace fs = std::filesystem;

using zerva::testing::slurp;

class LoggingSetupTest : public ::testing::Test {
  protected:
    // Neither the base nor the folder exists yet: the code under test creates both.
    void SetUp() override { _dir = _tmp.path() / "appdata" / "ZervaRunner"; }
    // Runs before the members are destroyed, so the sinks are dropped while the temporary folder
    // still exists and the next test starts without outputs.
    void TearDown() override { common::set_output_sinks({}); }
    zerva::testing::TempDir _tmp;
    fs::path _dir;
};

TEST_F(LoggingSetupTest, AllNamedLoggersReachTheFileAndErrorsReachStandardError) {
    ::testing::internal::CaptureStderr();
    // Capturing began before this call, so a line written to standard error by the set-up itself
    // would also break the match on err.
    auto logger = setup_logging({_dir});
    ASSERT_EQ(logger->name(), "ZervaRunner");
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    logger->debug("debug line");
    common::get_logger("runner_service")->info("[POLL] service line");
    common::get_logger("bybit_bridge")->warn("exchange line");
    logger->error("error line");
    common::get_logger("runner_service")->critical("critical line");
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string file = slurp(_dir / "logs" / "runner.log");
    const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
    // regex_match must cover the whole file, so an extra, missing or reordered line fails, not
    // just a malformed one.
    const std::regex file_form(ts + R"(\[DEBUG\] ZervaRunner: debug line\n)" + ts +
                               R"(\[INFO\] runner_service: \[POLL\] service line\n)" + ts +
                               R"(\[WARNING\] bybit_bridge: exchange line\n)" + ts +
                               R"(\[ERROR\] ZervaRunner: error line\n)" + ts +
                               R"(\[CRITICAL\] runner_service: critical line\n)");
    EXPECT_TRUE(std::regex_match(file, file_form)) << file;
    // Debug, info and warning lines must stay out of standard error, and here too the whole text
    // has to match.
    const std::regex err_form(ts + R"(\[ERROR\] ZervaRunner: error line\n)" + ts +
                              R"(\[CRITICAL\] runner_service: critical line\n)");
    EXPECT_TRUE(std::regex_match(err, err_form)) << err;
}

TEST_F(LoggingSetupTest, ASecondSetUpReplacesTheOutputsAndAppends) {
    // Two short lines stay far below the limit of 1000 bytes, so no rotation can move "first" out
    // of runner.log before it is read.
    setup_logging({_dir, 1000, 5, false})->info("first");
    setup_logging({_dir, 1000, 5, false})->info("second");
    const std::string file = slurp(_dir / "logs" / "runner.log");
    EXPECT_NE(file.find("first\n"), std::string::npos);
    // One file output after two set-ups: each line once.
    EXPECT_EQ(file.find("second"), file.rfind("second")) << file;
}

TEST_F(LoggingSetupTest, InjectedThresholdRotates) {
    auto logger = setup_logging({_dir, 200, 2, false});
    // Each line takes about 78 bytes: two make 156 and a third would pass 200. Twelve lines
    // therefore fill six files, of which the current one and two copies remain.
    for (int i = 0; i < 12; ++i) {
        logger->info("line number {:02} with some padding text", i);
    }
    const auto logs = _dir / "logs";
    EXPECT_TRUE(fs::exists(logs / "runner.log.1"));
    EXPECT_TRUE(fs::exists(logs / "runner.log.2"));
    EXPECT_FALSE(fs::exists(logs / "runner.log.3"));
    for (const char* name : {"runner.log", "runner.log.1", "runner.log.2"}) {
        EXPECT_LT(fs::file_size(logs / name), 200U) << name;
    }
    EXPECT_NE(slurp(logs / "runner.log").find("line number 11"), std::string::npos);
}

TEST_F(LoggingSetupTest, AFailedRotationIsReportedInTheLogLineForm) {
    // The inner folder matters: an empty directory could simply be removed, a non-empty one
    // cannot.
    fs::create_directories(_dir / "logs" / "runner.log.2" / "inside");  // the oldest copy cannot go
    std::ofstream(_dir / "logs" / "runner.log.1") << "copy-1\n";
    auto logger = setup_logging({_dir, 200, 2, false});
    for (int i = 0; i < 12; ++i) {
        logger->info("line number {:02} with some padding text", i);
    }
    // The older copy is untouched, so the failed rotation did not overwrite it with the current
    // file.
    EXPECT_EQ(slurp(_dir / "logs" / "runner.log.1"), "copy-1\n");
    const std::string file = slurp(_dir / "logs" / "runner.log");
    // The reason in brackets comes from the system and varies, so the pattern accepts any text
    // there that stays on one line.
    const std::regex warning(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] ZervaRunner: \[LOG\] Rotazione di )"
        R"(runner\.log non riuscita \([^\n]*\): si continua a scrivere nel file attuale, )"
        R"(nuovo tentativo tra 60 s\n)");
    // The limit is passed again and again in the loop, but the next attempt is due only after 60
    // s, so a single warning is expected.
    EXPECT_EQ(std::distance(std::sregex_iterator(file.begin(), file.end(), warning), std::sregex_iterator()),
              1)
        << file;
    // Lines keep going to the current file, even past its limit, while rotation is blocked.
    EXPECT_NE(file.find("line number 11"), std::string::npos);
}

TEST_F(LoggingSetupTest, UnopenableLogFileLeavesStandardErrorWorking) {
    fs::create_directories(_dir / "logs" / "runner.log");  // a folder where the file should be
    ::testing::internal::CaptureStderr();
    auto logger = setup_logging({_dir});
    logger->error("still reported");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] ZervaRunner: Impossibile aprire il file di log"), std::string::npos) << err;
    EXPECT_NE(err.find("[ERROR] ZervaRunner: still reported"), std::string::npos) << err;
}

TEST(ResourcePath, ResolvesAgainstTheSourceTreeInDevelopmentBuilds) {
    ASSERT_FALSE(is_packaged());
    const fs::path icon = get_resource_path("assets/ZervaRunner.ico");
    EXPECT_TRUE(icon.is_absolute());
    EXPECT_EQ(icon.filename(), "ZervaRunner.ico");
    // The icon lies in <root>/assets, so two parent steps lead to the root, which must hold
    // src/shell.
    EXPECT_TRUE(fs::exists(icon.parent_path().parent_path() / "src" / "shell")) << icon;
    // Paths compare by their text, so this holds only if the dot segments were resolved; x.png
    // itself is not checked for existence.
    EXPECT_EQ(fs::path(get_resource_path("./assets/../assets/x.png")), icon.parent_path() / "x.png");
}

}  // namespace
}  // namespace zerva::shell
