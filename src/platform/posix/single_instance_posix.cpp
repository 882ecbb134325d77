#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/files.h"
#include "platform/single_instance.h"

namespace zerva::platform {

struct SingleInstance::Impl {
    int fd = -1;
};

SingleInstance::SingleInstance(const std::filesystem::path& config_dir) : _impl(std::make_unique<Impl>()) {
    try {
        create_private_dir(config_dir);
    } catch (const std::exception& e) {
        _error = e.what();
        return;
    }
    const auto path = config_dir / SINGLE_INSTANCE_LOCK_FILE;
    // Opened without truncating: a second copy leaves the file exactly as it found it.
    _impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_impl->fd < 0) {
        _error = std::strerror(errno);
        return;
    }
    if (::flock(_impl->fd, LOCK_EX | LOCK_NB) == 0) {
        _state = State::acquired;
        return;
    }
    const int err = errno;
    if (err == EWOULDBLOCK) {
        _state = State::held_elsewhere;
    } else {
        _error = std::strerror(err);
    }
    ::close(_impl->fd);
    _impl->fd = -1;
}

SingleInstance::~SingleInstance() {
    if (_impl && _impl->fd >= 0) {
        ::close(_impl->fd);  // releases the lock
    }
}

}  // namespace zerva::platform
