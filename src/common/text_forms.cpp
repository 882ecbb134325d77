#include "common/text_forms.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

namespace zerva::common {

namespace {

constexpr const char* WHITESPACE = " \t\r\n\f\v";

// Reshapes the shortest scientific form ("6.5e+04") into the repr layout: fixed notation for
// decimal exponents -4..15, exponent notation (at least two exponent digits) outside it.
std::string reshape_shortest(const std::string& sci) {
    std::string out;
    std::size_t i = 0;
    if (sci[i] == '-') {
        out.push_back('-');
        ++i;
    }
    const auto e_pos = sci.find('e', i);
    std::string digits;
    for (std::size_t k = i; k < e_pos; ++k) {
        if (sci[k] != '.') {
            digits.push_back(sci[k]);
        }
    }
    int exp = 0;
    {
        const char* first = sci.data() + e_pos + 1;
        if (*first == '+') {
            ++first;
        }
        std::from_chars(first, sci.data() + sci.size(), exp);
    }
    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        const int mag = exp < 0 ? -exp : exp;
        if (mag < 10) {
            out.push_back('0');
        }
        out.append(std::to_string(mag));
        return out;
    }
    if (exp < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits);
        return out;
    }
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
    }
    return out;
}

void append_hex_escape(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.append("\\x");
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0x0F]);
}

// One code point of UTF-8 at `i`; `len` 0 when the bytes there are not valid UTF-8.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1FU;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0FU;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07U;
    } else {
        len = 0;
        return 0;
    }
    if (i + n > s.size()) {
        len = 0;
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0U) != 0x80U) {
            len = 0;
            return 0;
        }
        cp = (cp << 6) | (b & 0x3FU);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        len = 0;
        return 0;
    }
    len = n;
    return cp;
}

// Non-ASCII code points a repr escapes: controls, format characters, separators other than
// the ASCII blank, private use (Unicode 14). Unassigned code points would need the full tables.
bool is_printable_non_ascii(char32_t cp) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range HIDDEN[] = {
        {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
        {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
        {0xE000, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x13438},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
        {0xF0000, 0x10FFFF},
    };
    for (const auto& r : HIDDEN) {
        if (cp >= r.lo && cp <= r.hi) {
            return false;
        }
    }
    return true;
}

void append_code_point_escape(std::string& out, char32_t cp) {
    std::array<char, 16> buf{};
    if (cp <= 0xFF) {
        std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned>(cp));
    } else if (cp <= 0xFFFF) {
        std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(cp));
    } else {
        std::snprintf(buf.data(), buf.size(), "\\U%08x", static_cast<unsigned>(cp));
    }
    out.append(buf.data());
}

// Decimal exponent of the leading significant digit of a plain decimal ("0.001" gives -3,
// "12e5" gives 6), to tell an overflow from an underflow.
long long decimal_magnitude(std::string_view t) {
    const auto e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    long long exp = 0;
    if (e != std::string_view::npos) {
        std::string_view ex = t.substr(e + 1);
        const bool neg = !ex.empty() && ex.front() == '-';
        if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) {
            ex.remove_prefix(1);
        }
        for (const char c : ex) {
            exp = exp > 100000000 ? exp : exp * 10 + (c - '0');
        }
        exp = neg ? -exp : exp;
    }
    const auto dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    const auto first_nonzero = int_part.find_first_not_of('0');
    if (first_nonzero != std::string_view::npos) {
        return exp + static_cast<long long>(int_part.size() - first_nonzero) - 1;
    }
    const std::string_view frac =
        dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    const auto nz = frac.find_first_not_of('0');
    return nz == std::string_view::npos ? -1 : exp - static_cast<long long>(nz) - 1;
}

// UTC calendar text of whole Unix seconds, "YYYY-MM-DDTHH:MM:SS".
std::string utc_seconds_text(std::int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds tp{seconds{unix_seconds}};
    const auto day = floor<days>(tp);
    const year_month_day ymd{day};
    const hh_mm_ss hms{tp - day};
    std::array<char, 40> buf{};
    std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf.data();
}

std::string utc_micro_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(t).time_since_epoch().count();
    auto secs = us / 1000000;
    auto frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::array<char, 8> fbuf{};
    std::snprintf(fbuf.data(), fbuf.size(), "%06lld", static_cast<long long>(frac));
    return utc_seconds_text(secs) + "." + fbuf.data();
}

}  // namespace

std::string text_none() {
    return "None";
}

std::string text_bool(bool value) {
    return value ? "True" : "False";
}

std::string text_float(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    return reshape_shortest(std::string(buf.data(), res.ptr));
}

std::string text_float(const std::optional<double>& value) {
    return value ? text_float(*value) : text_none();
}

std::string text_quoted(std::string_view value) {
    // Single quotes unless the text holds a single quote and no double quote.
    const bool has_single = value.find('\'') != std::string_view::npos;
    const bool has_double = value.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < value.size();) {
        const char ch = value[i];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            std::size_t len = 0;
            const char32_t cp = decode_utf8(value, i, len);
            if (len > 0 && !is_printable_non_ascii(cp)) {
                append_code_point_escape(out, cp);
            } else {
                // Printable, or not valid UTF-8: the bytes stay as they are.
                out.append(value.substr(i, len > 0 ? len : 1));
            }
            i += len > 0 ? len : 1;
            continue;
        }
        if (ch == quote || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\n') {
            out.append("\\n");
        } else if (ch == '\r') {
            out.append("\\r");
        } else if (ch == '\t') {
            out.append("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            append_hex_escape(out, c);
        } else {
            out.push_back(ch);
        }
        ++i;
    }
    out.push_back(quote);
    return out;
}

std::string text_str(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return text_none();
        case Json::value_t::boolean:
            return text_bool(value.get<bool>());
        case Json::value_t::string:
            return value.get_ref<const std::string&>();
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return text_float(value.get<double>());
        default:
            return text_repr(value);
    }
}

namespace {

std::string scalar_repr(const Json& value) {
    if (value.is_string()) {
        return text_quoted(value.get_ref<const std::string&>());
    }
    if (value.is_binary() || value.is_discarded()) {
        return text_none();
    }
    return text_str(value);
}

}  // namespace

// A loop over an explicit stack rather than a recursion: the value may have been built from
// anything, and its depth must not decide whether the stack holds.
std::string text_repr(const Json& value) {
    if (!value.is_structured()) {
        return scalar_repr(value);
    }
    struct Frame {
        const Json* node;
        Json::const_iterator next;
        bool first;
    };
    std::string out;
    std::vector<Frame> stack;
    const auto open = [&](const Json& node) {
        out.push_back(node.is_object() ? '{' : '[');
        stack.push_back({&node, node.cbegin(), true});
    };
    open(value);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->cend()) {
            out.push_back(frame.node->is_object() ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (!frame.first) {
            out.append(", ");
        }
        frame.first = false;
        if (frame.node->is_object()) {
            out.append(text_quoted(frame.next.key()));
            out.append(": ");
        }
        const Json& child = *frame.next;
        ++frame.next;
        // `frame` may dangle after open() grows the stack; it is not used again.
        if (child.is_structured()) {
            open(child);
        } else {
            out.append(scalar_repr(child));
        }
    }
    return out;
}

std::string text_fixed(double value, int decimals) {
    if (decimals < 0) {
        decimals = 0;
    }
    const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    if (n <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string format_log(std::string_view format, const std::vector<Json>& args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char ch = format[i];
        if (ch != '%' || i + 1 >= format.size()) {
            out.push_back(ch);
            continue;
        }
        const char directive = format[i + 1];
        if (directive == '%') {
            out.push_back('%');
            ++i;
        } else if ((directive == 's' || directive == 'r') && next < args.size()) {
            out.append(directive == 's' ? text_str(args[next]) : text_repr(args[next]));
            ++next;
            ++i;
        } else {
            // An unknown directive or a missing argument stays visible rather than being lost.
            out.push_back(ch);
        }
    }
    return out;
}

std::string iso_utc_z(std::chrono::system_clock::time_point t) {
    return utc_micro_text(t) + "Z";
}

std::string iso_utc_seconds_z(std::int64_t unix_seconds) {
    return utc_seconds_text(unix_seconds) + "Z";
}

std::string iso_utc_offset(std::chrono::system_clock::time_point t) {
    return utc_micro_text(t) + "+00:00";
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(WHITESPACE);
    if (b == std::string_view::npos) {
        return {};
    }
    const auto e = s.find_last_not_of(WHITESPACE);
    return std::string(s.substr(b, e - b + 1));
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        decode_utf8(s, i, len);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lead byte starts a character; continuation bytes (10xxxxxx) belong to it.
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            if (chars == count) {
                return std::string(text.substr(0, i));
            }
            ++chars;
        }
    }
    return std::string(text);
}

std::optional<double> parse_double(std::string_view s) {
    const std::string t = trim(s);
    if (t.empty()) {
        return std::nullopt;
    }
    const char* first = t.data();
    const char* last = t.data() + t.size();
    bool negative = false;
    if (*first == '+' || *first == '-') {
        negative = *first == '-';
        ++first;
        // A second sign ("+-1") is not a number.
        if (first == last || *first == '+' || *first == '-') {
            return std::nullopt;
        }
    }
    double value = 0.0;
    const auto res = std::from_chars(first, last, value, std::chars_format::general);
    if (res.ptr != last) {
        return std::nullopt;
    }
    if (res.ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero (as a decimal reader does).
        value = decimal_magnitude(std::string_view(first, static_cast<std::size_t>(last - first))) < 0
                    ? 0.0
                    : HUGE_VAL;
    } else if (res.ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool has_control_chars(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) {
            return true;
        }
    }
    return false;
}

std::string escape_control_chars(std::string_view s) {
    if (!has_control_chars(s)) {
        return std::string(s);
    }
    std::string out;
    out.reserve(s.size() + 8);
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out.append("\\r");
        } else if (c == '\n') {
            out.append("\\n");
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
            append_hex_escape(out, u);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace zerva::common
