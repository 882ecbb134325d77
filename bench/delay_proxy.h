#pragma once
// A TCP proxy on loopback that holds every HTTP request for a fixed delay before passing it on,
// so a peer on this machine answers as if it were a network round trip away; the first request
// of a connection waits one delay more, the round trip of the TCP handshake (a TLS handshake,
// one or two more on a real network, is not modelled). One upstream
// connection per accepted connection, so the server behind it counts the client's connections
// as they are. It logs each request (arrival time, method, path, body) for the benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zerva::bench {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ProxiedRequest {
    SteadyTime arrived;
    std::string method;
    std::string path;
    std::string body;
    // From passing the request on to the first byte of the answer: the server's own time.
    std::chrono::microseconds server_time{0};
};

class DelayProxy {
  public:
    DelayProxy(int upstream_port, std::chrono::microseconds delay) : _upstream(upstream_port), _delay(delay) {
        _listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = loopback(0);
        if (::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(_listen, 64) != 0) {
            throw std::runtime_error("DelayProxy: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _acceptor = std::thread([this] { accept_loop(); });
    }
    ~DelayProxy() {
        ::shutdown(_listen, SHUT_RDWR);
        _acceptor.join();
        std::vector<std::thread> threads;
        std::vector<int> fds;
        {
            std::lock_guard lock(_mutex);
            for (const int fd : _fds) {
                ::shutdown(fd, SHUT_RDWR);
            }
            threads.swap(_threads);
            fds.swap(_fds);
        }
        for (auto& t : threads) {
            t.join();
        }
        for (const int fd : fds) {
            ::close(fd);
        }
        ::close(_listen);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    int port() const { return _port; }
    long accepted() {
        std::lock_guard lock(_mutex);
        return _accepted;
    }
    std::vector<ProxiedRequest> requests() {
        std::lock_guard lock(_mutex);
        return _log;
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        return addr;
    }
    static void no_delay(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void accept_loop() {
        while (true) {
            const int client = ::accept(_listen, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr = loopback(_upstream);
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            no_delay(client);
            no_delay(server);
            std::lock_guard lock(_mutex);
            ++_accepted;
            _fds.push_back(client);
            _fds.push_back(server);
            auto pending = std::make_shared<Pending>();
            _threads.emplace_back(
                [this, client, server, pending] { requests_upstream(client, server, *pending); });
            _threads.emplace_back(
                [this, client, server, pending] { replies_downstream(server, client, *pending); });
        }
    }

    // Frames requests by their head and Content-Length (the runner sends no chunked bodies) and
    // forwards each one its delay after it arrived.
    // The request of a connection waiting for its answer (the runner never pipelines).
    struct Pending {
        std::mutex mutex;
        std::size_t index = 0;
        SteadyTime forwarded{};
        bool waiting = false;
    };

    void requests_upstream(int client, int server, Pending& pending) {
        std::string buffer;
        char chunk[16384];
        bool open = true;
        bool first = true;
        while (open) {
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            const SteadyTime arrived = std::chrono::steady_clock::now();
            buffer.append(chunk, static_cast<std::size_t>(n));
            while (open) {
                const auto head_end = buffer.find("\r\n\r\n");
                if (head_end == std::string::npos) {
                    break;
                }
                const std::size_t total = head_end + 4 + content_length(buffer.substr(0, head_end));
                if (buffer.size() < total) {
                    break;
                }
                ProxiedRequest req{arrived, {}, {}, buffer.substr(head_end + 4, total - head_end - 4)};
                const auto sp1 = buffer.find(' ');
                const auto sp2 = buffer.find(' ', sp1 + 1);
                req.method = buffer.substr(0, sp1);
                req.path = buffer.substr(sp1 + 1, sp2 - sp1 - 1);
                std::size_t index;
                {
                    std::lock_guard lock(_mutex);
                    index = _log.size();
                    _log.push_back(req);
                }
                std::this_thread::sleep_until(arrived + (first ? 2 * _delay : _delay));
                first = false;
                {
                    std::lock_guard lock(pending.mutex);
                    pending.index = index;
                    pending.forwarded = std::chrono::steady_clock::now();
                    pending.waiting = true;
                }
                open = send_all(server, buffer.data(), total);
                buffer.erase(0, total);
            }
        }
        ::shutdown(server, SHUT_WR);
    }

    static std::size_t content_length(const std::string& head) {
        std::string lower(head.size(), ' ');
        for (std::size_t i = 0; i < head.size(); ++i) {
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(head[i])));
        }
        const auto at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    void replies_downstream(int server, int client, Pending& pending) {
        char chunk[16384];
        while (true) {
            const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            {
                std::lock_guard lock(pending.mutex);
                if (pending.waiting) {
                    pending.waiting = false;
                    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - pending.forwarded);
                    std::lock_guard log_lock(_mutex);
                    _log[pending.index].server_time = took;
                }
            }
            if (!send_all(client, chunk, static_cast<std::size_t>(n))) {
                break;
            }
        }
        // The server closed (or the client went): close both ends, as a network would.
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }

    int _upstream;
    std::chrono::microseconds _delay;
    int _listen = -1;
    int _port = 0;
    std::thread _acceptor;
    std::mutex _mutex;
    std::vector<std::thread> _threads;
    std::vector<int> _fds;
    std::vector<ProxiedRequest> _log;
    long _accepted = 0;
};

}  // namespace zerva::bench
