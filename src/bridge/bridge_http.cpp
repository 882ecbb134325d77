#include "bridge/bridge_http.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/bridge_socket.h"

namespace zerva::bridge {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Header bytes a request may send; a browser's are well under 2 KiB. Without a cap a client
// could grow the header buffer for as long as its deadline lets it.
constexpr std::size_t MAX_HEAD_BYTES = 32 * 1024;
// After the answer, what the client still sends is read and dropped for this long (or this
// much) before the socket is closed: closing with unread bytes sends a reset, which can
// destroy the answer before the client has read it.
constexpr auto LINGER = std::chrono::milliseconds(1000);
constexpr std::size_t LINGER_MAX_BYTES = 1024 * 1024;
constexpr auto WRITE_TIMEOUT = std::chrono::milliseconds(5000);

using namespace detail;

// True when the socket is ready for `wait` before `deadline`.
bool wait_ready(socket_t sock, SocketWait wait, SteadyClock::time_point deadline) {
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int n = poll_socket(sock, wait, static_cast<int>(left.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && !poll_interrupted()) {
            return false;
        }
    }
}

std::string address_text(const sockaddr_storage& addr, int& port) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        port = ntohs(in->sin_port);
        ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        port = ntohs(in6->sin6_port);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    }
    return text.data();
}

// A connection whose reads end at a deadline counted from accept: first the first byte's, then
// the headers', then, once the request's body is wanted, the whole request's. The library reads
// the request line and headers a byte at a time, so the bytes are buffered here.
class DeadlineStream final : public httplib::Stream {
  public:
    DeadlineStream(socket_t sock, const ConnectionLimits& limits)
        : _sock(sock),
          _header_deadline(SteadyClock::now() + limits.header_timeout),
          _deadline(std::min(_header_deadline, SteadyClock::now() + limits.first_byte_timeout)),
          _request_deadline(SteadyClock::now() + limits.request_timeout) {}

    void begin_body() {
        _deadline = _request_deadline;
        _in_head = false;
    }

    bool is_readable() const override {
        return _pos < _len || wait_ready(_sock, SocketWait::readable, _deadline);
    }
    bool is_writable() const override {
        return wait_ready(_sock, SocketWait::writable, SteadyClock::now() + WRITE_TIMEOUT);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (_pos == _len) {
            const ssize_t filled = fill();
            if (filled <= 0) {
                return filled;
            }
        }
        std::size_t n = std::min(size, _len - _pos);
        if (_in_head) {
            if (_head_bytes + n > MAX_HEAD_BYTES) {
                return -1;
            }
            _head_bytes += n;
        }
        std::copy_n(_buffer.data() + _pos, n, ptr);
        _pos += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        return send_some(_sock, ptr, size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            ip = address_text(addr, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            ip = address_text(addr, port);
        }
    }
    socket_t socket() const override { return _sock; }

  private:
    // Bytes now in the buffer; 0 at the end of the stream, -1 at the deadline or on an error.
    ssize_t fill() {
        if (!wait_ready(_sock, SocketWait::readable, _deadline)) {
            return -1;
        }
        const ssize_t n = recv_some(_sock, _buffer.data(), _buffer.size());
        if (n <= 0) {
            return n;
        }
        if (_in_head) {
            _deadline = _header_deadline;
        }
        _pos = 0;
        _len = static_cast<std::size_t>(n);
        return n;
    }

    socket_t _sock;
    SteadyClock::time_point _header_deadline;
    SteadyClock::time_point _deadline;
    SteadyClock::time_point _request_deadline;
    bool _in_head = true;
    std::size_t _head_bytes = 0;
    std::array<char, 4096> _buffer{};
    std::size_t _pos = 0;
    std::size_t _len = 0;
};

// The stream of the connection this thread serves, for the routing step, which the library
// hands only the parsed request.
thread_local DeadlineStream* t_stream = nullptr;
// Set while the accept thread runs a connection it refuses (see ConnectionThreads).
thread_local bool t_refusing = false;

// What arrived of `length` body bytes before the end of the stream or the deadline.
std::string read_body(DeadlineStream& stream, std::size_t length) {
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = stream.read(body.data() + got, length - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return body;
}

// The answer is out; the client's own close (or the linger's end) ends the connection, which
// the caller then closes.
void linger_after_answer(socket_t sock) {
    shutdown_write(sock);
    const auto until = SteadyClock::now() + LINGER;
    std::array<char, 4096> sink{};
    std::size_t dropped = 0;
    while (dropped < LINGER_MAX_BYTES && wait_ready(sock, SocketWait::readable, until)) {
        const ssize_t n = recv_some(sock, sink.data(), sink.size());
        if (n <= 0) {
            break;
        }
        dropped += static_cast<std::size_t>(n);
    }
}

// One thread per connection, up to the cap. Past it, the oldest connection that has not sent
// its whole request is dropped to make room (a slot held by a silent or trickling client is the
// one to give up, never the newcomer's); a connection for which nothing can be dropped is closed
// at once on the accept thread. A dropped connection's thread may take a moment to end, so up to
// twice the cap of threads may be alive at once. Threads are detached and share the count with
// the queue, so the last of them may finish after the queue is gone; shutdown() waits until
// none is left.
class ConnectionThreads final : public httplib::TaskQueue {
  public:
    ConnectionThreads(std::size_t cap, std::function<bool()> drop_oldest, std::function<void()> abort_all)
        : _cap(cap), _drop_oldest(std::move(drop_oldest)), _abort_all(std::move(abort_all)) {}

    void enqueue(std::function<void()> fn) override {
        if (!take_slot()) {
            refuse(fn);
            return;
        }
        try {
            std::thread([state = _state, fn] {
                fn();
                state->release();
            }).detach();
        } catch (const std::system_error&) {
            _state->release();
            refuse(fn);
        }
    }

    void shutdown() override {
        _abort_all();
        std::unique_lock lock(_state->mutex);
        _state->cv.wait(lock, [&] { return _state->live == 0; });
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t live = 0;
        void release() {
            std::lock_guard lock(mutex);
            --live;
            cv.notify_all();
        }
    };

    bool take_slot() {
        {
            std::lock_guard lock(_state->mutex);
            if (_state->live < _cap) {
                ++_state->live;
                return true;
            }
        }
        if (!_drop_oldest()) {
            return false;
        }
        std::lock_guard lock(_state->mutex);
        if (_state->live >= 2 * _cap) {
            return false;
        }
        ++_state->live;
        return true;
    }

    // The library's task is "serve this socket"; run on the accept thread with the flag set, it
    // closes the socket instead.
    static void refuse(const std::function<void()>& fn) {
        t_refusing = true;
        fn();
        t_refusing = false;
    }

    std::size_t _cap;
    std::function<bool()> _drop_oldest;
    std::function<void()> _abort_all;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace

std::uint64_t ArrivalOrder::arrive() {
    std::lock_guard lock(_mutex);
    return _next_ticket++;
}

ArrivalOrder::Turn ArrivalOrder::wait_turn(std::uint64_t ticket) {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return _serving == ticket; });
    return Turn(*this);
}

ArrivalOrder::Turn::~Turn() {
    {
        std::lock_guard lock(_order->_mutex);
        ++_order->_serving;
    }
    _order->_cv.notify_all();
}

BridgeHttpServer::BridgeHttpServer(bridge::Handler& handler, ConnectionLimits limits)
    : _handler(handler), _limits(limits) {
    new_task_queue = [this] {
        return new ConnectionThreads(
            _limits.max_connections, [this] { return drop_oldest_unfinished(); },
            [this] { abort_connections(); });
    };
    set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return route(req, res); });
    // Statuses the library sets itself (an unreadable request line or header) get the bridge's
    // JSON answer too; answers that already have a body are left alone.
    set_error_handler(HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
        if (res.content_length_ > 0 || !res.body.empty()) {
            return HandlerResponse::Unhandled;
        }
        _handler.send_status(res, res.status);
        return HandlerResponse::Handled;
    }));
    set_exception_handler([this](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        _handler.send_internal(res);
    });
    // A 204 carries no Content-Length; the library would add "0".
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 204) {
            res.headers.erase("Content-Length");
        }
    });
}

std::size_t BridgeHttpServer::open_connections() {
    std::lock_guard lock(_open_mutex);
    return static_cast<std::size_t>(std::count_if(_open.begin(), _open.end(), [](const auto& entry) {
        return entry.second.phase != Phase::lingering;
    }));
}

void BridgeHttpServer::widen_backlog() {
    // Listening again on a listening socket only changes its backlog. Waiting connections cost
    // the kernel little, and a burst past the cap is sorted out at accept, not dropped unseen.
    ::listen(svr_sock_, SOMAXCONN);
}

bool BridgeHttpServer::process_and_close_socket(socket_t sock) {
    if (t_refusing) {
        detail::close_socket(sock);
        return false;
    }
    track(sock);
    try {
        serve_connection(sock);
    } catch (...) {
        // Nothing more can be answered on this connection; it is closed all the same.
    }
    if (enter_phase(sock, Phase::lingering)) {
        linger_after_answer(sock);
    }
    // Forgotten before the close, so the number cannot be handed to a new connection while it
    // is still listed here.
    forget(sock);
    detail::close_socket(sock);
    return true;
}

void BridgeHttpServer::serve_connection(socket_t sock) {
    DeadlineStream stream(sock, _limits);
    struct Current {
        explicit Current(DeadlineStream& s) { t_stream = &s; }
        ~Current() { t_stream = nullptr; }
    } current(stream);
    bool connection_closed = false;
    // One request per connection: the answer says "Connection: close".
    process_request(stream, true, connection_closed, nullptr);
}

void BridgeHttpServer::track(socket_t sock) {
    std::lock_guard lock(_open_mutex);
    _open[sock] = Open{_accepted++, Phase::reading};
}

bool BridgeHttpServer::enter_phase(socket_t sock, Phase phase) {
    std::lock_guard lock(_open_mutex);
    const auto it = _open.find(sock);
    if (it == _open.end()) {
        return false;
    }
    it->second.phase = phase;
    return true;
}

void BridgeHttpServer::forget(socket_t sock) {
    std::lock_guard lock(_open_mutex);
    _open.erase(sock);
}

bool BridgeHttpServer::drop_oldest_unfinished() {
    std::lock_guard lock(_open_mutex);
    auto oldest = _open.end();
    for (auto it = _open.begin(); it != _open.end(); ++it) {
        if (it->second.phase != Phase::complete &&
            (oldest == _open.end() || it->second.accepted < oldest->second.accepted)) {
            oldest = it;
        }
    }
    if (oldest == _open.end()) {
        return false;
    }
    // Its thread wakes from its read (or linger), finds itself no longer listed and closes.
    shutdown_both(oldest->first);
    _open.erase(oldest);
    return true;
}

void BridgeHttpServer::abort_connections() {
    std::lock_guard lock(_open_mutex);
    for (const auto& entry : _open) {
        shutdown_both(entry.first);
    }
}

// Runs once the headers are in. The body is read before the request takes its turn, so a
// client that stalls mid-body holds only its own connection.
httplib::Server::HandlerResponse BridgeHttpServer::route(const httplib::Request& req,
                                                         httplib::Response& res) {
    if (t_stream == nullptr) {
        throw std::logic_error("bridge request outside its connection");
    }
    if (req.method == "OPTIONS") {
        if (!enter_phase(t_stream->socket(), Phase::complete)) {
            return HandlerResponse::Handled;
        }
        const auto turn = _order.wait_turn(_order.arrive());
        _handler.do_OPTIONS(req, res);
        return HandlerResponse::Handled;
    }
    if (req.method != "POST") {
        _handler.send_status(res, 501);
        return HandlerResponse::Handled;
    }
    t_stream->begin_body();
    const std::string body = read_body(*t_stream, _handler.body_length_to_read(req));
    // Dropped while its body was still coming: nobody is left to answer.
    if (!enter_phase(t_stream->socket(), Phase::complete)) {
        return HandlerResponse::Handled;
    }
    const auto turn = _order.wait_turn(_order.arrive());
    _handler.do_POST(req, body, res);
    return HandlerResponse::Handled;
}

}  // namespace zerva::bridge
