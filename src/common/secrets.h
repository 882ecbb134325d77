#pragma once
// Secret values by value: the exchange key and secret, the runner token and the store key are
// remembered when the program meets them, and cut out of every log line and every text the
// program sends on (event payloads, error messages), however the text spells them: plainly or
// behind JSON escapes ("\u0048KEY...").

#include <string>
#include <string_view>
#include <vector>

namespace zerva::common {

// Shorter values are left alone: replacing them would mangle ordinary words while hiding
// nothing worth hiding (real keys and tokens are 16 characters and more).
inline constexpr std::size_t MIN_SECRET_LENGTH = 8;
inline constexpr const char* REDACTED = "***";

// Adds a value to the process's secrets (the newest few are kept); a short one is ignored.
void remember_secret(std::string_view value);
// `text` with every occurrence of a remembered secret replaced by "***".
std::string redact_secrets(std::string_view text);
// The same for the given values only. An occurrence is found in the text as written and in its
// reading with JSON escapes decoded; the whole written span (escapes included) is replaced.
std::string redact_values(std::string_view text, const std::vector<std::string>& secrets);
// The first `chars` characters (UTF-8) of the redacted text: the cut comes after the redaction,
// so a secret across it leaves no part of itself behind.
std::string redacted_prefix(std::string_view text, std::size_t chars);

}  // namespace zerva::common
