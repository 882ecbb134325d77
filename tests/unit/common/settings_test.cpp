#include "common/settings.h"

#include <gtest/gtest.h>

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

TEST(Settings, LoadsProcessEnvironment) {
    Settings s;
    s.load_process_environment();
    EXPECT_TRUE(s.contains("PATH"));
}

}  // namespace
}  // namespace zerva::common
