#pragma once
// Where the program's resources (assets/ZervaRunner.ico) are found.

#include <string>

namespace zerva::shell {

// True in an installed build (CMake option ZERVA_PACKAGED).
bool is_packaged();

// A relative resource path resolved to an absolute path string: against the executable's folder
// in an installed build, else against the source tree the program was built from. Existence
// is not checked.
std::string get_resource_path(const std::string& relative_path);

}  // namespace zerva::shell
