#pragma once
// A program of this build run as a separate process: its own environment and folder, standard
// output read line by line (or both streams written to a log file), signals, and a kill at the
// end whatever the test did.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zerva::testing {

// <build>/<relative>, found from the running test program's place in <build>/tests[/...].
inline std::filesystem::path build_program(const std::string& relative) {
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    while (!dir.empty() && dir.filename() != "tests") {
        dir = dir.parent_path();
    }
    return dir.parent_path() / relative;
}

// This process's environment, for a child that should see what the test sees.
inline std::vector<std::string> inherited_env() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        out.emplace_back(*e);
    }
    return out;
}

struct ChildOptions {
    std::vector<std::string> args;
    std::vector<std::string> env;  // "NAME=value", the whole environment
    std::filesystem::path cwd;     // empty: this process's
    // Empty: standard output is read through lines() and standard error is kept for
    // read_stderr(). Otherwise both go to this file, which a chatty program cannot fill up.
    std::filesystem::path log_file;
};

class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& exe, const ChildOptions& options) {
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        const bool piped = options.log_file.empty();
        if (piped && (::pipe(out) != 0 || ::pipe(err) != 0)) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> argv_text{exe.string()};
        argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_text = options.env;
        std::vector<char*> envp;
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string log = options.log_file.string();
        const std::string cwd = options.cwd.string();

        _pid = ::fork();
        if (_pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (_pid == 0) {
            if (piped) {
                ::dup2(out[1], 1);
                ::dup2(err[1], 2);
                ::close(out[0]);
                ::close(err[0]);
            } else {
                const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (piped) {
            ::close(out[1]);
            ::close(err[1]);
            _out = out[0];
            _err = err[0];
        }
    }
    ~ChildProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
        for (const int fd : {_out, _err}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return _pid; }

    // Lines of standard output up to and including the first for which `last` holds, or all
    // that came before the output ended or `limit` passed.
    std::vector<std::string> lines(const std::function<bool(const std::string&)>& last,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t nl;
            while ((nl = _buffer.find('\n')) != std::string::npos) {
                out.push_back(_buffer.substr(0, nl));
                _buffer.erase(0, nl + 1);
                if (last(out.back())) {
                    return out;
                }
            }
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char chunk[512];
            const ssize_t n = ::read(_out, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }
    std::vector<std::string> lines_until(const std::string& line,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return lines([&](const std::string& l) { return l == line; }, limit);
    }

    // Everything written to standard error so far (waits for its end once the process ended).
    std::string read_stderr() {
        std::string all;
        char chunk[512];
        pollfd p{_err, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::read(_err, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }

    void signal(int sig) { ::kill(_pid, sig); }
    // The exit code, or -1 when a signal ended it.
    int wait() {
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // wait(), but no longer than `limit`; empty when the process still runs.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10'000);
        }
        return std::nullopt;
    }

  private:
    pid_t _pid = -1;
    int _out = -1;
    int _err = -1;
    std::string _buffer;
};

}  // namespace zerva::testing
