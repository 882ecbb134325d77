#pragma once

#include <string>

namespace zerva::common {
// Version-4 UUID from the system's CSPRNG, 36-character lower-case hyphenated form.
std::string uuid4();
}  // namespace zerva::common
