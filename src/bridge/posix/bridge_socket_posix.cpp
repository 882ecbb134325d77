#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/bridge_socket.h"

namespace zerva::bridge::detail {

int poll_socket(socket_t sock, SocketWait wait, int timeout_ms) {
    pollfd fd{};
    fd.fd = sock;
    fd.events = wait == SocketWait::readable ? POLLIN : POLLOUT;
    return ::poll(&fd, 1, timeout_ms);
}

bool poll_interrupted() {
    return errno == EINTR;
}

ssize_t send_some(socket_t sock, const char* data, std::size_t size) {
    return ::send(sock, data, size, MSG_NOSIGNAL);
}

ssize_t recv_some(socket_t sock, char* data, std::size_t size) {
    return ::recv(sock, data, size, 0);
}

void shutdown_write(socket_t sock) {
    ::shutdown(sock, SHUT_WR);
}

void shutdown_both(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
}

void close_socket(socket_t sock) {
    ::close(sock);
}

void own_port_options(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace zerva::bridge::detail
