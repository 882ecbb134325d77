#pragma once
// The one place values are written the way the system's messages and log lines show them:
// absent as None, booleans True/False, shortest round-trip floats (65000.0, 0.1, 1e-08, 1e+16),
// quoted text ('ETHUSDT'), bracketed maps and lists, fixed decimals, UTC ISO-8601 times.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zerva::common {

// "None" / "True" / "False".
std::string text_none();
std::string text_bool(bool value);
// Shortest decimal that reads back to the same double; whole values keep ".0"; exponent form
// below 1e-4 and from 1e16 up (1e-08, 1e+16); "nan", "inf", "-inf".
std::string text_float(double value);
std::string text_float(const std::optional<double>& value);  // None when absent
// Quoted text form: 'ETHUSDT' (quotes and backslashes escaped the way a repr does).
std::string text_quoted(std::string_view value);
// Text form of any JSON value: strings as they are, null None, booleans True/False, numbers as
// above, objects and arrays in the bracketed form.
std::string text_str(const Json& value);
// Quoted form of any JSON value: strings quoted, objects {'side': 'Buy', 'qty': '0.01'}, lists [1, 'a'].
std::string text_repr(const Json& value);
// Fixed decimals, ties to even on the exact binary value (as printf does).
std::string text_fixed(double value, int decimals);

// Log format with %s (text form), %r (quoted form) and %% (a percent sign).
std::string format_log(std::string_view format, const std::vector<Json>& args);

// UTC ISO-8601: "2025-03-01T14:05:09.123456Z".
std::string iso_utc_z(std::chrono::system_clock::time_point t);
// Whole seconds, for candle start times: "2025-03-01T14:05:00Z".
std::string iso_utc_seconds_z(std::int64_t unix_seconds);
// For the data store: "2025-03-01T14:05:09.123456+00:00".
std::string iso_utc_offset(std::chrono::system_clock::time_point t);

// Text helpers used everywhere.
std::string trim(std::string_view s);
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
// Decimal number reading: the whole trimmed text must be a number (exponent form allowed).
std::optional<double> parse_double(std::string_view s);
// The first `count` characters (UTF-8 code points) of `text`: a cut for log lines that never
// splits a character.
std::string utf8_prefix(std::string_view text, std::size_t count);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates). Text read from
// files must pass this before it reaches JSON, whose writer refuses anything else.
bool is_valid_utf8(std::string_view s);
// True when the text holds a C0 control character other than tab, or DEL: such a value must not
// go into a header, a file line or a path.
bool has_control_chars(std::string_view s);
// The text with those characters written as escapes (CR as \r, LF as \n, others as \x1b), so a
// value from outside cannot end a log line, forge the next one or drive a terminal. Tabs stay.
std::string escape_control_chars(std::string_view s);

}  // namespace zerva::common
