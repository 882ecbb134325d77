#include "sandbox/exchange/price_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sandbox/exchange/sim_util.h"

namespace zerva::sandbox::sim {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 1440 * kMinute;
constexpr std::int64_t kStepMs = 1000;   // one new price per simulated second
constexpr double kStepSigma = 1.2e-4;    // per walk step: a lively but plausible tape
constexpr double kStepReversion = 1e-5;  // keeps a long-running sandbox near its start prices
constexpr double kDailySigma = 0.03;
constexpr double kCandleReversion = 0.02;
constexpr std::size_t kKeep = PriceEngine::kHistory + 200;

const std::vector<std::int64_t> kMinutes = {1, 3, 5, 15, 30, 60, 120, 240, 360, 720, 1440, 10080, 43200};

// Civil-date helpers (proleptic Gregorian, UTC) for the monthly candles.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

std::int64_t month_start(std::int64_t t_ms, int shift) {
    std::int64_t y = 0;
    unsigned m = 1;
    civil_from_days(floor_div(t_ms, kDay), y, m);
    std::int64_t months = y * 12 + (m - 1) + shift;
    const std::int64_t ny = floor_div(months, 12);
    const auto nm = static_cast<unsigned>(months - ny * 12 + 1);
    return days_from_civil(ny, nm, 1) * kDay;
}

}  // namespace

const std::vector<InstrumentTerms>& instrument_terms() {
    static const std::vector<InstrumentTerms> all_terms = {
        {"linear", "BTCUSDT", "BTC", "USDT", 65000.0, 0.1, 2, 0.001, 3, 0.001, 1190.0, 5.0, 0.0, 100.0, "",
         "", 0.0003, 60.0},
        {"linear", "ETHUSDT", "ETH", "USDT", 3000.0, 0.01, 2, 0.01, 2, 0.01, 7240.0, 5.0, 0.0, 100.0, "", "",
         0.0003, 800.0},
        {"linear", "SOLUSDT", "SOL", "USDT", 150.0, 0.01, 2, 0.1, 1, 0.1, 79770.0, 5.0, 0.0, 50.0, "", "",
         0.0003, 9000.0},
        {"spot", "BTCUSDT", "BTC", "USDT", 65000.0, 0.01, 2, 0.000001, 6, 0.000011, 83.0, 5.0, 8000000.0, 0.0,
         "0.000001", "0.0000001", 0.0, 20.0},
        {"spot", "ETHUSDT", "ETH", "USDT", 3000.0, 0.01, 2, 0.00001, 5, 0.0001, 1500.0, 5.0, 8000000.0, 0.0,
         "0.00001", "0.0000001", 0.0, 300.0},
    };
    return all_terms;
}

std::optional<std::size_t> find_instrument(std::string_view category, std::string_view symbol) {
    const auto& all_terms = instrument_terms();
    for (std::size_t i = 0; i < all_terms.size(); ++i) {
        if (all_terms[i].category == category && all_terms[i].symbol == symbol) {
            return i;
        }
    }
    return std::nullopt;
}

const std::vector<std::string>& kline_intervals() {
    static const std::vector<std::string> names = {"1",   "3",   "5",   "15", "30", "60", "120",
                                                   "240", "360", "720", "D",  "W",  "M"};
    return names;
}

std::optional<std::size_t> interval_index(std::string_view name) {
    const auto& names = kline_intervals();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

std::int64_t window_start(std::size_t interval, std::int64_t t_ms) {
    const std::string& name = kline_intervals().at(interval);
    if (name == "M") {
        return month_start(t_ms, 0);
    }
    if (name == "W") {
        // Weekly candles open on Monday 00:00 UTC; 1970-01-05 was a Monday.
        const std::int64_t week = 7 * kDay;
        return floor_div(t_ms - 4 * kDay, week) * week + 4 * kDay;
    }
    const std::int64_t len = kMinutes[interval] * kMinute;
    return floor_div(t_ms, len) * len;
}

std::int64_t next_window(std::size_t interval, std::int64_t start_ms) {
    if (kline_intervals().at(interval) == "M") {
        return month_start(start_ms, 1);
    }
    return start_ms + kMinutes[interval] * kMinute;
}

std::int64_t prev_window(std::size_t interval, std::int64_t start_ms) {
    if (kline_intervals().at(interval) == "M") {
        return month_start(start_ms, -1);
    }
    return start_ms - kMinutes[interval] * kMinute;
}

PriceEngine::PriceEngine(std::uint64_t seed, bool fast, std::int64_t now_ms)
    : _seed(seed), _speed(speed(fast)), _t0(now_ms) {
    const auto& all_terms = instrument_terms();
    for (const auto& terms : all_terms) {
        if (std::find(_coins.begin(), _coins.end(), terms.base) == _coins.end()) {
            _coins.push_back(terms.base);
            _walks.push_back(Walk{mix(seed, hash_text(terms.base)), 0.0, 0});
        }
    }
    _states.resize(all_terms.size());
    for (std::size_t i = 0; i < all_terms.size(); ++i) {
        const double walk_price = all_terms[i].start_price;
        auto& q = _states[i].quote;
        q.last = round_to(walk_price * (1.0 + all_terms[i].basis), all_terms[i].tick);
        q.mark = q.last;
        q.index = round_to(walk_price, all_terms[i].tick);
        q.bid = q.last - all_terms[i].tick;
        q.ask = q.last + all_terms[i].tick;
        generate_history(i, now_ms);
    }
}

std::size_t PriceEngine::walk_of(std::size_t instrument) const {
    const auto& base = instrument_terms()[instrument].base;
    return static_cast<std::size_t>(std::find(_coins.begin(), _coins.end(), base) - _coins.begin());
}

void PriceEngine::generate_history(std::size_t instrument, std::int64_t now_ms) {
    const auto& terms = instrument_terms()[instrument];
    auto& state = _states[instrument];
    state.candles.assign(kline_intervals().size(), {});
    const double p0 = state.quote.last;
    // Spot and linear of one coin draw the same numbers, so their histories agree.
    const std::uint64_t coin_key = mix(_seed, hash_text(terms.base) ^ 0xA5A5A5A5ULL);
    for (std::size_t iv = 0; iv < kline_intervals().size(); ++iv) {
        const double minutes = static_cast<double>(kMinutes[iv]);
        const double sigma = kDailySigma * std::sqrt(minutes / 1440.0);
        // 240 months reach back 20 years; more would cross 1970.
        const std::size_t count = kline_intervals()[iv] == "M" ? 240 : kHistory;
        std::deque<Candle> list;
        std::int64_t start = window_start(iv, now_ms);
        double x = 0.0;  // log close over p0
        for (std::size_t j = 0; j <= count; ++j) {
            const std::uint64_t key = mix(coin_key, iv * 1'000'003ULL + j);
            const double x_open = (1.0 - kCandleReversion) * x - sigma * normal(mix(key, 11));
            Candle c;
            c.start = start;
            c.close = round_to(p0 * std::exp(x), terms.tick);
            c.open = round_to(p0 * std::exp(x_open), terms.tick);
            const double wick_hi = std::fabs(normal(mix(key, 12))) * sigma * 0.4;
            const double wick_lo = std::fabs(normal(mix(key, 13))) * sigma * 0.4;
            c.high = round_to(std::max(c.open, c.close) * std::exp(wick_hi), terms.tick);
            c.low = round_to(std::min(c.open, c.close) * std::exp(-wick_lo), terms.tick);
            c.volume = round_to(terms.volume_per_min * minutes * (0.5 + unit(mix(key, 14))), terms.qty_step);
            c.turnover = c.volume * (c.open + c.close) / 2.0;
            list.push_front(c);
            x = x_open;
            start = prev_window(iv, start);
        }
        state.candles[iv] = std::move(list);
    }
}

void PriceEngine::touch_candles(std::size_t instrument, std::int64_t t_ms, double price, double volume,
                                bool roll) {
    for (std::size_t iv = 0; iv < _states[instrument].candles.size(); ++iv) {
        auto& list = _states[instrument].candles[iv];
        if (roll) {
            while (next_window(iv, list.back().start) <= t_ms) {
                Candle flat;
                flat.start = next_window(iv, list.back().start);
                flat.open = flat.high = flat.low = flat.close = list.back().close;
                list.push_back(flat);
                if (list.size() > kKeep) {
                    list.pop_front();
                }
            }
        }
        Candle& c = list.back();
        c.close = price;
        c.high = std::max(c.high, price);
        c.low = std::min(c.low, price);
        c.volume += volume;
        c.turnover += volume * price;
    }
}

void PriceEngine::apply_walk(std::size_t instrument, double walk_price, std::int64_t t_ms, double volume) {
    const auto& terms = instrument_terms()[instrument];
    auto& q = _states[instrument].quote;
    q.last = round_to(walk_price * (1.0 + terms.basis), terms.tick);
    q.mark = q.last;
    q.index = round_to(walk_price, terms.tick);
    q.bid = q.last - terms.tick;
    q.ask = q.last + terms.tick;
    touch_candles(instrument, t_ms, q.last, volume, true);
}

std::int64_t PriceEngine::market_time(std::int64_t now_ms) const {
    return now_ms < _t0 ? now_ms : _t0 + (now_ms - _t0) * _speed;
}

void PriceEngine::advance(std::int64_t now_ms, const std::function<void(std::size_t)>& on_tick) {
    if (now_ms < _t0) {
        return;
    }
    const std::int64_t target = (market_time(now_ms) - _t0) / kStepMs;
    const auto& all_terms = instrument_terms();
    for (std::size_t w = 0; w < _walks.size(); ++w) {
        Walk& walk = _walks[w];
        while (walk.step < target) {
            ++walk.step;
            const std::uint64_t key = mix(walk.key, static_cast<std::uint64_t>(walk.step));
            walk.x = (1.0 - kStepReversion) * walk.x + kStepSigma * normal(key);
            const std::int64_t t = _t0 + walk.step * kStepMs;
            for (std::size_t i = 0; i < all_terms.size(); ++i) {
                if (walk_of(i) != w || _states[i].pinned) {
                    continue;
                }
                const double volume = round_to(all_terms[i].volume_per_min * static_cast<double>(kStepMs) /
                                                   60000.0 * 2.0 * unit(mix(key, i + 100)),
                                               all_terms[i].qty_step);
                apply_walk(i, all_terms[i].start_price * std::exp(walk.x), t, volume);
                if (on_tick) {
                    on_tick(i);
                }
            }
        }
    }
}

void PriceEngine::pin(std::size_t instrument, const QuoteOverride& quote) {
    const auto& terms = instrument_terms()[instrument];
    auto& state = _states[instrument];
    state.pinned = true;
    state.quote.last = quote.price;
    state.quote.mark = quote.mark.value_or(quote.price);
    state.quote.index = quote.index.value_or(quote.price);
    state.quote.bid = quote.bid.value_or(quote.price - terms.tick);
    state.quote.ask = quote.ask.value_or(quote.price + terms.tick);
    touch_candles(instrument, 0, quote.price, 0.0, false);
}

void PriceEngine::set_path(std::size_t instrument, std::size_t interval, const std::vector<double>& prices) {
    auto& list = _states[instrument].candles.at(interval);
    if (prices.empty() || prices.size() >= list.size()) {
        throw std::invalid_argument("prices must hold 1 to " + std::to_string(list.size() - 1) + " values");
    }
    const std::size_t first = list.size() - 1 - prices.size();
    for (std::size_t k = 0; k < prices.size(); ++k) {
        Candle& c = list[first + k];
        c.open = first + k > 0 ? list[first + k - 1].close : prices[k];
        c.close = prices[k];
        c.high = std::max(c.open, c.close);
        c.low = std::min(c.open, c.close);
    }
    Candle& forming = list.back();
    forming.open = forming.high = forming.low = forming.close = prices.back();
    pin(instrument, QuoteOverride{prices.back(), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
}

void PriceEngine::add_volume(std::size_t instrument, double qty, double price) {
    for (auto& list : _states[instrument].candles) {
        list.back().volume += qty;
        list.back().turnover += qty * price;
    }
}

}  // namespace zerva::sandbox::sim
