#include "common/logging.h"

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "common/console_line.h"
#include "common/rotating_file_sink.h"
#include "common/secrets.h"
#include "support/capture_sink.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace zerva::common {
namespace {

namespace fs = std::filesystem;

using testing::slurp;
using testing::TempDir;

// A logger writing only the bare message through the sink, so line lengths are exact.
std::shared_ptr<spdlog::logger> bare_logger(const std::shared_ptr<RotatingFileSink>& sink) {
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    return std::make_shared<spdlog::logger>("rotation_test", sink);
}

TEST(RotatingFileSink, RotatesWhenSizePlusLineReachesTheLimit) {
    struct Case {
        std::size_t first;   // bytes of the first line, line break included
        std::size_t second;  // bytes of the second line
        bool rotates;
    };
    const Case cases[] = {
        {50, 49, false},  // 99 < 100
        {50, 50, true},   // exactly at the limit
        {50, 51, true},   // above
        {99, 1, true},   {10, 89, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
        TempDir dir;
        const auto file = dir.path() / "runner.log";
        auto sink = std::make_shared<RotatingFileSink>(file, 100, 5);
        auto logger = bare_logger(sink);
        logger->info(std::string(c.first - 1, 'a'));
        logger->info(std::string(c.second - 1, 'b'));
        logger->flush();
        const std::string first = std::string(c.first - 1, 'a') + "\n";
        const std::string second = std::string(c.second - 1, 'b') + "\n";
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
        if (c.rotates) {
            EXPECT_EQ(slurp(file), second);
            EXPECT_EQ(slurp(sink->backup_path(1)), first);
        } else {
            EXPECT_EQ(slurp(file), first + second);
            EXPECT_FALSE(fs::exists(sink->backup_path(1)));
        }
    }
}

TEST(RotatingFileSink, KeepsFiveCopiesAndDropsTheOldest) {
    TempDir dir;
    const auto file = dir.path() / "runner.log";
    auto sink = std::make_shared<RotatingFileSink>(file, 10, 5);
    auto logger = bare_logger(sink);
    // Each 9-byte line fills the file, so every following line rotates first.
    for (int i = 0; i < 8; ++i) {
        logger->info("line-{:03}", i);
    }
    logger->flush();
    EXPECT_EQ(slurp(file), "line-007\n");
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(slurp(sink->backup_path(static_cast<std::size_t>(n))), fmt::format("line-{:03}\n", 7 - n));
    }
    EXPECT_FALSE(fs::exists(sink->backup_path(6)));
    EXPECT_EQ(sink->backup_path(5), dir.path() / "runner.log.5");
}

TEST(RotatingFileSink, CountsTheExistingFileAndAppends) {
    TempDir dir;
    const auto file = dir.path() / "runner.log";
    std::ofstream(file, std::ios::binary) << std::string(95, 'x') + "\n";
    {
        auto sink = std::make_shared<RotatingFileSink>(file, 200, 5);
        auto logger = bare_logger(sink);
        logger->info("kept");
        logger->flush();
    }
    EXPECT_EQ(slurp(file), std::string(95, 'x') + "\nkept\n");
    auto sink = std::make_shared<RotatingFileSink>(file, 110, 5);
    auto logger = bare_logger(sink);
    logger->info("0123456789");  // 101 + 11 >= 110
    logger->flush();
    EXPECT_EQ(slurp(file), "0123456789\n");
    EXPECT_EQ(slurp(sink->backup_path(1)), std::string(95, 'x') + "\nkept\n");
}

TEST(RotatingFileSink, AnOversizedLineIntoAnEmptyFileDoesNotRotate) {
    TempDir dir;
    const auto file = dir.path() / "runner.log";
    auto sink = std::make_shared<RotatingFileSink>(file, 10, 5);
    auto logger = bare_logger(sink);
    logger->info("a line longer than ten bytes");
    logger->flush();
    EXPECT_EQ(slurp(file), "a line longer than ten bytes\n");
    EXPECT_FALSE(fs::exists(sink->backup_path(1)));
}

// A folder with runner.log and the given rotated copies, each holding its own name.
struct RotationFolder {
    TempDir dir;
    fs::path file = dir.path() / "runner.log";
    explicit RotationFolder(std::initializer_list<int> copies) {
        for (const int n : copies) {
            std::ofstream(copy(n), std::ios::binary) << "copy-" << n << "\n";
        }
    }
    // Appended to the path itself: a narrow string() of it is lossy on Windows outside the code page.
    fs::path copy(int n) const {
        fs::path p = file;
        p += "." + std::to_string(n);
        return p;
    }
    std::string read_copy(int n) const { return fs::exists(copy(n)) ? slurp(copy(n)) : "(none)"; }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(RotatingFileSink, ShiftsOnlyUpToTheFirstFreeSlotAndDropsTheOldestOnlyWhenFull) {
    struct Case {
        const char* name;
        std::initializer_list<int> copies;
        std::vector<std::string> after;  // copies 1 to 5 after one rotation
    };
    const Case cases[] = {
        {"full", {1, 2, 3, 4, 5}, {"old\n", "copy-1\n", "copy-2\n", "copy-3\n", "copy-4\n"}},
        {"gap at 3", {1, 2, 4, 5}, {"old\n", "copy-1\n", "copy-2\n", "copy-4\n", "copy-5\n"}},
        {"none yet", {}, {"old\n", "(none)", "(none)", "(none)", "(none)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RotationFolder folder(c.copies);
        auto sink = std::make_shared<RotatingFileSink>(folder.file, 8, 5);
        auto logger = bare_logger(sink);
        logger->info("old");
        logger->info("new");  // 4 + 4 >= 8
        logger->flush();
        EXPECT_EQ(slurp(folder.file), "new\n");
        for (int n = 1; n <= 5; ++n) {
            EXPECT_EQ(folder.read_copy(n), c.after[static_cast<std::size_t>(n - 1)]) << n;
        }
        EXPECT_FALSE(fs::exists(sink->moving_path()));
    }
}

TEST(RotatingFileSink, AMainFileThatCannotBeMovedKeepsEveryCopyAndIsRetriedOnceAMinute) {
    RotationFolder folder({1, 2, 3, 4, 5});
    auto clock = std::make_shared<testing::FakeClock>(false);
    bool main_locked = true;  // as on Windows while another program holds runner.log open
    int main_moves = 0;
    RotationSeams seams;
    seams.clock = clock;
    seams.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (from == folder.file) {
            ++main_moves;
            if (main_locked) {
                ec = std::make_error_code(std::errc::permission_denied);
                return;
            }
        }
        fs::rename(from, to, ec);
    };
    auto sink = std::make_shared<RotatingFileSink>(folder.file, 20, 5, seams);
    auto logger = bare_logger(sink);
    logger->info("first line 0123");
    for (int i = 0; i < 6; ++i) {
        logger->info("line {}", i);
    }
    clock->advance(59.0);
    logger->info("at 59 s");
    logger->flush();
    EXPECT_EQ(main_moves, 1);
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(folder.read_copy(n), "copy-" + std::to_string(n) + "\n");
    }
    const std::string kept = slurp(folder.file);
    EXPECT_EQ(count_of(kept, "[LOG] Rotazione di runner.log non riuscita ("), 1U) << kept;
    EXPECT_NE(kept.find("line 5\nat 59 s\n"), std::string::npos) << kept;

    clock->advance(1.0);
    logger->info("at 60 s");  // a second attempt, still failing: no second warning
    logger->flush();
    EXPECT_EQ(main_moves, 2);
    EXPECT_EQ(count_of(slurp(folder.file), "[LOG] Rotazione"), 1U);

    main_locked = false;
    clock->advance(60.0);
    logger->info("rotated");
    logger->flush();
    EXPECT_EQ(main_moves, 3);
    EXPECT_EQ(slurp(folder.file), "rotated\n");
    EXPECT_EQ(folder.read_copy(1), kept + "at 60 s\n");
    for (int n = 2; n <= 5; ++n) {
        EXPECT_EQ(folder.read_copy(n), "copy-" + std::to_string(n - 1) + "\n");
    }
}

TEST(RotatingFileSink, ACopyThatCannotMakeRoomStopsTheRotationWithoutLoss) {
    // A folder in the way of the oldest copy: it cannot be dropped, so nothing may shift.
    RotationFolder folder({1, 2, 3, 4});
    fs::create_directories(folder.copy(5) / "inside");
    auto sink = std::make_shared<RotatingFileSink>(folder.file, 20, 5);
    auto logger = bare_logger(sink);
    logger->info("first line 0123");
    logger->info("second line");
    logger->info("third line");
    logger->flush();
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(folder.read_copy(n), "copy-" + std::to_string(n) + "\n");
    }
    EXPECT_TRUE(fs::is_directory(folder.copy(5) / "inside"));
    const std::string main = slurp(folder.file);
    EXPECT_EQ(main.rfind("first line 0123\n", 0), 0U) << main;
    EXPECT_EQ(count_of(main, "[LOG] Rotazione di runner.log non riuscita ("), 1U) << main;
    EXPECT_NE(main.find("second line\nthird line\n"), std::string::npos) << main;
    EXPECT_FALSE(fs::exists(sink->moving_path()));
}

TEST(RotatingFileSink, AMainFileLeftMidRotationBecomesTheNewestCopy) {
    RotationFolder folder({1, 2});
    fs::path moving = folder.file;
    moving += ".rotating";
    std::ofstream(moving, std::ios::binary) << "left over\n";
    std::ofstream(folder.file, std::ios::binary) << "after restart\n";
    auto sink = std::make_shared<RotatingFileSink>(folder.file, 1000, 5);
    EXPECT_FALSE(fs::exists(sink->moving_path()));
    EXPECT_EQ(folder.read_copy(1), "left over\n");
    EXPECT_EQ(folder.read_copy(2), "copy-1\n");
    EXPECT_EQ(folder.read_copy(3), "copy-2\n");
    EXPECT_EQ(slurp(folder.file), "after restart\n");
}

TEST(LineFormat, TimestampLevelNameLoggerAndMessage) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(make_line_formatter());
    spdlog::logger logger("ZervaRunner", sink);
    logger.set_level(spdlog::level::trace);

    const std::pair<spdlog::level::level_enum, const char*> levels[] = {
        {spdlog::level::debug, "DEBUG"},       {spdlog::level::info, "INFO"},
        {spdlog::level::warn, "WARNING"},      {spdlog::level::err, "ERROR"},
        {spdlog::level::critical, "CRITICAL"},
    };
    const std::regex form(
        R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) \[([A-Z]+)\] ZervaRunner: msg \{x\} 100%\r?\n)");
    for (const auto& [level, name] : levels) {
        out.str("");
        const auto before = std::time(nullptr);
        logger.log(level, "msg {x} 100%");
        const auto after = std::time(nullptr);
        std::smatch m;
        const std::string line = out.str();
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_EQ(m[7].str(), name);
        // Local time: the printed fields are the local calendar time of the call.
        std::tm tm{};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        tm.tm_isdst = -1;
        const auto printed = std::mktime(&tm);
        EXPECT_GE(printed, before);
        EXPECT_LE(printed, after);
    }
    EXPECT_EQ(level_name(spdlog::level::trace), "DEBUG");
}

TEST(LogException, AddsTheTraceOnFollowingLines) {
    zerva::testing::ScopedCapture capture;
    auto logger = get_logger("ZervaRunner");
    try {
        try {
            throw std::out_of_range("inner detail");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer failure"));
        }
    } catch (...) {
        log_exception(logger, "[BRIDGE] errore start_bridge");
    }
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    const std::string& msg = lines[0].message;
    EXPECT_EQ(msg.rfind("[BRIDGE] errore start_bridge\nTraceback (most recent call last):\n", 0), 0U) << msg;
    const auto inner = msg.find("std::out_of_range: inner detail");
    const auto outer = msg.find("outer failure");
    ASSERT_NE(inner, std::string::npos) << msg;
    ASSERT_NE(outer, std::string::npos) << msg;
    EXPECT_LT(inner, outer);
}

TEST(SharedSinks, OutputSinksAreReplacedButOtherSinksStay) {
    zerva::testing::ScopedCapture capture;
    std::ostringstream first;
    std::ostringstream second;
    set_output_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(first)});
    get_logger("runner_service")->info("one");
    set_output_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(second)});
    get_logger("bybit_bridge")->warn("two");
    set_output_sinks({});
    get_logger("ZervaRunner")->info("three");

    EXPECT_NE(first.str().find("[INFO] runner_service: one"), std::string::npos) << first.str();
    EXPECT_EQ(first.str().find("two"), std::string::npos);
    EXPECT_NE(second.str().find("[WARNING] bybit_bridge: two"), std::string::npos) << second.str();
    EXPECT_EQ(second.str().find("three"), std::string::npos);
    EXPECT_EQ(capture->lines().size(), 3U);
}

// A value from outside cannot split a line, forge the next one or drive a terminal: every
// control character but the tab reaches the sinks escaped, in the file line form as well.
TEST(SharedSinks, ControlCharactersInMessagesAreEscaped) {
    zerva::testing::ScopedCapture capture;
    std::ostringstream out;
    set_output_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    const std::string forged = std::string("c1\r\n2027-01-03 08:00:00 [INFO] runner_service: forged") +
                               std::string(1, '\0') + "\x1b[31mred\x7f\tend";
    get_logger("runner_service")->info("[CMD_POLL] command found id={}", forged);
    set_output_sinks({});

    const std::string expected =
        "[CMD_POLL] command found id=c1\\r\\n2027-01-03 08:00:00 [INFO] runner_service: "
        "forged\\x00\\x1b[31mred\\x7f\tend";
    ASSERT_EQ(capture->lines().size(), 1U);
    EXPECT_EQ(capture->lines()[0].message, expected);
    const std::string text = out.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The sink's own line end closes the line: "\r\n" on Windows.
    EXPECT_NE(text.find("runner_service: " + expected + spdlog::details::os::default_eol), std::string::npos)
        << text;
}

// A trace keeps its own line breaks; what its message and its errors say is escaped inside them.
TEST(LogException, TheTraceKeepsItsLinesButEscapesWhatItQuotes) {
    zerva::testing::ScopedCapture capture;
    try {
        throw std::runtime_error("bad\r\nforged line");
    } catch (...) {
        log_exception(get_logger("ZervaRunner"), "[BRIDGE] action=x\ny");
    }
    ASSERT_EQ(capture->lines().size(), 1U);
    EXPECT_EQ(capture->lines()[0].message,
              "[BRIDGE] action=x\\ny\nTraceback (most recent call last):\nstd::runtime_error: "
              "bad\\r\\nforged line");
}

// Remembered secrets are cut out of every line, also when written with JSON escapes.
TEST(SharedSinks, RememberedSecretsAreCutOutOfEveryLine) {
    zerva::testing::ScopedCapture capture;
    remember_secret("log-secret-0123456789");
    get_logger("bybit_bridge")
        ->error("answer {}", R"({"k":"log-secret-0123456789","e":"\u006cog-secret-0123456789"})");
    try {
        throw std::runtime_error("echo log-secret-0123456789");
    } catch (...) {
        log_exception(get_logger("runner_service"), "[EVENT] failed");
    }
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].message, R"(answer {"k":"***","e":"***"})");
    EXPECT_EQ(lines[1].message,
              "[EVENT] failed\nTraceback (most recent call last):\nstd::runtime_error: echo ***");
}

// A console line reaches standard output whole, ended by one newline, even without one of its own.
TEST(ConsoleLine, WritesTheLineAndANewline) {
    std::ostringstream out;
    std::streambuf* const old = std::cout.rdbuf(out.rdbuf());
    console_line("[RUNNER ERROR] runner_token NON trovato \u2192 eventi NON inviati");
    console_line("");
    std::cout.rdbuf(old);
    EXPECT_EQ(out.str(), "[RUNNER ERROR] runner_token NON trovato \u2192 eventi NON inviati\n\n");
}

}  // namespace
}  // namespace zerva::common
