#pragma once
// The bridge's connection layer (bridge_http) reaches below cpp-httplib's public interface, so it
// is pinned to the version whose internals were read and tested. What it uses, and why:
//   - Server::process_and_close_socket(socket_t), a private virtual, overridden: every accepted
//     connection is served on a thread of its own within the bridge's deadlines, the oldest
//     unfinished one dropped at the cap, and the socket lingered on after the answer; the
//     library's own allows a fixed time-out per read, however many reads, and closes at once.
//   - Server::process_request(Stream&, bool, bool&, const std::function<void(Request&)>&),
//     protected: parses and routes one request read through the bridge's DeadlineStream.
//   - Server::svr_sock_, protected: the listening socket, to widen its backlog (the library
//     listens with 5) and to hand it to the tests, which check who may bind its port.
//   - Response::content_length_: tells whether an error answer already has a body.
//   - The Stream interface's exact set of virtuals, which DeadlineStream implements.
// A new version may rename, re-sign or stop calling any of them without a compile error (a
// virtual no longer called, a different meaning of the flags): read them again in the new
// header, run the bridge's tests, then add the version here.

#include <httplib.h>

#include <string_view>

namespace zerva::bridge {

inline constexpr std::string_view HTTPLIB_TESTED_VERSION = "0.11.4";

static_assert(std::string_view(CPPHTTPLIB_VERSION) == HTTPLIB_TESTED_VERSION,
              "untested cpp-httplib version: the bridge relies on its internals "
              "(process_and_close_socket, process_request, svr_sock_) as cpp-httplib 0.11.4 has them; "
              "see src/bridge/httplib_pin.h");

}  // namespace zerva::bridge
