#include "shell/resource_path.h"

#include <system_error>

#include "platform/paths.h"

namespace zerva::shell {

namespace fs = std::filesystem;

namespace {

// A development build finds the source tree's resources, but only while it runs from its own
// build tree: a copy installed elsewhere must find its installed ones or none.
bool runs_from_build_tree(const fs::path& exe_dir) {
#ifdef ZERVA_PACKAGED
    (void)exe_dir;
    return false;
#else
    const fs::path build = fs::path(ZERVA_BINARY_DIR).lexically_normal();
    const auto rel = exe_dir.lexically_normal().lexically_relative(build);
    return !exe_dir.empty() && !rel.empty() && *rel.begin() != "..";
#endif
}

}  // namespace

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
    if (runs_from_build_tree(exe)) {
        bases.emplace_back(ZERVA_SOURCE_DIR);
    }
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
    // Nothing found: the source tree in development, else the executable's folder.
    const fs::path exe = platform::executable_dir();
    fs::path fallback = runs_from_build_tree(exe) ? fs::path(ZERVA_SOURCE_DIR) : exe;
    if (fallback.empty()) {
        fallback = fs::current_path(ec);
    }
    return platform::path_text(fs::absolute(fallback / fs::path(relative_path), ec).lexically_normal());
}

}  // namespace zerva::shell
