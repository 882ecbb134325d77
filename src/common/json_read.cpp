#include "common/json_read.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "common/text_forms.h"

namespace zerva::common {

namespace {

const Json& null_json() {
    static const Json null_value;
    return null_value;
}

// 2^63: floats at or beyond it do not fit a long long.
constexpr double INT64_LIMIT = 9223372036854775808.0;

// Thrown from inside the parse, where the position is not known; turned into a parse error.
struct TooDeep {};

bool refuse_deep_nesting(int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH) {
        throw TooDeep{};
    }
    return true;
}

}  // namespace

Json parse_json(std::string_view text) {
    try {
        return Json::parse(text, refuse_deep_nesting);
    } catch (const TooDeep&) {
        throw Json::parse_error::create(
            101, 0, "syntax error: nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
            nullptr);
    }
}

Json parse_json_or_discarded(std::string_view text) {
    try {
        return Json::parse(text, refuse_deep_nesting, false);
    } catch (const TooDeep&) {
        return Json(Json::value_t::discarded);
    }
}

bool has_member(const Json& record, const char* key) {
    return record.is_object() && record.contains(key) && !record.at(key).is_null();
}

const Json& field(const Json& record, const char* key) {
    if (!record.is_object()) {
        return null_json();
    }
    const auto it = record.find(key);
    return it == record.end() ? null_json() : *it;
}

std::optional<double> read_number(const Json& value) {
    std::optional<double> out;
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
        out = value.get<double>();
    } else if (value.is_string()) {
        out = parse_double(trim(value.get_ref<const std::string&>()));
    }
    if (out && !std::isfinite(*out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<double> read_positive(const Json& value) {
    const auto v = read_number(value);
    if (v && *v > 0.0) {
        return v;
    }
    return std::nullopt;
}

std::optional<long long> read_integer(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() >
                static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= INT64_LIMIT) {
            return std::nullopt;
        }
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        const std::string t = trim(value.get_ref<const std::string&>());
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (i >= t.size() || t.size() - i > 18) {
            return std::nullopt;
        }
        for (std::size_t j = i; j < t.size(); ++j) {
            if (std::isdigit(static_cast<unsigned char>(t[j])) == 0) {
                return std::nullopt;
            }
        }
        return std::stoll(t);
    }
    return std::nullopt;
}

std::string text_of(const Json& value) {
    return text_str(value);
}

std::string text_field(const Json& record, const char* key) {
    const Json& v = field(record, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

bool is_blank(const Json& value) {
    if (value.is_null()) {
        return true;
    }
    if (value.is_boolean()) {
        return !value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() == 0.0;
    }
    if (value.is_string()) {
        return value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return value.empty();
    }
    return false;
}

const Json& first_filled(const Json& record, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const Json& v = field(record, key);
        if (!is_blank(v)) {
            return v;
        }
    }
    return null_json();
}

bool is_filled(const Json& value) {
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace zerva::common
