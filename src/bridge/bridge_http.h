#pragma once
// The bridge's connection layer: every connection is read on a thread of its own, within
// deadlines, so a client that never completes its request cannot hold the bridge; complete
// requests are then handled one at a time, in the order they finished arriving.

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "bridge/command_bridge.h"
#include "bridge/httplib_pin.h"

namespace zerva::bridge {

// Turns handed out in arrival order, one at a time (a plain mutex lets any waiter in next).
class ArrivalOrder {
  public:
    class Turn {
      public:
        explicit Turn(ArrivalOrder& order) : _order(&order) {}
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        ArrivalOrder* _order;
    };

    // The caller's place in the line, taken when its request is complete.
    std::uint64_t arrive();
    // Blocks until every earlier place has had its turn.
    [[nodiscard]] Turn wait_turn(std::uint64_t ticket);

  private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::uint64_t _next_ticket = 0;
    std::uint64_t _serving = 0;
};

class BridgeHttpServer final : public httplib::Server {
  public:
    // `bridge::` because httplib::Server has a Handler type of its own.
    BridgeHttpServer(bridge::Handler& handler, ConnectionLimits limits);

    std::size_t open_connections();
    // After a bind: lets as many connections wait for accept as may be open at once. The
    // library listens with a backlog of 5, so a burst of page requests would otherwise see
    // connections dropped and retried a second later.
    void widen_backlog();
    socket_t listening_socket() const { return svr_sock_; }

  private:
    // Where a connection stands. Only a reading or lingering one may be dropped to make room:
    // one with a complete request keeps its place in the line.
    enum class Phase { reading, complete, lingering };
    struct Open {
        std::uint64_t accepted;  // accept order
        Phase phase;
    };

    bool process_and_close_socket(socket_t sock) override;
    HandlerResponse route(const httplib::Request& req, httplib::Response& res);
    void serve_connection(socket_t sock);
    void track(socket_t sock);
    // False when the connection was dropped meanwhile (its request is then not handled).
    bool enter_phase(socket_t sock, Phase phase);
    void forget(socket_t sock);
    // Ends the oldest connection still reading (or lingering); false when there is none.
    bool drop_oldest_unfinished();
    // Ends the reads of every open connection, so a stop does not wait for their deadlines.
    void abort_connections();

    bridge::Handler& _handler;
    ConnectionLimits _limits;
    ArrivalOrder _order;
    std::mutex _open_mutex;
    std::map<socket_t, Open> _open;
    std::uint64_t _accepted = 0;
};

}  // namespace zerva::bridge
