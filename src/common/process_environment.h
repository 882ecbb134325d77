#pragma once
// The process environment as "KEY=VALUE" entries in UTF-8, the form the settings store keeps.
// Windows gives the narrow environment in the ANSI code page, which mangles (or drops) any
// character outside it, such as a profile folder C:\Users\Niccolò: there it is read wide.

#include <string>
#include <vector>

namespace zerva::common {

std::vector<std::string> process_environment_entries();

}  // namespace zerva::common
