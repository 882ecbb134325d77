#pragma once
// One HTTP peer over libcurl: one easy handle reused for every request (keep-alive), TLS
// verification always on, redirects followed, a time-out per request. Thread-safe: calls on
// one session are serialised. A request other than GET or HEAD reuses the kept-alive
// connection only when it was last used moments ago, and is never sent twice (request_once.h).

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zerva::common {
class Clock;
}

namespace zerva::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 4U * 1024U * 1024U;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    double timeout_seconds = 10.0;
    // Off for peers that get credentials in custom headers: libcurl would send those headers
    // on to whatever host a redirect names.
    bool follow_redirects = true;
    // Reply bodies past this size fail the call as a ConnectionError instead of being read
    // whole: a hostile or broken peer must not be able to fill the memory.
    std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // reason phrase of the status line ("OK", "Unauthorized")
    Headers headers;
    std::string body;  // UTF-8; undecodable bytes dropped
    // First header of that name, case-insensitive.
    std::optional<std::string> header(const std::string& name) const;
};

// No reply at all: refused, no route, name not resolved, time-out, dropped connection.
// request_sent: the request had gone out on the wire, so the peer may have acted on it.
class ConnectionError : public std::runtime_error {
  public:
    enum class Kind { refused, timeout, resolve, other };
    ConnectionError(Kind kind, const std::string& reason, bool request_sent = false)
        : std::runtime_error(reason), _kind(kind), _request_sent(request_sent) {}
    Kind kind() const { return _kind; }
    const char* reason() const { return what(); }
    bool request_sent() const { return _request_sent; }

  private:
    Kind _kind;
    bool _request_sent;
};

// A request that could not be made at all, without the peer's part in it: a malformed address,
// an unsupported protocol, a reply that is not HTTP, too many redirects. Not a ConnectionError.
class RequestError : public std::runtime_error {
  public:
    explicit RequestError(const std::string& reason) : std::runtime_error(reason) {}
};

// A reply with status 400 or above.
class HttpStatusError : public std::runtime_error {
  public:
    HttpStatusError(long status, std::string reason, std::string body);
    long status() const { return _status; }
    const std::string& reason() const { return _reason; }
    const std::string& body() const { return _body; }

  private:
    long _status;
    std::string _reason;
    std::string _body;
};

class HttpSession {
  public:
    HttpSession();
    // The clock that measures how long the connection has been idle (tests pass a fake one).
    explicit HttpSession(std::shared_ptr<common::Clock> clock);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Any status comes back as a response; failing to resolve, connect (TLS included), send or
    // receive in time throws ConnectionError, any other failure RequestError. A header name or
    // value holding a control character throws RequestError before anything is sent (so does
    // set_default_headers).
    HttpResponse request(const HttpRequest& req);
    // As request(), but a status of 400 or above throws HttpStatusError.
    HttpResponse request_checked(const HttpRequest& req);
    // Headers sent with every request; a request's own header of the same name wins.
    void set_default_headers(Headers headers);

  private:
    struct Impl;
    std::mutex _mutex;
    std::unique_ptr<Impl> _impl;
};

// The wait a reply's Retry-After header asks for, in seconds from `now`: delta-seconds or an
// HTTP date (a date already past is 0). Absent when there is no such header or it cannot be read.
std::optional<double> retry_after_seconds(const HttpResponse& response,
                                          std::chrono::system_clock::time_point now);

// Percent-encoding of one query component (RFC 3986 unreserved characters kept).
std::string url_encode(const std::string& value);

}  // namespace zerva::net
