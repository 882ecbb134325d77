// The text forms take any value they are given: JSON of any shape, any bytes as text.

#include "common/text_forms.h"
#include "fuzz/fuzz_support.h"

using zerva::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zerva::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace c = zerva::common;
    const auto text = zerva::fuzz::as_text(data, size);
    (void)c::text_quoted(text);
    (void)c::trim(text);
    (void)c::to_upper(text);
    (void)c::parse_double(text);
    (void)c::is_valid_utf8(text);
    (void)c::has_control_chars(text);
    (void)c::utf8_prefix(text, size / 2);
    (void)c::text_str(Json(std::string(text)));
    (void)c::text_repr(Json(std::string(text)));
    if (const auto value = zerva::fuzz::as_any_json(text)) {
        (void)c::text_str(*value);
        (void)c::text_repr(*value);
        // format_log takes its arguments by copy, which only depth-bounded values (all the
        // product ever parses) can afford.
        (void)c::format_log("%s %r %% %s",
                            {Json(std::string(text)), value->is_structured() ? Json() : *value});
        if (value->is_number()) {
            const double d = value->get<double>();
            (void)c::text_float(d);
            (void)c::text_fixed(d, static_cast<int>(size % 12));
        }
    }
    return 0;
}
