#include "common/console_line.h"

#include <iostream>

namespace zerva::common {

void console_line(std::string_view line) {
    std::cout << line << std::endl;
}

}  // namespace zerva::common
