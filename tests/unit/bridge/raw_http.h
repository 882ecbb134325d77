#pragma once
// A byte-exact HTTP/1.1 exchange for the bridge tests: the request goes out as written (so a
// broken Content-Length can be sent) and the answer is read to the end of the connection, with
// its header lines in wire order.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zerva::testing {

struct RawAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // wire order
    std::string body;
    std::string raw;

    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers) {
            if (strcasecmp(k.c_str(), name.c_str()) == 0) {
                out.push_back(v);
            }
        }
        return out;
    }
    // The one value of a header; "<missing>" or "<repeated>" otherwise, so a comparison fails.
    std::string header(const std::string& name) const {
        const auto v = values(name);
        if (v.empty()) {
            return "<missing>";
        }
        return v.size() == 1 ? v[0] : "<repeated>";
    }
};

inline RawAnswer raw_exchange(int port, const std::string& request, int timeout_ms = 5000) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    RawAnswer answer;
    char buf[8192];
    while (true) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        answer.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = answer.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return answer;
    }
    answer.body = answer.raw.substr(head_end + 4);
    std::size_t pos = answer.raw.find("\r\n");
    const std::string status_line = answer.raw.substr(0, pos);
    if (status_line.size() >= 12) {
        answer.status = std::stoi(status_line.substr(9, 3));
    }
    pos += 2;
    while (pos < head_end) {
        const auto eol = answer.raw.find("\r\n", pos);
        const std::string line = answer.raw.substr(pos, eol - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
        answer.headers.emplace_back(line.substr(0, colon), value);
        pos = eol + 2;
    }
    return answer;
}

// A POST with a correct Content-Length and optional extra header lines ("Name: value").
inline std::string post_request(const std::string& target, const std::string& body,
                                const std::vector<std::string>& extra = {},
                                const std::string& content_type = "application/json") {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : extra) {
        req += h + "\r\n";
    }
    req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
    return req;
}

// A connected loopback socket the test writes to at its own pace; closed with the object.
class RawConnection {
  public:
    explicit RawConnection(int port) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (_fd < 0) {
            throw std::runtime_error("socket");
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(_fd);
            throw std::runtime_error("connect");
        }
    }
    ~RawConnection() { ::close(_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False once the peer has closed.
    bool send(const std::string& bytes) {
        return ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void close_writing() { ::shutdown(_fd, SHUT_WR); }
    // Everything the peer sends until it closes; `timed_out` when it has not closed by then.
    std::string read_to_end(int timeout_ms, bool& timed_out) {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buf[8192];
        timed_out = false;
        while (true) {
            const auto n = ::recv(_fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                timed_out = true;
                break;
            }
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int _fd;
};

}  // namespace zerva::testing
