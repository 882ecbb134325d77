#pragma once
// The exchange adapter: the one owner of the exchange client. Market data, positions, orders and
// the spot quantity rules. Client errors (FailedRequestError, RequestRejectedError,
// net::ConnectionError) and the adapter's own std::runtime_error reach the callers.
//
// Market types: "spot" (trimmed, any case) is spot; anything else, absent included, is the
// USDT linear perpetual market.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/json.h"
#include "exchange/bybit_client.h"
#include "exchange/order_link.h"

namespace zerva::exchange {

using MarketType = std::optional<std::string>;

inline constexpr const char* CATEGORY = "linear";
inline constexpr bool TESTNET = true;

// DEMO_MODE, read from the settings once (at init_adapter, else on the first call) and fixed.
bool DEMO_MODE();
// Reads DEMO_MODE now if it has not been read yet. Every program that uses the adapter calls it
// once at start, so that a line reaching `.env` later changes nothing.
void init_adapter();
// Tests only: force the demo flag; absent makes the next call read the setting again.
void _set_demo_mode_for_tests(std::optional<bool> demo);

// Sleeps between sell attempts go through this clock (default: the system clock).
void set_adapter_clock(std::shared_ptr<common::Clock> clock);
// Tests only: the request time-out of the next client built; absent gives the standard one.
void _set_request_timeout_for_tests(std::optional<double> seconds);

// ---- client, categories, number readers ----

// Drops the shared client so the next call builds one with the current keys.
void reset_http_session();
// The shared client, built on first use from BYBIT_API_KEY / BYBIT_API_SECRET.
std::shared_ptr<BybitClient> _get_session();
std::string _get_category(const MarketType& market_type);

// common::read_number, except that a non-finite value ("nan", "inf" as text) comes back as it
// reads instead of as the default.
double _safe_float(const Json& value, double default_value = 0.0);
// An answer's retCode read as a whole number; missing, unreadable or not an object gives -1.
long long _answer_ret_code(const Json& answer);

// ---- market data ----

double get_last_price(const std::string& symbol, const MarketType& market_type = "linear");
// TickerSnapshot: symbol, last_price, mark_price, index_price, index_price_raw,
// index_price_aligned_to_mark, bid1, ask1.
Json get_linear_ticker_snapshot(const std::string& symbol, const MarketType& market_type = "linear");
// Candles oldest first: startTime (as delivered), open, high, low, close, volume, turnover.
Json get_klines(const std::string& symbol, const std::string& interval, int limit = 200,
                const MarketType& market_type = "linear");
// The kline answer itself, for a caller that reads its rows without building the candle maps.
Json get_kline_answer(const std::string& symbol, const std::string& interval, int limit = 200,
                      const MarketType& market_type = "linear");
// The first row with a size above 0, as delivered.
std::optional<Json> get_positions(const std::string& symbol, const MarketType& market_type = "linear");
// PositionSnapshot: symbol, side, size, avg_price, leverage, leverage_raw, margin_mode,
// tradeMode_raw, stop_loss_raw, take_profit_raw.
std::optional<Json> snapshot_open_position(const std::string& symbol,
                                           const MarketType& market_type = "linear");

// ---- spot quantity rules ----

// A failed wallet call logs a warning and reads as 0.0, and so does a refused answer: fit only for
// callers to whom a failure may count as an empty wallet (sizing fallbacks).
double get_spot_available_base_balance(const std::string& coin);
double get_spot_base_qty(const std::string& symbol);
// The same reads, but a failure (client error, an answer that is not an object, a retCode other
// than 0) raises: for callers that act on an empty wallet. Demo mode still reads 0.0.
double get_spot_available_base_balance_strict(const std::string& coin);
double get_spot_base_qty_strict(const std::string& symbol);
double _spot_substantial_residual_threshold(const std::string& symbol);

// ---- orders ----

// Linear: shortest decimal text with at least one decimal digit (1.0, 0.01, 5e-05).
std::string _linear_qty_str(double qty);
// An accepted spot buy answers with result.qty = the quantity text sent (after the minimum raise).
// Every order carries an orderLinkId of ours (see OrderContext) and is sent once: an answer lost
// after sending is looked up at the exchange by that id (place_order_once).
std::optional<Json> _place_market(const std::string& symbol, const std::string& side, double qty,
                                  bool reduce_only, const MarketType& market_type = "linear");
// Sells the base coin of the wallet; everything when max_base_qty <= 0.
std::optional<Json> spot_market_sell_wallet_qty(const std::string& symbol, double max_base_qty = 0.0,
                                                const MarketType& market_type = "spot");
std::optional<Json> open_long(const std::string& symbol, double qty,
                              const MarketType& market_type = "linear");
std::optional<Json> open_short(const std::string& symbol, double qty,
                               const MarketType& market_type = "linear");
std::optional<Json> close_position(const std::string& symbol, const MarketType& market_type = "linear");
Json set_trading_stop_prices(const std::string& symbol, double stop_loss, double take_profit,
                             int position_idx = 0, const MarketType& market_type = "linear");
std::optional<Json> spot_fetch_order_row(const std::string& symbol, const std::string& order_id);
std::optional<std::string> spot_order_id_from_response(const Json& answer);

}  // namespace zerva::exchange
