#include "shell/resource_path.h"

#include <system_error>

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

std::vector<fs::path> resource_bases() {
    std::vector<fs::path> bases;
    const fs::path exe = platform::executable_dir();
    if (!exe.empty()) {
        bases.push_back(exe);
        bases.push_back(exe.parent_path() / "share" / "zerva-runner");
    }
#ifndef ZERVA_PACKAGED
    bases.push_back(fs::path(ZERVA_SOURCE_DIR));
#endif
    return bases;
}

std::string get_resource_path(const std::string& relative_path) {
    const auto bases = resource_bases();
    std::error_code ec;
    for (const auto& base : bases) {
        const fs::path candidate = fs::absolute(base / fs::path(relative_path), ec).lexically_normal();
        if (!ec && fs::exists(candidate, ec)) {
            return platform::path_text(candidate);
        }
    }
    // Nothing found: the rule's own base, the source tree in development, else the executable's.
#ifdef ZERVA_PACKAGED
    const fs::path fallback = bases.empty() ? fs::current_path(ec) : bases.front();
#else
    const fs::path fallback = fs::path(ZERVA_SOURCE_DIR);
#endif
    return platform::path_text(fs::absolute(fallback / fs::path(relative_path), ec).lexically_normal());
}

}  // namespace zerva::shell
