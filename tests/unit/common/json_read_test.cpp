#include "common/json_read.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zerva::common {
namespace {

struct NumberCase {
    Json value;
    std::optional<double> number;
    std::optional<long long> integer;
    bool blank;
};

TEST(JsonRead, NumbersIntegersAndBlanksReadByOneRule) {
    const std::vector<NumberCase> cases = {
        {Json(), std::nullopt, std::nullopt, true},
        {Json(true), 1.0, 1, false},
        {Json(false), 0.0, 0, true},
        {Json(0), 0.0, 0, true},
        {Json(-3), -3.0, -3, false},
        {Json(2.75), 2.75, 2, false},
        {Json(-2.75), -2.75, -2, false},
        {Json(" 1.5 "), 1.5, std::nullopt, false},
        {Json(" +42\t"), 42.0, 42, false},
        {Json("-7"), -7.0, -7, false},
        {Json(""), std::nullopt, std::nullopt, true},
        {Json("abc"), std::nullopt, std::nullopt, false},
        {Json("nan"), std::nullopt, std::nullopt, false},
        {Json("inf"), std::nullopt, std::nullopt, false},
        {Json("1234567890123456789"), 1234567890123456789.0, std::nullopt, false},  // 19 digits
        {Json(1e30), 1e30, std::nullopt, false},
        {Json(std::numeric_limits<unsigned long long>::max()), 18446744073709551615.0, std::nullopt, false},
        {Json::array(), std::nullopt, std::nullopt, true},
        {Json::array({1}), std::nullopt, std::nullopt, false},
        {Json::object(), std::nullopt, std::nullopt, true},
        {Json{{"a", 1}}, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(read_number(c.value), c.number);
        EXPECT_EQ(read_integer(c.value), c.integer);
        EXPECT_EQ(is_blank(c.value), c.blank);
        EXPECT_EQ(truthy(c.value), !c.blank);
        const bool positive = c.number && *c.number > 0.0;
        EXPECT_EQ(read_positive(c.value).has_value(), positive);
    }
}

TEST(JsonRead, MembersOfRecordsAndOfOtherValues) {
    const Json record = {{"a", nullptr}, {"b", ""}, {"c", 0}, {"d", "x"}, {"e", 5}};
    EXPECT_TRUE(field(record, "a").is_null());
    EXPECT_TRUE(field(record, "missing").is_null());
    EXPECT_EQ(field(record, "d"), "x");
    EXPECT_TRUE(field(Json::array({1, 2}), "d").is_null());
    EXPECT_TRUE(field(Json("d"), "d").is_null());

    EXPECT_FALSE(has_member(record, "a"));
    EXPECT_FALSE(has_member(record, "missing"));
    EXPECT_TRUE(has_member(record, "b"));
    EXPECT_FALSE(has_member(Json("b"), "b"));

    EXPECT_EQ(first_filled(record, {"a", "b", "c", "d", "e"}), "x");
    EXPECT_TRUE(first_filled(record, {"a", "b", "c", "missing"}).is_null());
    EXPECT_TRUE(first_filled(Json(), {"a"}).is_null());

    EXPECT_FALSE(is_filled(Json()));
    EXPECT_FALSE(is_filled(Json("")));
    EXPECT_TRUE(is_filled(Json(0)));
    EXPECT_TRUE(is_filled(Json(" ")));
}

// Only text reads as text: a number, a flag or a list under the key is no symbol or mode.
TEST(JsonRead, TextFieldReadsOnlyText) {
    const Json record = {{"s", " ETHUSDT "}, {"e", ""}, {"n", 5}, {"b", true}, {"z", nullptr}, {"l", {"x"}}};
    const std::pair<const char*, std::string> cases[] = {
        {"s", " ETHUSDT "}, {"e", ""}, {"n", ""}, {"b", ""}, {"z", ""}, {"l", ""}, {"missing", ""},
    };
    for (const auto& [key, text] : cases) {
        EXPECT_EQ(text_field(record, key), text) << key;
    }
    EXPECT_EQ(text_field(Json("s"), "s"), "");
    EXPECT_EQ(text_field(Json::array({record}), "s"), "");
}

std::string nested(const char* open, const char* close, int depth, const std::string& inner = "1") {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += open;
    }
    text += inner;
    for (int i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

// Outside JSON nests at most MAX_JSON_DEPTH levels; deeper text is refused as a parse error by
// both readers, whatever its depth, and the process survives it.
TEST(JsonRead, ParsesRefuseNestingPastTheLimit) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {nested("[", "]", MAX_JSON_DEPTH), true},
        {nested("{\"a\":", "}", MAX_JSON_DEPTH), true},
        {"{\"action\":" + nested("[", "]", MAX_JSON_DEPTH - 1) + "}", true},
        {nested("[", "]", MAX_JSON_DEPTH + 1), false},
        {nested("{\"a\":", "}", MAX_JSON_DEPTH + 1), false},
        {"{\"action\":" + nested("[", "]", MAX_JSON_DEPTH) + "}", false},
        {"{\"action\":" + nested("[", "]", 24000) + "}", false},
        {nested("[", "]", 200000), false},
        {"{\"a\": [1, {\"b\": null}], \"c\": \"x\"}", true},
        {"{oops", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
        const Json lenient = parse_json_or_discarded(c.text);
        EXPECT_EQ(!lenient.is_discarded(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(parse_json(c.text).dump(), Json::parse(c.text).dump());
        } else {
            EXPECT_THROW(parse_json(c.text), Json::parse_error);
        }
    }
}

TEST(JsonRead, TextFormsAsMessagesShowThem) {
    EXPECT_EQ(text_of(Json()), "None");
    EXPECT_EQ(text_of(Json(true)), "True");
    EXPECT_EQ(text_of(Json(false)), "False");
    EXPECT_EQ(text_of(Json("abc")), "abc");
    EXPECT_EQ(text_of(Json(3)), "3");
}

}  // namespace
}  // namespace zerva::common
