#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process_environment.h"
#include "common/settings.h"
#include "unit/platform/process_env_scope.h"

#ifdef _WIN32
#include "common/win32/environment_block_win32.h"
#endif

namespace zerva::common {
namespace {

// A profile name with a character of the Latin-1 range (in the ANSI code page of Western
// Windows), one outside every single-byte code page, and one outside the 16-bit plane.
const char8_t* const WIDE_VALUE = u8"C:\\Users\\Niccol\u00f2 \u6771\u4eac \U0001F600\\AppData";

std::string utf8(const char8_t* s) {
    const std::u8string u(s);
    return std::string(u.begin(), u.end());
}

TEST(ProcessEnvironment, NonAsciiValuesReachTheSettingsAsUtf8) {
    testing::ProcessEnvScope env;
    env.set("ZT_WIDE_VALUE", std::filesystem::path(WIDE_VALUE));
    env.set("ZT_PLAIN", std::filesystem::path(u8"a=b=c"));
    Settings s;
    s.load_process_environment();
    ASSERT_TRUE(s.get("ZT_WIDE_VALUE").has_value()) << "variable set by the process not read";
    EXPECT_EQ(*s.get("ZT_WIDE_VALUE"), utf8(WIDE_VALUE));
    // Only the first '=' ends the name.
    EXPECT_EQ(s.get("ZT_PLAIN").value_or("<absent>"), "a=b=c");
}

#ifdef _WIN32
// The block as Windows lays it out: each entry ended by NUL, the whole by one more.
std::wstring environment_block(const std::vector<std::wstring>& entries) {
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

TEST(ProcessEnvironment, WideBlockEntriesBecomeUtf8) {
    struct Case {
        const char* what;
        std::vector<std::wstring> entries;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"empty block", {}, {}},
        {"plain and drive entries",
         {L"A=1", L"=C:=C:\\work", L"PATH=C:\\x;C:\\y"},
         {"A=1", "=C:=C:\\work", "PATH=C:\\x;C:\\y"}},
        {"accented, CJK and surrogate pair",
         {L"APPDATA=C:\\Users\\Niccol\u00f2\\\u6771\xD83D\xDE00"},
         {utf8(u8"APPDATA=C:\\Users\\Niccol\u00f2\\\u6771\U0001F600")}},
        {"unpaired surrogate replaced", {L"K=a\xD800z"}, {"K=a\xEF\xBF\xBDz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto block = environment_block(c.entries);
        EXPECT_EQ(utf8_environment_entries(block.c_str()), c.expected) << c.what;
    }
    EXPECT_TRUE(utf8_environment_entries(nullptr).empty());
}
#endif

}  // namespace
}  // namespace zerva::common
