#include "common/text_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zerva::common {
namespace {

struct FloatCase {
    double value;
    const char* text;
};

TEST(TextForms, FloatShortestFormAndExponentBoundaries) {
    const FloatCase cases[] = {
        {0.1, "0.1"},
        {65000.0, "65000.0"},
        {12345.678, "12345.678"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},
        {9.9e-05, "9.9e-05"},
        {1e-08, "1e-08"},
        {1.5e-05, "1.5e-05"},
        {0.00012, "0.00012"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_float(c.value), c.text) << "value " << c.text;
    }
    EXPECT_EQ(text_float(std::optional<double>{}), "None");
    EXPECT_EQ(text_float(std::optional<double>{0.35}), "0.35");
}

TEST(TextForms, FloatTextReadsBackToTheSameValue) {
    const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-7, 123456789.123456789, 6.02214076e23, 1e-300};
    for (const double v : values) {
        const auto back = parse_double(text_float(v));
        ASSERT_TRUE(back.has_value()) << text_float(v);
        EXPECT_EQ(*back, v) << text_float(v);
    }
}

TEST(TextForms, QuotedFormChoosesQuotesAndEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"ETHUSDT", "'ETHUSDT'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"both\"", "'it\\'s \"both\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"line\nbreak\ttab\r", "'line\\nbreak\\ttab\\r'"},
        {"bell\x07", "'bell\\x07'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "'\xE2\x82\xAC \xF0\x9F\x98\x80'"},
        {"\xC2\xA0x", "'\\xa0x'"},
        {"\xC2\x85", "'\\x85'"},
        {"a\xE2\x80\x8B"
         "b",
         "'a\\u200bb'"},
        {"\xE2\x80\xA8\xE3\x80\x80", "'\\u2028\\u3000'"},
        {"\xF3\xB0\x80\x80", "'\\U000f0000'"},
        {"g\xF0\x9B\xB2\xA2\xE0\xA2\x90", "'g\\U0001bca2\\u0890'"},
        {"bad\xFF", "'bad\xFF'"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(text_quoted(in), out) << in;
    }
}

TEST(TextForms, StrAndReprOfJsonValues) {
    struct Case {
        Json value;
        const char* str;
        const char* repr;
    };
    const Case cases[] = {
        {Json(nullptr), "None", "None"},
        {Json(true), "True", "True"},
        {Json(false), "False", "False"},
        {Json("ETHUSDT"), "ETHUSDT", "'ETHUSDT'"},
        {Json(42), "42", "42"},
        {Json(-7), "-7", "-7"},
        {Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615", "18446744073709551615"},
        {Json(65000.0), "65000.0", "65000.0"},
        {Json(1e-08), "1e-08", "1e-08"},
        {Json::object(), "{}", "{}"},
        {Json::array(), "[]", "[]"},
        {Json::parse(R"({"side": "Buy", "qty": "0.01"})"), "{'side': 'Buy', 'qty': '0.01'}",
         "{'side': 'Buy', 'qty': '0.01'}"},
        {Json::parse(R"([1, "a", null, true, 2.5])"), "[1, 'a', None, True, 2.5]",
         "[1, 'a', None, True, 2.5]"},
        {Json::parse(R"({"b": {"x": [1, {"y": "it's"}]}, "a": false})"),
         "{'b': {'x': [1, {'y': \"it's\"}]}, 'a': False}", "{'b': {'x': [1, {'y': \"it's\"}]}, 'a': False}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(text_str(c.value), c.str) << c.value.dump();
        EXPECT_EQ(text_repr(c.value), c.repr) << c.value.dump();
    }
}

TEST(TextForms, FixedDecimalsRoundHalfToEvenOnTheBinaryValue) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {0.5, 0, "0"},      {1.5, 0, "2"},      {2.5, 0, "2"},
        {-2.5, 0, "-2"},    {0.125, 2, "0.12"}, {0.375, 2, "0.38"},
        {2.675, 2, "2.67"}, {1.005, 2, "1.00"}, {65000.0, 2, "65000.00"},
        {0.1, 4, "0.1000"}, {3.14159, -1, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(text_fixed(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
    }
}

TEST(TextForms, LogFormatDirectives) {
    EXPECT_EQ(
        format_log("[X] sym=%s qty=%s ok=%s none=%s", {Json("BTCUSDT"), Json(0.01), Json(true), Json()}),
        "[X] sym=BTCUSDT qty=0.01 ok=True none=None");
    EXPECT_EQ(format_log("side=%r body=%r", {Json("Buy"), Json::parse(R"({"k": "v"})")}),
              "side='Buy' body={'k': 'v'}");
    EXPECT_EQ(format_log("100%% of %s", {Json(5)}), "100% of 5");
    // A missing argument or an unknown directive stays visible.
    EXPECT_EQ(format_log("a=%s b=%s %d", {Json(1)}), "a=1 b=%s %d");
    EXPECT_EQ(format_log("trailing %", {}), "trailing %");
}

TEST(TextForms, IsoTimes) {
    using namespace std::chrono;
    const system_clock::time_point t =
        sys_days{year{2025} / 3 / 1} + hours{14} + minutes{5} + seconds{9} + microseconds{123456};
    EXPECT_EQ(iso_utc_z(t), "2025-03-01T14:05:09.123456Z");
    EXPECT_EQ(iso_utc_offset(t), "2025-03-01T14:05:09.123456+00:00");
    const system_clock::time_point whole = sys_days{year{2024} / 2 / 29};
    EXPECT_EQ(iso_utc_z(whole), "2024-02-29T00:00:00.000000Z");
    EXPECT_EQ(iso_utc_seconds_z(1740837900), "2025-03-01T14:05:00Z");
    EXPECT_EQ(iso_utc_seconds_z(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso_utc_z(system_clock::time_point{} - microseconds{1}), "1969-12-31T23:59:59.999999Z");
}

TEST(TextForms, TrimAndCase) {
    EXPECT_EQ(trim("  \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t\n"), "");
    EXPECT_EQ(to_upper("ethUsdt-1"), "ETHUSDT-1");
    EXPECT_EQ(to_lower("SPOT Ä"), "spot Ä");
}

TEST(TextForms, ParseDouble) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0.35", 0.35},
        {"  2 ", 2.0},
        {"1e-08", 1e-08},
        {"-1.5E3", -1500.0},
        {"+4", 4.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e400", HUGE_VAL},
        {"-1e400", -HUGE_VAL},
        {"1e-400", 0.0},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"1.2.3", std::nullopt},
        {"12abc", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"123e-330", 0.0},
        {"0.001e-400", 0.0},
        {"-1e-400", -0.0},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_double(text), expected) << "'" << text << "'";
    }
    EXPECT_EQ(parse_double("0." + std::string(400, '0') + "1"), 0.0);
    EXPECT_EQ(parse_double("1" + std::string(400, '0')), HUGE_VAL);
    EXPECT_TRUE(std::isinf(*parse_double("inf")));
    EXPECT_TRUE(std::isnan(*parse_double("nan")));
}

TEST(TextForms, Utf8PrefixCountsCharactersNotBytes) {
    const struct {
        const char* text;
        std::size_t count;
        const char* prefix;
    } cases[] = {
        {"\xC3\xA0\xC3\xA8\xC3\xAC\xC3\xB2\xC3\xB9", 2, "\xC3\xA0\xC3\xA8"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"a\xF0\x9F\x98\x80"
         "b",
         2, "a\xF0\x9F\x98\x80"},  // a four-byte character stays whole
        {"", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_prefix(c.text, c.count), c.prefix);
    }
}

// A value of any depth is written without recursing once per level (which would overflow the
// stack long before 100000 levels).
TEST(TextForms, DeeplyNestedValuesAreWrittenWhole) {
    constexpr int depth = 100000;
    Json value = Json::object({{"k", 1}});
    for (int i = 0; i < depth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    const std::string expected = std::string(depth, '[') + "{'k': 1}" + std::string(depth, ']');
    EXPECT_EQ(text_repr(value), expected);
    EXPECT_EQ(text_str(value), expected);
    EXPECT_EQ(
        format_log("v=%r", {Json::array({Json::object({{"a", Json::array({1, "x", nullptr})}}), true})}),
        "v=[{'a': [1, 'x', None]}, True]");
}

TEST(TextForms, Utf8Validity) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"pc-Office-PC-2", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"Jos\xE9", false},              // Latin-1, as an old editor saves it
        {"\xC3", false},                 // cut short
        {"\xC0\xAF", false},             // overlong
        {"\xE0\x80\xAF", false},         // overlong, three bytes
        {"\xED\xA0\x80", false},         // a surrogate
        {"\xF4\x90\x80\x80", false},     // beyond U+10FFFF
        {"\x80zz", false},               // a lone continuation byte
        {std::string("a\0b", 3), true},  // NUL is still UTF-8
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_valid_utf8(text), valid) << text;
    }
}

}  // namespace
}  // namespace zerva::common
