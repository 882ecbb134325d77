#include "common/secrets.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text_forms.h"

namespace zerva::common {

namespace {

// Longer than any key, secret or token, so a value across a cut is still seen whole.
constexpr std::size_t CUT_MARGIN = 512;
// Far more than one profile has at once: keys tried through the bridge are remembered too, and a
// run of them must not push the ones in use out.
constexpr std::size_t KEPT_SECRETS = 64;

// Every log line reads the values: a new list replaces the old one, so a reader only copies a
// pointer.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<const std::deque<std::string>> values = std::make_shared<const std::deque<std::string>>();
};

Registry& registry() {
    static Registry r;
    return r;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) {
            return std::nullopt;
        }
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char short_escape(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '/':
            return c;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return '\0';
    }
}

// The text with JSON escapes decoded, and for each decoded byte the written span it came from.
struct Decoded {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// One escape at `i` (a backslash): its bytes appended, the written length returned; 0 when the
// backslash starts no escape.
std::size_t decode_escape(std::string_view raw, std::size_t i, std::string& out) {
    if (i + 1 >= raw.size()) {
        return 0;
    }
    if (raw[i + 1] != 'u') {
        const char c = short_escape(raw[i + 1]);
        if (c == '\0') {
            return 0;
        }
        out.push_back(c);
        return 2;
    }
    const auto unit = hex4(raw, i + 2);
    if (!unit) {
        return 0;
    }
    std::uint32_t cp = *unit;
    std::size_t length = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < raw.size() && raw[i + 6] == '\\' && raw[i + 7] == 'u') {
        if (const auto low = hex4(raw, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            length = 12;
        }
    }
    append_utf8(out, cp);
    return length;
}

Decoded decode_escapes(std::string_view raw) {
    Decoded d;
    d.text.reserve(raw.size());
    d.spans.reserve(raw.size());
    std::string bytes;
    for (std::size_t i = 0; i < raw.size();) {
        bytes.clear();
        std::size_t length = raw[i] == '\\' ? decode_escape(raw, i, bytes) : 0;
        if (length == 0) {
            bytes.push_back(raw[i]);
            length = 1;
        }
        for (const char c : bytes) {
            d.text.push_back(c);
            d.spans.emplace_back(i, i + length);
        }
        i += length;
    }
    return d;
}

// Written spans to replace, sorted and merged.
template <class Values>
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view raw, const Values& secrets) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (secrets.empty()) {
        return spans;
    }
    const bool escaped = raw.find('\\') != std::string_view::npos;
    const Decoded decoded = escaped ? decode_escapes(raw) : Decoded{};
    for (const auto& s : secrets) {
        if (s.size() < MIN_SECRET_LENGTH) {
            continue;
        }
        for (auto at = raw.find(s); at != std::string_view::npos; at = raw.find(s, at + s.size())) {
            spans.emplace_back(at, at + s.size());
        }
        if (!escaped) {
            continue;
        }
        for (auto at = decoded.text.find(s); at != std::string::npos;
             at = decoded.text.find(s, at + s.size())) {
            spans.emplace_back(decoded.spans[at].first, decoded.spans[at + s.size() - 1].second);
        }
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto& span : spans) {
        if (!merged.empty() && span.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, span.second);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

std::string replace_spans(std::string_view text,
                          const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    if (spans.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (const auto& [from, to] : spans) {
        out.append(text.substr(last, from - last));
        out.append(REDACTED);
        last = to;
    }
    out.append(text.substr(last));
    return out;
}

}  // namespace

void remember_secret(std::string_view value) {
    if (value.size() < MIN_SECRET_LENGTH) {
        return;
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::find(r.values->begin(), r.values->end(), value) != r.values->end()) {
        return;
    }
    auto next = std::make_shared<std::deque<std::string>>(*r.values);
    next->emplace_back(value);
    if (next->size() > KEPT_SECRETS) {
        next->pop_front();
    }
    r.values = std::move(next);
}

std::string redact_secrets(std::string_view text) {
    std::shared_ptr<const std::deque<std::string>> secrets;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        secrets = r.values;
    }
    return replace_spans(text, secret_spans(text, *secrets));
}

std::string redact_values(std::string_view text, const std::vector<std::string>& secrets) {
    return replace_spans(text, secret_spans(text, secrets));
}

std::string redacted_prefix(std::string_view text, std::size_t chars) {
    return utf8_prefix(redact_secrets(utf8_prefix(text, chars + CUT_MARGIN)), chars);
}

}  // namespace zerva::common
