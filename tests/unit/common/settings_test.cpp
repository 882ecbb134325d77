#include "common/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zerva::common {
namespace {

TEST(Settings, SetGetTrimAndFallback) {
    Settings s;
    EXPECT_FALSE(s.get("A").has_value());
    EXPECT_EQ(s.get_trimmed("A", "dflt"), "dflt");
    s.set("A", "  value \t");
    EXPECT_EQ(*s.get("A"), "  value \t");
    EXPECT_EQ(s.get_trimmed("A"), "value");
    s.set("A", "");
    EXPECT_TRUE(s.contains("A"));
    EXPECT_EQ(s.get_trimmed("A", "dflt"), "");
}

TEST(Settings, FloatReadingFallsBackOnAnythingUnusable) {
    struct Case {
        std::optional<std::string> raw;
        double expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 7.0}, {"", 7.0},    {"  ", 7.0},  {" 0.25 ", 0.25}, {"-3", -3.0},
        {"1e-8", 1e-8},      {"abc", 7.0}, {"nan", 7.0}, {"inf", 7.0},     {"-inf", 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("<absent>"));
        Settings s;
        if (c.raw) {
            s.set("LIMIT", *c.raw);
        }
        EXPECT_EQ(s.get_float("LIMIT", 7.0), c.expected);
    }
}

TEST(Settings, LoadsProcessEnvironment) {
    Settings s;
    s.load_process_environment();
    EXPECT_TRUE(s.contains("PATH"));
}

}  // namespace
}  // namespace zerva::common
