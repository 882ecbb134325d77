#pragma once
// The readers every part uses on loosely typed JSON (payloads, answers, settings echoed back):
// one rule each, so a value reads the same wherever it is looked at.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zerva::common {

// Nesting that JSON from outside (the bridge's requests, the backend's, the store's and the
// exchange's replies) may have. Copying, printing and walking a value recurse once per level, so
// a deeper document could end the process by a stack overflow long before its size matters.
inline constexpr int MAX_JSON_DEPTH = 128;

// Every parse of outside JSON goes through these. A text that is not JSON, or nests arrays and
// objects more than MAX_JSON_DEPTH deep, throws Json::parse_error.
Json parse_json(std::string_view text);
// The same failures as a discarded value (is_discarded()) instead of an exception.
Json parse_json_or_discarded(std::string_view text);

// The key's value, or null when the record is not an object or lacks it.
const Json& field(const Json& record, const char* key);
// A missing key and a null value are the same.
bool has_member(const Json& record, const char* key);
// The key's text when it holds text; empty for anything else (missing, null, a number).
std::string text_field(const Json& record, const char* key);

// Missing, null, false, 0, empty text, empty list or map: the values a fallback chain skips.
bool is_blank(const Json& value);
// The opposite of is_blank: the value counts as given.
inline bool truthy(const Json& value) {
    return !is_blank(value);
}
// The first of the keys whose value is not blank; null when none is.
const Json& first_filled(const Json& record, std::initializer_list<const char*> keys);
// Neither null nor empty text: an event id that was written, a field the exchange filled in.
bool is_filled(const Json& value);

// Numbers as they are, booleans 1/0, text trimmed and parsed; else absent. Non-finite results
// count as unreadable.
std::optional<double> read_number(const Json& value);
// Reads as a number strictly above 0.
std::optional<double> read_positive(const Json& value);
// Integers, booleans, floats truncated, text of optionally signed digits; else absent.
std::optional<long long> read_integer(const Json& value);
// Text form of a value (None/True/False for null and booleans), as messages show it.
std::string text_of(const Json& value);

}  // namespace zerva::common
