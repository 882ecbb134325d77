#pragma once
// The socket calls of the bridge that differ between POSIX sockets and Winsock, one
// implementation per platform (posix/, win32/), chosen in this folder's CMakeLists.txt. The calls
// both share (getpeername, inet_ntop, listen) come with httplib.h, which includes each
// platform's socket headers.

#include <httplib.h>

#include <cstddef>

namespace zerva::bridge::detail {

enum class SocketWait { readable, writable };

// Waits up to `timeout_ms` for the socket to become ready: above 0 when it is, 0 at the time-out,
// below 0 on an error.
int poll_socket(socket_t sock, SocketWait wait, int timeout_ms);
// After poll_socket failed: true when a signal interrupted it, so the wait goes on.
bool poll_interrupted();

// At most `size` bytes, as send() and recv() count them; a connection gone is an error, never a
// signal that ends the process.
ssize_t send_some(socket_t sock, const char* data, std::size_t size);
ssize_t recv_some(socket_t sock, char* data, std::size_t size);

void shutdown_write(socket_t sock);
void shutdown_both(socket_t sock);
void close_socket(socket_t sock);

// The library's POSIX default adds SO_REUSEPORT, with which a second server binds the same port
// and shares its connections; its Windows default sets SO_REUSEADDR first, after which Windows
// refuses SO_EXCLUSIVEADDRUSE. The bridge must own its port, or fail to bind.
void own_port_options(socket_t sock);

}  // namespace zerva::bridge::detail
