#pragma once
// The exchange adapter: the one owner of the exchange client. Market data, positions, orders and
// the spot quantity rules. Client errors (FailedRequestError, RequestRejectedError,
// net::ConnectionError) and the adapter's own std::runtime_error reach the callers.
//
// Market types: "spot" (trimmed, any case) is spot; anything else, absent included, is the
// USDT linear perpetual market (see MarketType).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/json.h"
#include "exchange/bybit_client.h"
#include "exchange/market.h"
#include "exchange/order_link.h"

namespace zerva::testing {
struct BybitAdapterProbe;
}  // namespace zerva::testing

namespace zerva::exchange {

namespace detail {
struct SellOut;
}  // namespace detail

// The market a call is for. The adapter decides on the Market; callers may still name it in text,
// read by market_of. The text given is kept for the one log line that quotes the caller.
class MarketType {
  public:
    // Implicit on purpose: every call that names a market in text or as a Market compiles as is.
    MarketType(Market market) : _market(market), _text(market_text(market)) {}
    MarketType(const std::optional<std::string>& text) : _market(market_of(text)), _text(text) {}
    MarketType(const std::string& text) : MarketType(std::optional<std::string>(text)) {}
    // A null pointer reads as absent.
    MarketType(const char* text)
        : MarketType(text == nullptr ? std::optional<std::string>() : std::optional<std::string>(text)) {}
    MarketType(std::nullopt_t) : MarketType(std::optional<std::string>()) {}

    Market market() const { return _market; }
    bool is_spot() const { return _market == Market::spot; }
    // "linear" or "spot": the request's category.
    const char* category() const { return market_text(_market); }
    // The text the caller gave (the market's own for a Market), absent when it gave none.
    const std::optional<std::string>& text() const { return _text; }

  private:
    Market _market;
    std::optional<std::string> _text;
};

inline constexpr const char* CATEGORY = "linear";
inline constexpr bool TESTNET = true;
// The sell-out's answer when nothing was sold because what is left is dust no order can take.
inline constexpr const char* SPOT_DUST_UNTRADABLE = "SPOT_RESIDUAL_DUST_UNTRADABLE";

// ---- categories, number readers (no exchange call) ----

std::string _get_category(const MarketType& market_type);
// common::read_number, except that a non-finite value ("nan", "inf" as text) comes back as it
// reads instead of as the default.
double _safe_float(const Json& value, double default_value = 0.0);
// An answer's retCode read as a whole number; missing, unreadable or not an object gives -1.
long long _answer_ret_code(const Json& answer);
// The exchange's kline interval ("1" ... "720", "D", "W", "M") of a time frame the interval
// table holds; absent for any other text, which the candle download sends on unchanged.
std::optional<std::string> kline_interval_code(const std::string& time_frame);
// Linear: shortest decimal text with at least one decimal digit (1.0, 0.01, 5e-05).
std::string _linear_qty_str(double qty);
std::optional<std::string> spot_order_id_from_response(const Json& answer);

// The adapter's state: the shared client, the demo flag and the clock its waits run on.
// RunnerService owns the program's adapter; any other user makes its own. Every member may be
// called from any thread.
class BybitAdapter {
  public:
    // Sleeps between sell attempts go through `clock` (absent: the system clock).
    explicit BybitAdapter(std::shared_ptr<common::Clock> clock = nullptr);
    BybitAdapter(const BybitAdapter&) = delete;
    BybitAdapter& operator=(const BybitAdapter&) = delete;

    // ---- demo flag, clock, client ----

    // DEMO_MODE, read from the settings once (at init, else on the first call) and fixed.
    bool DEMO_MODE() const;
    // Reads DEMO_MODE now if it has not been read yet. Every program that uses the adapter calls
    // it once at start, so that a line reaching `.env` later changes nothing.
    void init() const;
    // The DEMO_MODE text the flag was fixed from; absent when it was unset (the default). Fixes
    // the flag first when it has not been read yet.
    std::optional<std::string> demo_mode_setting() const;

    void set_clock(std::shared_ptr<common::Clock> clock);
    std::shared_ptr<common::Clock> clock() const;

    // Drops the shared client so the next call builds one with the current keys.
    void reset_http_session();
    // The shared client, built on first use from BYBIT_API_KEY / BYBIT_API_SECRET.
    std::shared_ptr<BybitClient> _get_session() const;

    // ---- market data ----

    double get_last_price(const std::string& symbol, const MarketType& market_type = Market::linear) const;
    // TickerSnapshot: symbol, last_price, mark_price, index_price, index_price_raw,
    // index_price_aligned_to_mark, bid1, ask1.
    Json get_linear_ticker_snapshot(const std::string& symbol,
                                    const MarketType& market_type = Market::linear) const;
    // Candles oldest first: startTime (as delivered), open, high, low, close, volume, turnover.
    Json get_klines(const std::string& symbol, const std::string& interval, int limit = 200,
                    const MarketType& market_type = Market::linear) const;
    // The kline answer itself, for a caller that reads its rows without building the candle maps.
    Json get_kline_answer(const std::string& symbol, const std::string& interval, int limit = 200,
                          const MarketType& market_type = Market::linear) const;
    // The instrument's price step (priceFilter.tickSize); absent when the exchange gives none.
    // A failed read raises.
    std::optional<double> price_tick_size(const std::string& symbol,
                                          const MarketType& market_type = Market::linear) const;
    // The first row with a size above 0, as delivered.
    std::optional<Json> get_positions(const std::string& symbol,
                                      const MarketType& market_type = Market::linear) const;
    // PositionSnapshot: symbol, side, size, avg_price, leverage, leverage_raw, margin_mode,
    // tradeMode_raw, stop_loss_raw, take_profit_raw.
    std::optional<Json> snapshot_open_position(const std::string& symbol,
                                               const MarketType& market_type = Market::linear) const;

    // ---- spot quantity rules ----

    // A failed wallet call logs a warning and reads as 0.0, and so does a refused answer: fit only
    // for callers to whom a failure may count as an empty wallet (sizing fallbacks).
    double get_spot_available_base_balance(const std::string& coin) const;
    double get_spot_base_qty(const std::string& symbol) const;
    // The same reads, but a failure (client error, an answer that is not an object, a retCode
    // other than 0) raises: for callers that act on an empty wallet. Demo mode still reads 0.0.
    double get_spot_available_base_balance_strict(const std::string& coin) const;
    double get_spot_base_qty_strict(const std::string& symbol) const;
    double _spot_substantial_residual_threshold(const std::string& symbol) const;

    // ---- orders ----

    // Sells the base coin of the wallet; everything when max_base_qty <= 0.
    std::optional<Json> spot_market_sell_wallet_qty(const std::string& symbol, double max_base_qty = 0.0,
                                                    const MarketType& market_type = Market::spot) const;
    std::optional<Json> open_long(const std::string& symbol, double qty,
                                  const MarketType& market_type = Market::linear) const;
    std::optional<Json> open_short(const std::string& symbol, double qty,
                                   const MarketType& market_type = Market::linear) const;
    std::optional<Json> close_position(const std::string& symbol,
                                       const MarketType& market_type = Market::linear) const;
    // A level left absent is not sent, so the exchange keeps the one it holds.
    Json set_trading_stop_prices(const std::string& symbol, std::optional<double> stop_loss,
                                 std::optional<double> take_profit, int position_idx = 0,
                                 const MarketType& market_type = Market::linear) const;

  private:
    // The tests reach the hooks and the order steps below through this one probe
    // (tests/support/adapter_probe.h); the spot sell-out's steps use the order steps too.
    friend struct testing::BybitAdapterProbe;
    friend struct detail::SellOut;

    // Forces the demo flag; absent makes the next call read the setting again.
    void _set_demo_mode(std::optional<bool> demo);
    // The request time-out of the next client built; absent gives the standard one.
    void _set_request_timeout(std::optional<double> seconds);

    // An accepted spot buy answers with result.qty = the quantity text sent (after the minimum
    // raise). Every order carries an orderLinkId of ours (see OrderContext) and is sent once: an
    // answer lost after sending is looked up at the exchange by that id (place_order_once).
    std::optional<Json> _place_market(const std::string& symbol, const std::string& side, double qty,
                                      bool reduce_only, const MarketType& market_type = Market::linear) const;
    std::optional<Json> spot_fetch_order_row(const std::string& symbol, const std::string& order_id) const;

    // The client is built on first use and the demo flag read on first use: both under _mutex.
    mutable std::mutex _mutex;
    mutable std::shared_ptr<BybitClient> _client;
    mutable std::optional<bool> _demo;
    mutable std::optional<std::string> _demo_setting;
    std::shared_ptr<common::Clock> _clock;
    std::optional<double> _timeout;
};

}  // namespace zerva::exchange
