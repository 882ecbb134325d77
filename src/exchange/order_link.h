#pragma once
// Our own orderLinkId on every order, and the truth about an order whose answer was lost on the
// way back: the exchange is asked for it by that id, and the order is never sent again.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "exchange/bybit_client.h"

namespace zerva::exchange {

inline constexpr std::size_t ORDER_LINK_ID_MAX = 36;
// An order the gateway still holds shows up a moment later: the first look-up, then three more
// about a second apart, before the exchange's "no such order" is believed.
inline constexpr int ORDER_LOOKUP_ROUNDS = 4;
inline constexpr double ORDER_LOOKUP_PAUSE_SEC = 1.0;

// Names the command that the orders placed on this thread belong to, for as long as it lives.
// Scopes nest (the inner one wins); orders placed outside any scope get an id of their own.
class OrderContext {
  public:
    explicit OrderContext(const std::string& command_id);
    ~OrderContext();
    OrderContext(const OrderContext&) = delete;
    OrderContext& operator=(const OrderContext&) = delete;

    std::string next_id();

  private:
    OrderContext* _outer;
    std::string _stem;
    int _orders = 0;
};

// In a scope: "zr-" + the command id's first 23 characters of the allowed set (trailing '-' and
// '_' dropped) + "-" + the number of the order within the scope, from 1. Outside any scope:
// "zr-a-" + 24 random hex digits + "-1". Never longer than 36; letters, digits, '-' and '_' only.
std::string _next_order_link_id();
bool _is_valid_order_link_id(const std::string& id);

// The answer of an order was lost and the exchange could not tell what became of it (not found,
// or the lookup failed too). what() says which, and names the orderLinkId.
class OrderOutcomeError : public std::runtime_error {
  public:
    OrderOutcomeError(const std::string& message, std::string order_link_id, bool outcome_known);
    const std::string& order_link_id() const { return _order_link_id; }
    // True when the exchange answered that it has no such order; false when that is unknown.
    bool outcome_known() const { return _outcome_known; }

  private:
    std::string _order_link_id;
    bool _outcome_known;
};

// Places the order once. A refusal, an HTTP failure below 500 or a connection never made reach
// the caller as they are. When the order may have reached the exchange without a usable answer
// (time-out, reset or closed connection, HTTP 5xx, a body that is not JSON, retCode 10000 or
// 10016), it is looked up by its orderLinkId (open orders, then history, for its category and
// symbol) in up to ORDER_LOOKUP_ROUNDS rounds, pausing on `clock` between them: found gives an
// answer built from the exchange's row (retCode 0 unless the order was refused or cancelled with
// nothing executed). Not found: a server-error answer comes back (or is raised) as it was, any
// other cause is an OrderOutcomeError; a look-up that failed makes it an OrderOutcomeError whose
// outcome is unknown.
Json place_order_once(BybitClient& client, const Json& params, common::Clock& clock);
// retCode 10000 (server timeout) and 10016 (server error): the order may have gone in anyway.
bool _is_server_side_ret_code(long long code);
// The answer that place_order_once builds from the exchange's row of a found order.
Json _answer_from_order_row(const Json& row, const std::string& order_link_id);

}  // namespace zerva::exchange
