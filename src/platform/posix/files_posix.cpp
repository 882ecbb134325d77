#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/uuid.h"
#include "platform/files.h"

namespace zerva::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Closes the descriptor on every path out.
class Fd {
  public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release_close() {
        const int rc = ::close(_fd);
        _fd = -1;
        return rc;
    }
    void reset() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

  private:
    int _fd;
};

}  // namespace

void create_private_dir(const fs::path& dir) {
    if (fs::is_directory(dir)) {
        return;
    }
    if (dir.has_parent_path() && !dir.parent_path().empty()) {
        fs::create_directories(dir.parent_path());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("create directory", dir, errno);
    }
    if (!fs::is_directory(dir)) {
        fail("create directory", dir, ENOTDIR);
    }
}

void write_file_atomic(const fs::path& path, const std::string& content) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path tmp = folder / ("." + path.filename().string() + ".tmp-" + common::uuid4().substr(0, 8));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        fail("open", tmp, errno);
    }
    const auto cleanup_fail = [&](const char* what, int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        fail(what, path, err);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const auto n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            cleanup_fail("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        cleanup_fail("fsync", errno);
    }
    if (fd.release_close() != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("close", path, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("rename", path, err);
    }
}

std::string read_file_or_throw(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        fail("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        fail("stat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        fail("read", path, EISDIR);
    }
    std::string out;
    char buf[65536];
    while (true) {
        const auto n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> read_file(const fs::path& path) {
    try {
        return read_file_or_throw(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const char* line_ending() {
    return "\n";
}

}  // namespace zerva::platform
