#pragma once
// Windows only: the reading of an environment block, apart so that its tests can give it one.

#include <string>
#include <vector>

namespace zerva::common {

// The entries of a Windows environment block (NUL-separated UTF-16 strings ending with an
// empty one, as GetEnvironmentStringsW returns it), each converted to UTF-8.
std::vector<std::string> utf8_environment_entries(const wchar_t* block);

}  // namespace zerva::common
