#pragma once
// Where the program's resources (assets/ZervaRunner.ico) are found.

#include <filesystem>
#include <string>
#include <vector>

namespace zerva::shell {

// True in an installed build (CMake option ZERVA_PACKAGED).
bool is_packaged();

// The folders a resource is looked for in, first match wins: beside the executable (the
// Windows layout and the build tree), ../share/zerva-runner under it (an installed Linux
// layout), and in a development build the source tree.
std::vector<std::filesystem::path> resource_bases();

// A relative resource path resolved to an absolute path string: the first base holding it,
// else under the source tree (development) or the executable's folder (installed), so the
// caller's existence check reports it missing.
std::string get_resource_path(const std::string& relative_path);

}  // namespace zerva::shell
