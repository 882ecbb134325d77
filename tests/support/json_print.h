#pragma once
// Included into every test program: a failed comparison of JSON values prints them as JSON text
// instead of as raw bytes or element by element.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>

namespace nlohmann {

// Found by argument-dependent lookup for both JSON flavours the code uses.
inline void PrintTo(const json& value, std::ostream* os) {
    *os << value.dump();
}
inline void PrintTo(const ordered_json& value, std::ostream* os) {
    *os << value.dump();
}

}  // namespace nlohmann
