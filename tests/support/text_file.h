#pragma once
// Whole-file reads for assertions on what the code under test wrote.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zerva::testing {

// The bytes of the file as they are; empty when it cannot be opened.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace zerva::testing
