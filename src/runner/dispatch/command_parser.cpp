#include "runner/dispatch/command_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text_forms.h"
#include "runner/vocabulary.h"

namespace zerva::runner {

namespace {

// The quantity and price keys of a payload command.
constexpr const char* DECIMAL_KEYS[] = {"qty",   "quantity", "size",        "stop_loss",      "take_profit",
                                        "close", "price",    "entry_price", "reference_price"};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (is_blank(c) || c == '_') {
            if (!current.empty()) {
                words.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

// A finite decimal number, exponent form allowed, a decimal comma read as the point; "nan" and
// "inf" are not quantities.
std::optional<double> read_number(const std::string& word) {
    const auto text = decimal_point_form(word);
    if (!text) {
        return std::nullopt;
    }
    const auto value = common::parse_double(*text);
    if (!value || !std::isfinite(*value)) {
        return std::nullopt;
    }
    return value;
}

// Digits with only signs, separators and exponent letters around them: a word meant as a number.
bool looks_numeric(const std::string& word) {
    const bool has_digit = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    return has_digit && word.find_first_not_of("0123456789+-.,eE") == std::string::npos;
}

// Decimal digits with an optional sign; "10x" and "10.5" are not whole numbers.
std::optional<std::int64_t> read_whole_number(const std::string& word) {
    std::size_t start = 0;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
        start = 1;
    }
    if (start == word.size()) {
        return std::nullopt;
    }
    for (std::size_t i = start; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const char* first = word.data() + (word[0] == '+' ? 1 : 0);
    const char* last = word.data() + word.size();
    const auto res = std::from_chars(first, last, value);
    if (res.ec != std::errc() || res.ptr != last) {
        return std::nullopt;  // beyond 64 bits: no leverage means that
    }
    return value;
}

// A close quantity: a number, else "all" (also for "all" itself, "half" and other words). A word
// meant as a number that cannot be read ("1.000,5") gives nothing: closing the whole position on
// a mistyped part would do what was not asked.
std::optional<Json> close_qty(const std::vector<std::string>& words, std::size_t index) {
    if (index >= words.size()) {
        return Json("all");
    }
    if (const auto number = read_number(words[index])) {
        return Json(*number);
    }
    if (looks_numeric(words[index])) {
        return std::nullopt;
    }
    return Json("all");
}

class Words {
  public:
    explicit Words(std::vector<std::string> words) : _words(std::move(words)) {}
    std::size_t size() const { return _words.size(); }
    bool has(std::size_t i) const { return i < _words.size(); }
    std::string lower(std::size_t i) const { return has(i) ? common::to_lower(_words[i]) : std::string(); }
    std::string upper(std::size_t i) const { return common::to_upper(_words[i]); }
    const std::vector<std::string>& all() const { return _words; }

  private:
    std::vector<std::string> _words;
};

// The side word of an open or a close, in any case ("long", "Short"); absent for another word.
std::optional<PositionSide> side_at(const Words& w, std::size_t i) {
    return w.has(i) ? position_side_of(w.upper(i)) : std::nullopt;
}

std::optional<Json> parse_trade(const Words& w, Json record) {
    const std::string sub = w.lower(1);
    auto with_action = [&record](const std::string& action) -> Json& {
        record["action"] = action;
        return record;
    };
    if (sub == "status") {
        Json& r = with_action("TRADE_STATUS");
        if (w.has(2)) {
            r["symbol"] = w.upper(2);
        }
        return r;
    }
    if (sub == "open") {
        const std::optional<PositionSide> side = side_at(w, 2);
        if (!side || !w.has(4)) {
            return std::nullopt;
        }
        const auto qty = read_number(w.all()[4]);
        if (!qty) {
            return std::nullopt;
        }
        Json& r = with_action(std::string("OPEN_") + position_side_text(*side));
        r["symbol"] = w.upper(3);
        r["qty"] = *qty;
        return r;
    }
    if (sub == "close") {
        const std::optional<PositionSide> side = side_at(w, 2);
        const std::size_t symbol_at = side ? 3 : 2;
        if (!w.has(symbol_at)) {
            return std::nullopt;
        }
        auto qty = close_qty(w.all(), symbol_at + 1);
        if (!qty) {
            return std::nullopt;
        }
        Json& r = with_action(side ? std::string("CLOSE_") + position_side_text(*side) : "CLOSE");
        r["symbol"] = w.upper(symbol_at);
        r["qty"] = std::move(*qty);
        return r;
    }
    if (sub == "set") {
        const std::string what = w.lower(2);
        if (!w.has(4)) {
            return std::nullopt;
        }
        if (what == "leverage") {
            const auto leverage = read_whole_number(w.all()[4]);
            if (!leverage) {
                return std::nullopt;
            }
            Json& r = with_action("SET_LEVERAGE");
            r["symbol"] = w.upper(3);
            r["leverage"] = *leverage;
            return r;
        }
        if (what == "margin") {
            const std::string margin = w.lower(4);
            if (margin != "cross" && margin != "isolated") {
                return std::nullopt;
            }
            Json& r = with_action("SET_MARGIN");
            r["symbol"] = w.upper(3);
            r["margin"] = margin;
            return r;
        }
        return std::nullopt;
    }
    if (sub == "cancel") {
        if (w.lower(2) != "all" || !w.has(3)) {
            return std::nullopt;
        }
        Json& r = with_action("CANCEL_ALL");
        r["symbol"] = w.upper(3);
        return r;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decimal_point_form(std::string_view word) {
    std::string text(word);
    const auto commas = std::count(text.begin(), text.end(), ',');
    if (commas == 0) {
        return text;
    }
    // "1,000.5" and "1.000,5" could each mean two numbers: neither is read.
    if (commas > 1 || text.find('.') != std::string::npos) {
        return std::nullopt;
    }
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

Json with_decimal_points(const Json& payload) {
    if (!payload.is_object()) {
        return payload;
    }
    Json out = payload;
    for (const char* key : DECIMAL_KEYS) {
        const auto it = out.find(key);
        if (it == out.end() || !it->is_string()) {
            continue;
        }
        const std::string& text = it->get_ref<const std::string&>();
        if (text.find(',') == std::string::npos) {
            continue;
        }
        if (const auto point = decimal_point_form(common::trim(text));
            point && common::parse_double(*point)) {
            *it = *point;
        }
    }
    return out;
}

std::optional<Json> _parse_command(std::string_view text) {
    const std::string trimmed = common::trim(text);
    if (trimmed.empty() || trimmed.front() != '/') {
        return std::nullopt;
    }
    const Words w(split_words(trimmed));
    if (w.size() < 2) {
        return std::nullopt;
    }
    std::string kind = w.lower(0);
    kind.erase(0, kind.find_first_not_of('/'));

    Json record = Json::object();
    record["kind"] = kind;
    record["action"] = nullptr;
    record["raw_text"] = trimmed;

    const std::string sub = w.lower(1);
    if (kind == "runner") {
        if (sub != "ping") {
            return std::nullopt;
        }
        record["action"] = "RUNNER_PING";
        return record;
    }
    if (kind == "bot") {
        if (sub != "start" && sub != "stop" && sub != "status") {
            return std::nullopt;
        }
        record["action"] = "BOT_" + common::to_upper(sub);
        return record;
    }
    if (kind == "trade") {
        return parse_trade(w, std::move(record));
    }
    return std::nullopt;
}

}  // namespace zerva::runner
