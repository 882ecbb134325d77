#pragma once
// Keeps a request that is not safe to repeat (a POST places an order) from reaching the peer
// twice, and from going out on a connection that has sat idle long enough for the peer to be
// closing it.
//
// libcurl resends a request on a fresh connection, without telling the caller, when a reused
// connection dies before any byte of the reply arrived. The peer may have received and acted on
// the first copy before it closed (a crash, an idle time-out racing the request), so for such a
// request the resend is refused and the call fails as a connection error instead.

#include <curl/curl.h>

#include <string>

namespace zerva::net {

// Below the shortest idle time-out common servers apply to kept-alive connections (5 s for
// Node.js and uvicorn), less a margin for the request's travel time. The runner's own traffic
// (a poll every 2 s, a command's calls milliseconds apart) stays well inside it.
inline constexpr double UNSAFE_REUSE_MAX_IDLE_SECONDS = 3.0;

// GET and HEAD change nothing at the peer (RFC 9110, safe methods): a resend is harmless and
// saves a read whose kept-alive connection died in the meantime.
bool is_replay_safe(const std::string& method);

// One per transfer. attach() hooks the pre-request callback, which libcurl calls each time it
// is about to send the request: the first time, after a redirect, and before a silent resend.
// A second call with no reply byte seen since the first is the resend.
class SendOnceGuard {
  public:
    explicit SendOnceGuard(bool forbid_resend) : _forbid_resend(forbid_resend) {}
    void attach(CURL* handle);
    // Called for every header line and body chunk of the reply.
    void reply_seen() { _reply_seen = true; }
    bool resend_refused() const { return _refused; }

  private:
    static int on_prereq(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);

    bool _forbid_resend;
    int _sends = 0;
    bool _reply_seen = false;
    bool _refused = false;
};

}  // namespace zerva::net
