#pragma once
// The simulated exchange's books: instruments, quotes, one unified wallet, one-way linear
// positions with exchange stops, orders. No HTTP here; the server serialises all calls.
// exchange_book.cpp holds construction, the price-driven events and the admin side; the V5
// operations live in exchange_book_{market,wallet,positions,orders}.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "sandbox/exchange/price_engine.h"
#include "sandbox/exchange/sim_util.h"

namespace zerva::sandbox::sim {

struct ApiResult {
    int code = 0;
    std::string msg = "OK";
    zerva::Json result = zerva::Json::object();
};

struct Order {
    std::string order_id;
    std::string order_link_id;
    std::size_t instrument = 0;
    std::string side;
    std::string order_type;
    std::string status;
    std::string qty_text;     // as it was sent
    std::string market_unit;  // spot market orders only
    double price = 0;         // limit price
    double base_qty = 0;      // in base coin
    double avg_price = 0;
    double cum_qty = 0;
    double cum_value = 0;
    bool reduce_only = false;
    std::string time_in_force;
    std::string stop_order_type;
    std::string create_type = "CreateByUser";
    std::string cancel_type = "UNKNOWN";
    std::string reject_reason = "EC_NoError";
    double last_price_on_created = 0;
    std::int64_t created = 0;
    std::int64_t updated = 0;
};

struct Position {
    std::string side;  // "Buy", "Sell" or "" when flat
    double size = 0;
    double avg = 0;
    double leverage = 10;
    int trade_mode = 0;
    int position_mode = 0;  // 0 one-way, 3 hedge
    double take_profit = 0;
    double stop_loss = 0;
    std::string tp_trigger = "LastPrice";
    std::string sl_trigger = "LastPrice";
    double cum_realised = 0;
    double cur_realised = 0;
    std::int64_t created = 0;
    std::int64_t updated = 0;
};

class ExchangeBook {
  public:
    ExchangeBook(std::uint64_t seed, bool fast, std::int64_t now_ms);

    void advance(std::int64_t now_ms);
    std::int64_t now() const { return _now; }

    // V5 operations; params hold the query or the body. Rejections throw ApiError.
    ApiResult tickers(const zerva::Json& p);
    ApiResult kline(const zerva::Json& p);
    ApiResult instruments_info(const zerva::Json& p);
    ApiResult position_list(const zerva::Json& p);
    ApiResult wallet_balance(const zerva::Json& p);
    ApiResult order_create(const zerva::Json& p);
    ApiResult order_cancel(const zerva::Json& p);
    ApiResult order_cancel_all(const zerva::Json& p);
    ApiResult order_realtime(const zerva::Json& p);
    ApiResult order_history(const zerva::Json& p);
    ApiResult set_leverage(const zerva::Json& p);
    ApiResult switch_isolated(const zerva::Json& p);
    ApiResult switch_mode(const zerva::Json& p);
    ApiResult trading_stop(const zerva::Json& p);
    ApiResult set_margin_mode(const zerva::Json& p);

    // Admin side; invalid input throws std::invalid_argument.
    zerva::Json admin_price(const zerva::Json& body);
    zerva::Json admin_path(const zerva::Json& body);
    zerva::Json admin_wallet(const zerva::Json& body);
    zerva::Json admin_orders() const;
    zerva::Json admin_positions() const;

    double last_price(std::size_t instrument) const { return _engine.quote(instrument).last; }
    void pin(std::size_t instrument, const QuoteOverride& quote);

  private:
    std::size_t instrument_arg(const zerva::Json& p, const std::string& category) const;
    std::string category_arg(const zerva::Json& p, bool linear_only) const;
    std::string price_text(double value, const InstrumentTerms& terms) const;
    zerva::Json ticker_row(std::size_t i) const;
    zerva::Json instrument_row(std::size_t i) const;
    zerva::Json position_row(std::size_t i) const;
    zerva::Json order_row(const Order& o) const;
    zerva::Json account_row(const std::vector<std::string>& coins, const std::string& account_type) const;
    double unrealised(std::size_t i) const;
    double position_im(std::size_t i) const;
    double total_upl() const;
    double total_im() const;
    double coin_usd(const std::string& coin) const;
    double usdt_available() const;
    std::string next_order_id();
    Order& record(Order order);

    // Placing an order, in the order the exchange checks it; each step throws ApiError on the
    // rule it enforces, and nothing is recorded before place().
    struct OrderRequest;  // the request's own fields, read and checked
    OrderRequest read_order_request(const zerva::Json& p) const;
    Order draft_order(const OrderRequest& r, const zerva::Json& p) const;
    void size_spot_order(const OrderRequest& r, const zerva::Json& p, Order& o) const;
    void size_linear_order(const OrderRequest& r, const zerva::Json& p, Order& o) const;
    bool place(const OrderRequest& r, Order& o);  // fills a marketable order or rests it; true when filled
    // A filled linear entry carries its takeProfit / stopLoss onto the position.
    void take_entry_stops(const OrderRequest& r, bool filled);
    // Refuses a changed take-profit or stop-loss on the wrong side of its trigger price; `above`:
    // the level must lie above that price.
    void check_stop_side(std::size_t i, const char* name, double level, const std::string& trigger,
                         bool above) const;

    // Fills; return the executed base quantity. Throw ApiError on a rule that refuses the fill.
    double fill_linear(std::size_t i, const std::string& side, double qty, double price, bool reduce_only);
    void fill_spot(std::size_t i, const std::string& side, double base_qty, double price);
    void on_tick(std::size_t i);
    void check_stops(std::size_t i);
    void check_resting(std::size_t i);
    void execute(Order& o, double price);

    PriceEngine _engine;
    std::uint64_t _seed;
    std::int64_t _now;
    std::uint64_t _order_seq = 0;
    std::map<std::string, double> _wallet;
    std::map<std::size_t, Position> _positions;  // linear instruments only
    std::vector<Order> _orders;                  // in creation order
    std::string _account_margin_mode = "REGULAR_MARGIN";
};

}  // namespace zerva::sandbox::sim
