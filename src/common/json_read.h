#pragma once
// The readers every part uses on loosely typed JSON (payloads, answers, settings echoed back):
// one rule each, so a value reads the same wherever it is looked at.

#include <initializer_list>
#include <optional>
#include <string>

#include "common/json.h"

namespace zerva::common {

// The key's value, or null when the record is not an object or lacks it.
const Json& field(const Json& record, const char* key);
// A missing key and a null value are the same.
bool has_member(const Json& record, const char* key);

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
