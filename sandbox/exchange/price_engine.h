#pragma once
// Seeded, deterministic prices: one random walk per coin, candles per instrument and interval.
// Everything is a pure function of the seed and the times the engine is advanced to.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::sandbox::sim {

struct InstrumentTerms {
    std::string category;  // "linear" or "spot"
    std::string symbol;
    std::string base;
    std::string quote;
    double start_price;
    double tick;
    int price_decimals;
    double qty_step;  // linear lot step; spot: the base precision
    int qty_decimals;
    double min_qty;
    double max_qty;
    double min_notional;         // linear minNotionalValue, spot minOrderAmt
    double max_notional;         // spot maxOrderAmt
    double max_leverage;         // linear only
    std::string base_precision;  // spot lot-size texts
    std::string quote_precision;
    double basis;           // linear premium over the coin's walk
    double volume_per_min;  // base-coin volume of a one-minute candle, on average
};

const std::vector<InstrumentTerms>& instrument_terms();
std::optional<std::size_t> find_instrument(std::string_view category, std::string_view symbol);

struct Candle {
    std::int64_t start = 0;
    double open = 0, high = 0, low = 0, close = 0, volume = 0, turnover = 0;
};

// Kline intervals as the exchange names them ("1" ... "720", "D", "W", "M").
const std::vector<std::string>& kline_intervals();
std::optional<std::size_t> interval_index(std::string_view name);
std::int64_t window_start(std::size_t interval, std::int64_t t_ms);
std::int64_t next_window(std::size_t interval, std::int64_t start_ms);
std::int64_t prev_window(std::size_t interval, std::int64_t start_ms);

struct Quote {
    double last = 0, mark = 0, index = 0, bid = 0, ask = 0;
};

struct QuoteOverride {
    double price = 0;
    std::optional<double> mark, index, bid, ask;
};

// The market's clock starts at the real time given to the constructor and then runs `speed`
// times as fast as the times given to advance(): real time normally, compressed under `fast`
// so a demo sees candles close within seconds. A new price comes every simulated second and
// candles roll over on their simulated interval. Prices are computed on demand, up to the
// time the caller passes in, so whoever reads the market sees it as it is now.
class PriceEngine {
  public:
    PriceEngine(std::uint64_t seed, bool fast, std::int64_t now_ms);

    // Simulated seconds per real second: 60 under `fast` (a one-minute candle every second).
    static std::int64_t speed(bool fast) { return fast ? 60 : 1; }
    // The simulated time at the real time `now_ms`.
    std::int64_t market_time(std::int64_t now_ms) const;

    // Moves the walks forward to the market time of `now_ms`, step by step; `on_tick` sees
    // every instrument whose quote changed, after the change, so stops and resting orders
    // trigger on the path itself.
    void advance(std::int64_t now_ms, const std::function<void(std::size_t)>& on_tick);

    const Quote& quote(std::size_t instrument) const { return _states[instrument].quote; }
    const std::deque<Candle>& candles(std::size_t instrument, std::size_t interval) const {
        return _states[instrument].candles[interval];
    }
    bool pinned(std::size_t instrument) const { return _states[instrument].pinned; }

    // A pinned instrument holds still: its quote and candles change only through these calls.
    void pin(std::size_t instrument, const QuoteOverride& quote);
    // The prices become the closes of the newest closed candles of that interval (oldest first);
    // the forming candle opens and stays at the last one, which also becomes the pinned price.
    void set_path(std::size_t instrument, std::size_t interval, const std::vector<double>& prices);
    void add_volume(std::size_t instrument, double qty, double price);

    static constexpr std::size_t kHistory = 1000;  // closed candles generated per interval

  private:
    struct Walk {
        std::uint64_t key = 0;
        double x = 0.0;  // log of price over the start price
        std::int64_t step = 0;
    };
    struct State {
        Quote quote;
        bool pinned = false;
        std::vector<std::deque<Candle>> candles;  // per interval, oldest first, back = forming
    };

    void generate_history(std::size_t instrument, std::int64_t now_ms);
    void apply_walk(std::size_t instrument, double walk_price, std::int64_t t_ms, double volume);
    void touch_candles(std::size_t instrument, std::int64_t t_ms, double price, double volume, bool roll);
    std::size_t walk_of(std::size_t instrument) const;

    std::uint64_t _seed;
    std::int64_t _speed;
    std::int64_t _t0;
    std::vector<std::string> _coins;
    std::vector<Walk> _walks;
    std::vector<State> _states;
};

}  // namespace zerva::sandbox::sim
