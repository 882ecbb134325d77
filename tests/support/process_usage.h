#pragma once
// What a process holds right now, read from /proc: resident memory, open descriptors, threads.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zerva::testing {

// Under AddressSanitizer freed memory waits in a quarantine and every block carries red zones, and
// ThreadSanitizer keeps shadow memory and histories per access, so resident memory grows with the
// work done whether or not anything leaks: flat-memory checks hold only in the plain builds
// (leaks are LeakSanitizer's to find in the ASan one).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool RSS_IS_MEANINGFUL = false;
#else
inline constexpr bool RSS_IS_MEANINGFUL = true;
#endif

struct ProcessUsage {
    long rss_kib = 0;
    long fds = 0;
    long threads = 0;

    // Of the given process; -1 in a field that could not be read (the process is gone).
    static ProcessUsage of(const std::string& pid) {
        const std::filesystem::path proc = "/proc/" + pid;
        ProcessUsage u;
        u.rss_kib = -1;
        std::ifstream status(proc / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) {
                u.rss_kib = std::stol(line.substr(6));
            }
        }
        u.fds = entries(proc / "fd");
        u.threads = entries(proc / "task");
        return u;
    }
    static ProcessUsage of(pid_t pid) { return of(std::to_string(pid)); }
    static ProcessUsage now() { return of(std::string("self")); }

  private:
    static long entries(const std::filesystem::path& dir) {
        std::error_code ec;
        long n = 0;
        for (auto it = std::filesystem::directory_iterator(dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return ec && n == 0 ? -1 : n;
    }
};

}  // namespace zerva::testing
