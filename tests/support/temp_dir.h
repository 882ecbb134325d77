#pragma once
// A fresh folder under the system temporary directory, removed with everything in it when the
// object goes. The name carries the process id and a counter, so parallel test processes and
// several folders in one test never meet.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace zerva::testing {

class TempDir {
  public:
    TempDir() {
        static std::atomic<int> counter{0};
        _path = std::filesystem::temp_directory_path() /
                ("zerva-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // A folder left by an earlier process with the same id must not leak into this test.
        std::filesystem::remove_all(_path, ec);
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }

  private:
    std::filesystem::path _path;
};

}  // namespace zerva::testing
