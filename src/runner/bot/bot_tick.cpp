// The bot tick: the newest closed candle evaluated once with RSI, EMA and ATR, reported as
// BOT_TICK, and a BUY or SELL handed to the automatic entry.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/bot/bot_engine.h"
#include "runner/bot/bot_values.h"

namespace zerva::runner {

namespace {

using bot::CANDLE_LIMIT;

bool flag(const Json& config, const char* key) {
    return !common::is_blank(common::field(config, key));
}

// The period used for an indicator: its configured period when its flag is set, else 0.
int effective_period(const Json& config, const char* flag_key, const char* period_key) {
    if (!flag(config, flag_key)) {
        return 0;
    }
    const auto period = common::read_integer(common::field(config, period_key));
    return period && *period > 0 ? static_cast<int>(std::min<long long>(*period, 1000000)) : 0;
}

// Candle start (milliseconds since the epoch, text or number) as UTC ISO-8601 with "Z"; the
// fraction appears only when the start is not a whole second.
std::string candle_time(const Json& start) {
    const auto ms = common::read_number(start);
    if (!ms) {
        throw std::runtime_error("invalid startTime " + common::text_repr(start));
    }
    const double seconds = *ms / 1000.0;
    if (std::floor(seconds) == seconds) {
        return common::iso_utc_seconds_z(static_cast<std::int64_t>(seconds));
    }
    const auto micros = static_cast<std::int64_t>(std::llround(*ms * 1000.0));
    return common::iso_utc_z(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros))));
}

// End of the candle window that opens at `start_ms`, for an exchange interval code; absent for a
// code outside the interval table.
std::optional<std::int64_t> candle_window_end(const std::string& code, std::int64_t start_ms) {
    using namespace std::chrono;
    constexpr std::int64_t MINUTE_MS = 60'000;
    constexpr std::int64_t DAY_MS = 1'440 * MINUTE_MS;
    if (code == "D") {
        return start_ms + DAY_MS;
    }
    if (code == "W") {
        return start_ms + 7 * DAY_MS;
    }
    if (code == "M") {
        const year_month_day day{floor<days>(sys_time<milliseconds>(milliseconds(start_ms)))};
        const year_month next = year_month(day.year(), day.month()) + months(1);
        return duration_cast<milliseconds>(sys_days(next / 1).time_since_epoch()).count();
    }
    std::int64_t minutes = 0;
    const auto res = std::from_chars(code.data(), code.data() + code.size(), minutes);
    if (res.ec != std::errc{} || res.ptr != code.data() + code.size() || minutes <= 0) {
        return std::nullopt;
    }
    return start_ms + minutes * MINUTE_MS;
}

// The exchange lists the candle still forming first (newest first): it is left out while its
// window is open, so the newest candle evaluated is a closed one.
void drop_forming_candle(Json& answer, const std::string& timeframe,
                         std::chrono::system_clock::time_point now) {
    Json* list = answer.is_object() && answer.contains("result") && answer["result"].is_object()
                     ? &answer["result"]["list"]
                     : nullptr;
    if (list == nullptr || !list->is_array() || list->empty() || !list->front().is_array() ||
        list->front().empty()) {
        return;
    }
    const auto code = exchange::kline_interval_code(timeframe);
    const auto start = common::read_number(list->front().front());
    if (!code || !start || !std::isfinite(*start)) {
        return;
    }
    const auto end = candle_window_end(*code, static_cast<std::int64_t>(*start));
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (end && now_ms < *end) {
        list->erase(list->begin());
    }
}

Signal ema_signal_of(const BotEvaluation& e) {
    if (!e.ema || !e.prev_close || !e.prev_ema) {
        return Signal::none;
    }
    if (*e.prev_close <= *e.prev_ema && e.last_price > *e.ema) {
        return Signal::buy;
    }
    if (*e.prev_close >= *e.prev_ema && e.last_price < *e.ema) {
        return Signal::sell;
    }
    return Signal::none;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& p : parts) {
        out += (out.empty() ? "" : separator) + p;
    }
    return out;
}

}  // namespace

void BotEngine::_decide_bot_signal(BotEvaluation& e, bool has_ema, bool has_rsi) {
    if (e.strategy.empty()) {
        return;
    }
    if (e.strategy.size() == 1) {
        const std::string& only = e.strategy.front();
        if (only == "ATR") {
            e.reason = "atr_only_no_entry_rule";
            return;
        }
        const Signal signal = only == "EMA" ? e.ema_signal : e.rsi_signal;
        e.decision = signal;
        if (only == "EMA") {
            e.reason = signal == Signal::buy    ? "price_cross_ema_up"
                       : signal == Signal::sell ? "price_cross_ema_down"
                                                : "no_cross";
        } else {
            e.reason = signal == Signal::buy    ? "rsi_oversold"
                       : signal == Signal::sell ? "rsi_overbought"
                                                : "rsi_neutral";
        }
        return;
    }
    std::vector<std::pair<std::string, Signal>> directional;
    if (has_ema) {
        directional.emplace_back("EMA", e.ema_signal);
    }
    if (has_rsi) {
        directional.emplace_back("RSI", e.rsi_signal);
    }
    std::vector<std::string> none;
    bool all_buy = true;
    bool all_sell = true;
    for (const auto& [name, signal] : directional) {
        if (signal == Signal::none) {
            none.push_back(name);
        }
        all_buy = all_buy && signal == Signal::buy;
        all_sell = all_sell && signal == Signal::sell;
    }
    e.decision = Signal::none;
    if (!none.empty()) {
        e.reason = "some_signals_none: " + join(none, ", ");
    } else if (all_buy && e.atr_ok) {
        e.decision = Signal::buy;
        e.reason = "all_signals_buy";
    } else if (all_sell && e.atr_ok) {
        e.decision = Signal::sell;
        e.reason = "all_signals_sell";
    } else {
        std::vector<std::string> why;
        if (!all_buy) {
            why.emplace_back("not_all_buy");
        }
        if (!all_sell) {
            why.emplace_back("not_all_sell");
        }
        if (!e.atr_ok) {
            why.emplace_back("atr_filter_failed");
        }
        e.reason = join(why, " & ");
    }
}

namespace {

// A kline value read the way the adapter reads candles (unreadable gives 0.0), with the common
// text case parsed in place: the tick reads 600 of them.
double kline_value(const Json& v) {
    if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        const char* first = text.data();
        const char* last = first + text.size();
        double out = 0.0;
        const auto res = std::from_chars(first, last, out);
        if (res.ec == std::errc{} && res.ptr == last && first != last && *first != '-' &&
            std::isfinite(out)) {
            return out;
        }
    }
    // The adapter lets non-finite values through ("nan", "1e999"), where the common reader gives
    // none: kept, so the indicators see what they always saw.
    if (v.is_string()) {
        return common::parse_double(v.get_ref<const std::string&>()).value_or(0.0);
    }
    if (v.is_number()) {
        return v.get<double>();
    }
    return common::read_number(v).value_or(0.0);
}

}  // namespace

BotSeries BotEngine::bot_series_from_kline_answer(const Json& answer) {
    if (exchange::_answer_ret_code(answer) != 0) {
        // A refused download is a failed one, never a list without candles.
        throw std::runtime_error(
            "kline request refused: retCode=" + common::text_str(common::field(answer, "retCode")) +
            " retMsg=" + common::text_str(common::field(answer, "retMsg")));
    }
    const Json& list = common::field(common::field(answer, "result"), "list");
    BotSeries s;
    if (!list.is_array()) {
        return s;
    }
    s.closes.reserve(list.size());
    s.candles.reserve(list.size());
    const Json* newest = nullptr;
    // The exchange sends the newest candle first; the series is oldest first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const Json& row = *it;
        if (!row.is_array()) {
            continue;
        }
        const auto at = [&row](std::size_t i) { return i < row.size() ? kline_value(row[i]) : 0.0; };
        const double close = at(4);
        s.closes.push_back(close);
        s.candles.push_back(BotCandle{at(2), at(3), close});
        newest = &row;
    }
    if (newest != nullptr) {
        s.candle_ts = candle_time(newest->empty() ? Json() : newest->front());
    }
    return s;
}

BotEvaluation BotEngine::evaluate_bot_series(const Json& config, const BotSeries& series) {
    auto log = common::service_logger();
    BotEvaluation e;
    const bool has_ema = flag(config, "has_ema");
    const bool has_rsi = flag(config, "has_rsi");
    const bool has_atr = flag(config, "has_atr");
    for (const auto& [on, name] :
         {std::pair{has_ema, "EMA"}, std::pair{has_rsi, "RSI"}, std::pair{has_atr, "ATR"}}) {
        if (on) {
            e.strategy.emplace_back(name);
        }
    }
    if (series.closes.empty()) {
        throw std::runtime_error("no candles");
    }
    e.last_price = series.closes.back();
    if (series.closes.size() >= 2) {
        e.prev_close = series.closes[series.closes.size() - 2];
    }

    const int ema_period = effective_period(config, "has_ema", "ema_period");
    const int rsi_period = effective_period(config, "has_rsi", "rsi_period");
    const int atr_period = effective_period(config, "has_atr", "atr_period");
    if (rsi_period > 0 && !(e.rsi = _calculate_rsi(series.closes, rsi_period))) {
        log->warn("[BOT_TICK] RSI non calcolabile: dati insufficienti");
    }
    if (atr_period > 0 && !(e.atr = _calculate_atr(series.candles, atr_period))) {
        log->warn("[BOT_TICK] ATR non calcolabile: dati insufficienti");
    }
    if (ema_period > 0) {
        e.ema = _calculate_ema(series.closes, ema_period);
        if (!e.ema) {
            log->warn("[BOT_TICK] EMA non calcolabile: dati insufficienti");
        } else if (series.closes.size() >= static_cast<std::size_t>(ema_period) + 1) {
            const std::vector<double> previous(series.closes.begin(), series.closes.end() - 1);
            e.prev_ema = _calculate_ema(previous, ema_period);
        }
    }

    if (has_ema) {
        e.ema_signal = ema_signal_of(e);
    }
    if (has_rsi && e.rsi) {
        const auto buy = common::read_number(common::field(config, "rsi_buy")).value_or(30.0);
        const auto sell = common::read_number(common::field(config, "rsi_sell")).value_or(70.0);
        e.rsi_signal = *e.rsi < buy ? Signal::buy : *e.rsi > sell ? Signal::sell : Signal::none;
    }
    if (has_atr) {
        if (!e.atr) {
            e.atr_ok = false;
        } else if (const auto threshold = common::read_number(common::field(config, "atr_min_threshold"));
                   threshold && *threshold > 0.0) {
            e.atr_ok = *e.atr >= *threshold;
        } else {
            e.atr_ok = *e.atr > 0.0;
        }
    }
    _decide_bot_signal(e, has_ema, has_rsi);
    return e;
}

namespace {

// What the tick reports: the evaluation, or the fallback with the live price only.
struct TickReport {
    BotEvaluation eval;
    std::string candle_ts;
};

Json strategy_list_json(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& n : names) {
        out.push_back(n);
    }
    return out;
}

}  // namespace

// One tick of a running bot, step by step.
struct BotEngine::Tick {
    BotEngine& s;
    std::string symbol;
    std::string timeframe;
    std::string market;
    Json config;
    std::string strategy_text;  // the strategy id, "legacy" when there is none
    bool price_taken = false;

    // The newest candle evaluated; absent when there is nothing to report. Failures raise.
    std::optional<TickReport> evaluate() {
        auto log = common::service_logger();
        const int periods[] = {effective_period(config, "has_ema", "ema_period"),
                               effective_period(config, "has_rsi", "rsi_period"),
                               effective_period(config, "has_atr", "atr_period")};
        const int min_required = *std::max_element(std::begin(periods), std::end(periods)) + 1;
        log->info("[BOT_TICK] strategy_id={} ema_period={} rsi_period={} atr_period={} min_required={}",
                  strategy_text, common::text_str(common::field(config, "ema_period")),
                  common::text_str(common::field(config, "rsi_period")),
                  common::text_str(common::field(config, "atr_period")), min_required);
        if (!s._ctx.bridge_available()) {
            return std::nullopt;
        }
        log->info("[BOT_TICK] Scaricando candele: symbol={} timeframe={} limit=200", symbol, timeframe);
        Json answer = s._ctx.exchange.get_kline_answer(symbol, timeframe, CANDLE_LIMIT, market);
        drop_forming_candle(answer, timeframe, s._ctx.clock->wall_now());
        const auto series = BotEngine::bot_series_from_kline_answer(answer);
        const std::size_t count = series.closes.size();
        if (count == 0 || count < static_cast<std::size_t>(min_required)) {
            log->warn("[BOT_TICK] Candele insufficienti: {} (min richiesto: {})", std::to_string(count),
                      std::to_string(min_required));
            return std::nullopt;
        }
        price_taken = true;
        if (s._bot.last_processed_candle_ts == series.candle_ts) {
            log->info("[BOT_LOOP] Candle non chiusa, salto valutazione (last_candle_ts={})",
                      series.candle_ts);
            return std::nullopt;
        }
        s._bot.last_processed_candle_ts = series.candle_ts;
        log->info("[BOT_LOOP] Nuova candela chiusa: {}", series.candle_ts);

        auto eval = BotEngine::evaluate_bot_series(config, series);
        const auto fixed_text = [](const std::optional<double>& v, int decimals) {
            return BotEngine::_fmt_value(bot::json_of(v), decimals);
        };
        log->info("[BOT_TICK] metrics symbol={} tf={} price={} rsi={} ema={} atr={}", symbol, timeframe,
                  BotEngine::_fmt_value(eval.last_price, 2), fixed_text(eval.rsi, 2), fixed_text(eval.ema, 2),
                  fixed_text(eval.atr, 4));
        log->info(
            "[DECISION_DEBUG] strategy_id={} strategy={} close={} ema={} ema_signal={} rsi={} rsi_signal={} "
            "atr={} atr_ok={} final_decision={} reason={}",
            strategy_text, common::text_str(strategy_list_json(eval.strategy)),
            BotEngine::_fmt_value(eval.last_price, 2), fixed_text(eval.ema, 2), signal_text(eval.ema_signal),
            fixed_text(eval.rsi, 2), signal_text(eval.rsi_signal), fixed_text(eval.atr, 4),
            common::text_bool(eval.atr_ok), signal_text(eval.decision), eval.reason);
        return TickReport{std::move(eval), series.candle_ts};
    }

    // After a failed evaluation that took no price from the candles: the live price, now.
    std::optional<TickReport> fallback() const {
        if (price_taken || !s._ctx.bridge_available()) {
            return std::nullopt;
        }
        try {
            BotEvaluation none;
            none.last_price = s._ctx.exchange.get_last_price(symbol, market);
            return TickReport{std::move(none), common::iso_utc_z(s._ctx.clock->wall_now())};
        } catch (const std::exception& e) {
            common::service_logger()->debug("[BOT_TICK] fallback price unavailable: {}", e.what());
            return std::nullopt;
        }
    }

    void write_tick(const TickReport& r) const {
        Json tick = Json::object();
        tick["reason"] = "candle_close";
        tick["symbol"] = s._bot.symbol;
        tick["rsi"] = bot::json_of(r.eval.rsi);
        tick["atr"] = bot::json_of(r.eval.atr);
        tick["ema"] = bot::json_of(r.eval.ema);
        tick["decision"] = signal_text(r.eval.decision);
        tick["last_price"] = r.eval.last_price;
        tick["timeframe"] = s._bot.timeframe;
        tick["strategy"] = s._bot.strategy;
        tick["candle_ts"] = r.candle_ts;
        s._post_event("BOT_TICK", std::nullopt, tick);
        common::service_logger()->info("[BOT_TICK] Evento scritto: symbol={} decision={} reason=candle_close",
                                       symbol, signal_text(r.eval.decision));
    }

    // SIGNAL, then the automatic entry whether or not the event was written.
    void signal(const TickReport& r) const {
        const auto& e = r.eval;
        const char* side = signal_text(e.decision);
        common::service_logger()->info("[BOT_TICK] SIGNAL generated: symbol={} side={} reason={}", symbol,
                                       side, e.reason);
        Json payload = Json::object();
        payload["symbol"] = s._bot.symbol;
        payload["tf"] = s._bot.timeframe;
        payload["decision"] = side;
        payload["reason"] = e.reason;
        payload["price"] = e.last_price;
        payload["rsi"] = bot::json_of(e.rsi);
        payload["ema"] = bot::json_of(e.ema);
        payload["atr"] = bot::json_of(e.atr);
        payload["timeframe"] = s._bot.timeframe;
        payload["strategy"] = s._bot.strategy;
        payload["side"] = side;
        payload["last_price"] = e.last_price;
        payload["candle_ts"] = r.candle_ts;
        s._post_event("SIGNAL", std::nullopt, payload);
        common::service_logger()->info("[BOT_TICK] Evento SIGNAL scritto: symbol={} side={}", symbol, side);
        s._bot_auto_entry(e.decision, e.last_price, r.candle_ts);
    }
};

void BotEngine::_do_bot_tick() {
    if (!_bot.running || common::is_blank(_bot.symbol) || common::is_blank(_bot.timeframe) ||
        !_ctx.exchange_configured()) {
        return;
    }
    auto log = common::service_logger();
    const std::string symbol = common::text_of(_bot.symbol);
    try {
        Tick tick{*this,
                  symbol,
                  common::text_of(_bot.timeframe),
                  _ctx.bybit_bridge_market_type(),
                  _bot.config ? *_bot.config : Json::object(),
                  ""};
        const Json& strategy_id = common::field(tick.config, "strategy_id");
        tick.strategy_text = strategy_id.is_null() ? "legacy" : common::text_of(strategy_id);

        std::optional<TickReport> report;
        try {
            report = tick.evaluate();
        } catch (const std::exception& e) {
            common::log_exception(log,
                                  fmt::format("[BOT_TICK] Errore download/calcolo candele: {}", e.what()));
            report = tick.fallback();
        }
        if (!report) {
            return;
        }
        try {
            tick.write_tick(*report);
        } catch (const std::exception& e) {
            common::log_exception(log, fmt::format("[BOT_TICK] Failed to write event: {}", e.what()));
        }
        if (report->eval.decision == Signal::none) {
            return;
        }
        try {
            tick.signal(*report);
        } catch (const std::exception& e) {
            common::log_exception(log,
                                  fmt::format("[BOT_TICK] Errore scrittura SIGNAL/auto-trade: {}", e.what()));
        }
    } catch (const std::exception& e) {
        common::log_exception(log, fmt::format("[BOT_TICK_ERROR] symbol={} err={}", symbol, e.what()));
    }
}

}  // namespace zerva::runner
