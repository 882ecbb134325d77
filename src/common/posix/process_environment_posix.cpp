#include "common/process_environment.h"

extern char** environ;  // NOLINT: POSIX global

namespace zerva::common {

std::vector<std::string> process_environment_entries() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        out.emplace_back(*e);
    }
    return out;
}

}  // namespace zerva::common
