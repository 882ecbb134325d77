#include "common/env_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/deploy_config.h"
#include "common/settings.h"

namespace zerva::common {
namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotenv, AssignmentsCommentsAndQuoting) {
    const std::string text =
        "\xEF\xBB\xBF# comment\n"
        "BYBIT_API_KEY=abc123\n"
        "\n"
        "   \n"
        "  SPACED  =  value with spaces  \r\n"
        "EMPTY=\n"
        "no_equals_line\n"
        "=orphan value\n"
        "export EXPORTED=1\n"
        "URL=https://x.example/a?b=c#frag\n"
        "INLINE=value # trailing comment\n"
        "SQ='single # kept'\n"
        "DQ=\"double \\\"q\\\" line\\nnext\"\n"
        "   # indented comment\n"
        "LAST=no final newline";
    const Pairs expected = {
        {"BYBIT_API_KEY", "abc123"}, {"SPACED", "value with spaces"},         {"EMPTY", ""},
        {"EXPORTED", "1"},           {"URL", "https://x.example/a?b=c#frag"}, {"INLINE", "value"},
        {"SQ", "single # kept"},     {"DQ", "double \"q\" line\nnext"},       {"LAST", "no final newline"},
    };
    EXPECT_EQ(parse_dotenv(text), expected);
}

TEST(DotenvAssigns, FindsOnlyRealAssignmentsOfTheExactKey) {
    const std::pair<const char*, bool> cases[] = {
        {"RUNNER_BACKEND_URL=https://b\n", true},
        {"RUNNER_BACKEND_URL=\n", true},
        {"  RUNNER_BACKEND_URL  = x", true},
        {"A=1\r\nRUNNER_BACKEND_URL=x\r\n", true},
        {"# RUNNER_BACKEND_URL=https://b\n", false},
        {"runner_backend_url=x\n", false},
        {"RUNNER_BACKEND_URL\n", false},
        {"RUNNER_BACKEND_URL_OLD=x\n", false},
        {"X=RUNNER_BACKEND_URL=y\n", false},
        {"", false},
        // The reader drops an `export ` prefix, so the key is assigned all the same.
        {"export RUNNER_BACKEND_URL=http://mine\n", true},
        {"  export   RUNNER_BACKEND_URL = \n", true},
        {"exportRUNNER_BACKEND_URL=x\n", false},
    };
    for (const auto& [text, present] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(dotenv_assigns(text, "RUNNER_BACKEND_URL"), present) << text;
    }
}

TEST(LoadDotenv, FileWinsAndKeysAreNeverRemoved) {
    const fs::path file =
        fs::temp_directory_path() / ("zerva_env_text_" + std::to_string(::getpid()) + ".env");
    auto& s = settings();
    s.set("ZT_INHERITED", "from-process");
    s.set("ZT_OVERRIDDEN", "old");
    s.erase("ZT_NEW");
    s.erase("ZT_EMPTY");
    std::ofstream(file) << "ZT_OVERRIDDEN=new\nZT_NEW=1\nZT_EMPTY=\n";
    load_dotenv(file);
    EXPECT_EQ(s.get("ZT_OVERRIDDEN"), "new");
    EXPECT_EQ(s.get("ZT_NEW"), "1");
    EXPECT_EQ(s.get("ZT_EMPTY"), "");
    EXPECT_EQ(s.get("ZT_INHERITED"), "from-process");

    std::ofstream(file, std::ios::trunc) << "# ZT_NEW removed\n";
    load_dotenv(file);
    EXPECT_EQ(s.get("ZT_NEW"), "1");

    // A file that is not UTF-8 is refused whole: not one of its keys is taken.
    std::ofstream(file, std::ios::trunc) << "ZT_NEW=2\nZT_EMPTY=Jos\xE9\n";
    EXPECT_THROW(load_dotenv(file), fs::filesystem_error);
    EXPECT_EQ(s.get("ZT_NEW"), "1");
    EXPECT_EQ(s.get("ZT_EMPTY"), "");

    fs::remove(file);
    EXPECT_THROW(load_dotenv(file), fs::filesystem_error);
    EXPECT_THROW(load_dotenv(fs::temp_directory_path()), fs::filesystem_error);
    for (const char* k : {"ZT_INHERITED", "ZT_OVERRIDDEN", "ZT_NEW", "ZT_EMPTY"}) {
        s.erase(k);
    }
}

TEST(EnvTemplate, LinesCarryTheDeploymentValues) {
    const auto lines = env_template_lines();
    ASSERT_EQ(lines.size(), 14U);
    EXPECT_EQ(lines[0], "# Zerva Runner - File di configurazione");
    EXPECT_EQ(lines[6], "BYBIT_ENV=testnet");
    EXPECT_EQ(lines[9], std::string("SUPABASE_URL=") + deploy::SUPABASE_URL);
    EXPECT_EQ(lines[10], std::string("SUPABASE_ANON_KEY=") + deploy::SUPABASE_ANON_KEY);
    EXPECT_EQ(lines[13], std::string("RUNNER_BACKEND_URL=") + deploy::BACKEND_URL);
    const auto placeholder = env_placeholder_lines();
    EXPECT_EQ(placeholder, std::vector<std::string>(lines.begin(), lines.begin() + 11));
    EXPECT_EQ(env_backend_block_lines(), std::vector<std::string>(lines.begin() + 12, lines.end()));
    EXPECT_EQ(join_lines({"a", "", "b"}, "\r\n"), "a\r\n\r\nb\r\n");
}

}  // namespace
}  // namespace zerva::common
