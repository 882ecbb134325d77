#include "shell/resource_path.h"

#include <filesystem>

#include "platform/paths.h"

namespace zerva::shell {

namespace fs = std::filesystem;

bool is_packaged() {
#ifdef ZERVA_PACKAGED
    return true;
#else
    return false;
#endif
}

std::string get_resource_path(const std::string& relative_path) {
#ifdef ZERVA_PACKAGED
    const fs::path base = platform::executable_dir();
#else
    // A development run keeps its resources in the source tree, beside src/.
    const fs::path base = fs::path(ZERVA_SOURCE_DIR);
#endif
    return platform::path_text(fs::absolute(base / fs::path(relative_path)).lexically_normal());
}

}  // namespace zerva::shell
