#pragma once
// The process environment as "KEY=VALUE" entries in UTF-8, the form the settings store keeps.
// Windows gives the narrow environment in the ANSI code page, which mangles (or drops) any
// character outside it, such as a profile folder C:\Users\Niccolò: there it is read wide.

#include <string>
#include <vector>

namespace zerva::common {

std::vector<std::string> process_environment_entries();

#ifdef _WIN32
// The entries of a Windows environment block (NUL-separated UTF-16 strings ending with an
// empty one, as GetEnvironmentStringsW returns it), each converted to UTF-8.
std::vector<std::string> utf8_environment_entries(const wchar_t* block);
#endif

}  // namespace zerva::common
