#pragma once
// One running copy of the desktop program per configuration folder. POSIX: an advisory lock
// (flock) on `runner.lock` in the folder; Windows: a named mutex in the user's session. Both
// go with the process that holds them, however it ends, so a killed copy never blocks the next.

#include <filesystem>
#include <memory>
#include <string>

namespace zerva::platform {

class SingleInstance {
  public:
    enum class State {
        acquired,        // this process is the one copy
        held_elsewhere,  // another live process holds it
        unavailable,     // the lock could not be tried (error()); the start goes on unguarded
    };

    // Tries once, without waiting. On POSIX the folder is created (user-only) when missing; no
    // other file in it is touched.
    explicit SingleInstance(const std::filesystem::path& config_dir);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    State state() const { return _state; }
    const std::string& error() const { return _error; }

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    State _state = State::unavailable;
    std::string _error;
};

// The name of the lock file (POSIX) in the configuration folder.
inline constexpr const char* SINGLE_INSTANCE_LOCK_FILE = "runner.lock";

}  // namespace zerva::platform
