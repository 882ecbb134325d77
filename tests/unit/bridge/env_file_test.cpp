#include "bridge/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "bridge_fixture.h"
#include "common/env_text.h"

namespace zerva::bridge {
namespace {

using Lines = std::vector<std::string>;

TEST(SetVar, ReplacesOnlyTheFirstExactPrefixElseAppends) {
    struct Case {
        const char* name;
        Lines before;
        Lines after;
    };
    // A line matches only if it starts with exactly BYBIT_API_KEY=, so an indent, a # or a blank
    // before the equals sign makes it a different line. Only the first match changes; with none,
    // the new line goes to the end.
    const std::vector<Case> cases = {
        {"empty file", {}, {"BYBIT_API_KEY=new"}},
        {"replaced in place", {"# c", "BYBIT_API_KEY=old", "X=1"}, {"# c", "BYBIT_API_KEY=new", "X=1"}},
        {"placeholder", {"BYBIT_API_KEY="}, {"BYBIT_API_KEY=new"}},
        {"later duplicate kept",
         {"BYBIT_API_KEY=a", "BYBIT_API_KEY=b"},
         {"BYBIT_API_KEY=new", "BYBIT_API_KEY=b"}},
        {"indented line does not match",
         {"  BYBIT_API_KEY=old"},
         {"  BYBIT_API_KEY=old", "BYBIT_API_KEY=new"}},
        {"commented line does not match",
         {"#BYBIT_API_KEY=old"},
         {"#BYBIT_API_KEY=old", "BYBIT_API_KEY=new"}},
        {"blank before = does not match",
         {"BYBIT_API_KEY =old"},
         {"BYBIT_API_KEY =old", "BYBIT_API_KEY=new"}},
        {"longer name does not match", {"BYBIT_API_KEY_OLD=x"}, {"BYBIT_API_KEY_OLD=x", "BYBIT_API_KEY=new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines = c.before;
        set_var(lines, "BYBIT_API_KEY", "new");
        EXPECT_EQ(lines, c.after) << c.name;
    }
}

// Every break split_lines() knows would turn into a line of its own on the next save.
TEST(SetVar, ValueWithALineBreakIsRefusedAndNothingChanges) {
    // Besides CR and LF the values below hold vertical tab, form feed, the 0x1c separator and the
    // two Unicode breaks U+0085 and U+2028.
    const Lines before = {"# c", "BYBIT_API_KEY=old"};
    for (const std::string value : {"k\r\nDEMO_MODE=true", "k\nRUNNER_BACKEND_URL=http://x", "k\r", "\nk",
                                    "k\x0b", "k\x0c", "k\x1c", "k\xc2\x85", "k\xe2\x80\xa8"}) {
        Lines lines = before;
        EXPECT_THROW(set_var(lines, "BYBIT_API_KEY", value), std::invalid_argument)
            << ::testing::PrintToString(value);
        // The check must come before any change, so that a caller who catches the exception still
        // has the old lines.
        EXPECT_EQ(lines, before) << ::testing::PrintToString(value);
    }
    Lines lines = before;
    // The name is checked like the value, because it ends up on the same line.
    EXPECT_THROW(set_var(lines, "A\nB", "v"), std::invalid_argument);
    EXPECT_EQ(lines, before);
    // Other characters, a tab or a non-ASCII letter included, are text.
    set_var(lines, "BYBIT_API_KEY", "a\tb\xc3\xa9");
    EXPECT_EQ(lines, (Lines{"# c", "BYBIT_API_KEY=a\tb\xc3\xa9"}));
}

// What the configuration reader gets from the text: the last assignment of each key wins.
std::map<std::string, std::string> read_back(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : common::parse_dotenv(text)) {
        out[key] = value;
    }
    return out;
}

TEST(SetVar, QuotesAValueTheReaderWouldNotGiveBackAsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "BYBIT_API_SECRET=plain"},
        {"", "BYBIT_API_SECRET="},
        {"abc#123", "BYBIT_API_SECRET=abc#123"},
        {"a\\b", "BYBIT_API_SECRET=a\\b"},
        {"x=y", "BYBIT_API_SECRET=x=y"},
        {"val #x", "BYBIT_API_SECRET=\"val #x\""},
        {"val\t#x", "BYBIT_API_SECRET=\"val\t#x\""},
        {" lead", "BYBIT_API_SECRET=\" lead\""},
        {"trail\t", "BYBIT_API_SECRET=\"trail\t\""},
        {"\"q\"", "BYBIT_API_SECRET=\"\\\"q\\\"\""},
        {"'s'", "BYBIT_API_SECRET=\"'s'\""},
        // An unclosed quote is taken as written, comment marker included.
        {"\"a\\n #b", "BYBIT_API_SECRET=\"a\\n #b"},
        {"\"a\\n #b\"", "BYBIT_API_SECRET=\"\\\"a\\\\n #b\\\"\""},
    };
    for (const auto& [value, line] : cases) {
        SCOPED_TRACE(::testing::PrintToString(value));
        Lines lines = {"BYBIT_API_SECRET=old"};
        set_var(lines, "BYBIT_API_SECRET", value);
        EXPECT_EQ(lines, Lines{line});
        EXPECT_EQ(read_back(join_env_lines(lines))["BYBIT_API_SECRET"], value);
    }
}

// The round trip over many generated values: what the reader gets is what was set, and every
// other line of the file is still there, unchanged.
TEST(SetVar, EveryGeneratedValueReadsBackUnchanged) {
    std::vector<std::string> pieces = {"a",  "Z", "0", " ",   "\t", "#",       "\"",       "'",
                                       "\\", "=", "n", "\\n", " #", "export ", "\xc3\xa9", "\xe2\x9c\x94"};
    pieces.emplace_back(1, '\0');
    std::mt19937 random(20270103);
    std::uniform_int_distribution<std::size_t> length(0, 10);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    const auto generated = [&] {
        std::string value;
        for (std::size_t n = length(random); n > 0; --n) {
            value += pieces[pick(random)];
        }
        return value;
    };
    const Lines before = {"# Zerva", "BYBIT_API_KEY=old", "SUPABASE_URL=http://x #c", ""};
    int failures = 0;
    for (int i = 0; i < 20000 && failures < 3; ++i) {
        const std::string key = generated();
        const std::string secret = generated();
        Lines lines = before;
        set_var(lines, "BYBIT_API_KEY", key);
        set_var(lines, "BYBIT_API_SECRET", secret);
        const std::string text = join_env_lines(lines);
        auto values = read_back(text);
        const bool whole = values["BYBIT_API_KEY"] == key && values["BYBIT_API_SECRET"] == secret &&
                           values["SUPABASE_URL"] == "http://x" && split_lines(text) == lines &&
                           lines.size() == before.size() + 1 && lines[0] == before[0] &&
                           lines[2] == before[2] && lines[3] == before[3];
        if (!whole) {
            ++failures;
            ADD_FAILURE() << "key " << ::testing::PrintToString(key) << " secret "
                          << ::testing::PrintToString(secret) << " gave " << ::testing::PrintToString(text);
        }
    }
}

TEST(SplitLines, EveryLineBreakCountsAndIsDropped) {
    // CR followed by LF is one break, so "a\r\n\r\n" gives "a" and one empty line. A break at the
    // very end does not open another line. Some literals are cut in pieces because a hex escape
    // would otherwise swallow the letter after it: \x0b followed by b would be read as one number.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\n\r\n", {"a", ""}},
        {"a\x0b"
         "b\x0c"
         "c\x1e"
         "d",
         {"a", "b", "c", "d"}},
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9",
         {"a", "b", "c"}},
        // Other multi-byte characters are text.
        {"\xc3\xa9=\xe2\x9c\x94", {"\xc3\xa9=\xe2\x9c\x94"}},
    };
    for (const auto& [text, lines] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(split_lines(text), lines) << ::testing::PrintToString(text);
    }
}

TEST(JoinEnvLines, FinalLineFeedUnlessEmpty) {
    // No lines give an empty text and not a lone line feed, which would read back as one empty
    // line.
    EXPECT_EQ(join_env_lines({}), "");
    EXPECT_EQ(join_env_lines({"A=1"}), "A=1\n");
    EXPECT_EQ(join_env_lines({"A=1", "", "B=2"}), "A=1\n\nB=2\n");
}

class EnvFile : public ::testing::Test {
  protected:
    testing::TempDir tmp;
};

TEST_F(EnvFile, PathIsDotEnvInAPrivateZervaRunnerFolder) {
    const auto path = get_env_path(tmp.path());
    EXPECT_EQ(path, tmp.path() / "ZervaRunner" / ".env");
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "ZervaRunner").c_str(), &st), 0);
    // get_env_path() creates the folder as a side effect, open to its owner alone, but leaves the
    // file itself to whoever writes it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EnvFile, KeyLinesAreSetInTheExistingText) {
    const auto path = get_env_path(tmp.path());
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // The first row also changes an existing BYBIT_ENV=mainnet to testnet, in place. In the second
    // row the commented and indented lines stay, and all three settings are appended in the order
    // key, secret, environment.
    const std::vector<Case> cases = {
        {"template with CRLF and no final break",
         "# "
         "Zerva\r\nBYBIT_API_KEY=old\r\nBYBIT_API_SECRET=\r\nBYBIT_ENV=mainnet\r\nRUNNER_BACKEND_URL=http://"
         "x",
         "# Zerva\nBYBIT_API_KEY=K\nBYBIT_API_SECRET=S\nBYBIT_ENV=testnet\nRUNNER_BACKEND_URL=http://x\n"},
        {"only commented and indented key lines", "#BYBIT_API_KEY=a\n  BYBIT_API_SECRET=b\n",
         "#BYBIT_API_KEY=a\n  BYBIT_API_SECRET=b\nBYBIT_API_KEY=K\nBYBIT_API_SECRET=S\nBYBIT_ENV=testnet\n"},
        {"non-ASCII comment kept", "# caff\xc3\xa8\n",
         "# caff\xc3\xa8\nBYBIT_API_KEY=K\nBYBIT_API_SECRET=S\nBYBIT_ENV=testnet\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the file for each row, so nothing carries over from the row before.
        platform::write_file_atomic(path, c.before);
        EXPECT_EQ(env_text_with_keys(path, "K", "S"), c.after) << c.name;
    }
}

TEST_F(EnvFile, MissingFileGivesTheThreeLines) {
    // An absent file counts as empty, unlike one that exists but cannot be read.
    EXPECT_EQ(env_text_with_keys(get_env_path(tmp.path()), "K", "S"),
              "BYBIT_API_KEY=K\nBYBIT_API_SECRET=S\nBYBIT_ENV=testnet\n");
}

TEST_F(EnvFile, UnreadableOrNonUtf8FileIsAnErrorNotAnEmptyFile) {
    const auto path = get_env_path(tmp.path());
    platform::write_file_atomic(path, "A=\xff\xfe\n");
    // Carrying on as if the file were empty would give just the three key lines, and saving those
    // would lose every other setting.
    EXPECT_THROW(env_text_with_keys(path, "K", "S"), std::exception);
    // The file has to go first, since a directory cannot be created under a name already taken.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // exists, but cannot be read as a file
    EXPECT_THROW(env_text_with_keys(path, "K", "S"), std::exception);
}

}  // namespace
}  // namespace zerva::bridge
