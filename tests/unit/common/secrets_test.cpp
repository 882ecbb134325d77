#include "common/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zerva::common {
namespace {

// Found as written and behind JSON escapes, in any mix; the whole written span goes.
TEST(RedactValues, PlainAndEscapedFormsAreCutOut) {
    const std::vector<std::string> secrets = {"HKEY-0123456789", "sécret-ü-9876"};
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"key HKEY-0123456789 end", "key *** end"},
        {R"({"m":"\u0048KEY-0123456789"})", R"({"m":"***"})"},
        {R"({"m":"\u0048\u004B\u0045\u0059-0123456789!"})", R"({"m":"***!"})"},
        {R"(x \u0048KEY-01234\u0035\u0036789 y)", "x *** y"},
        {R"("s\u00e9cret-\u00fc-9876")", R"("***")"},
        {R"(a\/b HKEY-0123456789HKEY-0123456789)", R"(a\/b ***)"},
        // An escaped backslash followed by "u0048" is no escape of H.
        {R"(\\u0048KEY-0123456789)", R"(\\u0048KEY-0123456789)"},
        {R"(\u0048KEY-012345678)", R"(\u0048KEY-012345678)"},
        {"trailing \\", "trailing \\"},
        {R"(bad \u00zz HKEY-0123456789)", R"(bad \u00zz ***)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_values(c.text, secrets), c.expected);
    }
    // Short values are no secrets worth cutting out of ordinary words.
    EXPECT_EQ(redact_values("key-1 and key-1", {"key-1"}), "key-1 and key-1");
}

TEST(RedactValues, ACutAfterTheRedactionLeavesNoPartBehind) {
    remember_secret("prefix-secret-0123456789");
    const std::string text = std::string(290, 'a') + "prefix-secret-0123456789 tail";
    EXPECT_EQ(redacted_prefix(text, 300), std::string(290, 'a') + "*** tail");
    EXPECT_EQ(redact_secrets("one prefix-secret-0123456789"), "one ***");
    remember_secret("short");
    EXPECT_EQ(redact_secrets("short"), "short");
}

}  // namespace
}  // namespace zerva::common
