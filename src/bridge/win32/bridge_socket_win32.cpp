#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "bridge/bridge_socket.h"

namespace zerva::bridge::detail {

namespace {

// Winsock counts bytes in an int; one call moves at most that many.
int io_length(std::size_t n) {
    return static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(INT_MAX)));
}

}  // namespace

int poll_socket(socket_t sock, SocketWait wait, int timeout_ms) {
    WSAPOLLFD fd{};
    fd.fd = sock;
    fd.events = wait == SocketWait::readable ? POLLIN : POLLOUT;
    return ::WSAPoll(&fd, 1, timeout_ms);
}

bool poll_interrupted() {
    return false;
}

ssize_t send_some(socket_t sock, const char* data, std::size_t size) {
    return ::send(sock, data, io_length(size), 0);
}

ssize_t recv_some(socket_t sock, char* data, std::size_t size) {
    return ::recv(sock, data, io_length(size), 0);
}

void shutdown_write(socket_t sock) {
    ::shutdown(sock, SD_SEND);
}

void shutdown_both(socket_t sock) {
    ::shutdown(sock, SD_BOTH);
}

void close_socket(socket_t sock) {
    ::closesocket(sock);
}

void own_port_options(socket_t sock) {
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace zerva::bridge::detail
