#pragma once
// A loopback port that was free a moment ago and has no listener now, for refused connections.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace zerva::testing {

// Binds port 0 without listening, reads the port given and closes the socket again. Throws
// when the system refuses, so a test cannot go on with a port it never had.
inline int unused_port() {
#ifdef _WIN32
    // Reference-counted: one more start-up per call does no harm.
    WSADATA wsa{};
    WSAStartup(MAKEWORD(2, 2), &wsa);
    using Socket = SOCKET;
    using Length = int;
    const auto close_socket = [](Socket s) { ::closesocket(s); };
    const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET) {
#else
    using Length = socklen_t;
    const auto close_socket = [](int s) { ::close(s); };
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
#endif
        throw std::runtime_error("unused_port: no socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    auto len = static_cast<Length>(sizeof addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    close_socket(fd);
    if (!ok) {
        throw std::runtime_error("unused_port: bind or getsockname failed");
    }
    return ntohs(addr.sin_port);
}

}  // namespace zerva::testing
