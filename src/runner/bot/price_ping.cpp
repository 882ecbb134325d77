// The bot's fast periodic jobs: the price ping with its take-profit / stop-loss watch, the loop
// log, and the spot track's software poll while no bot runs.

#include <exception>
#include <string>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/bot/bot_engine.h"
#include "runner/bot/bot_values.h"
#include "runner/spot/spot_tracker.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace {

constexpr double PRICE_PING_INTERVAL = 10.0;
constexpr double BOT_LOOP_LOG_INTERVAL = 60.0;
constexpr double BOT_TICK_INTERVAL = 300.0;
// The same cadence as the price ping, whose software poll this stands in for.
constexpr double SPOT_WATCH_INTERVAL = PRICE_PING_INTERVAL;

bool due(const std::optional<double>& last, double now, double interval) {
    return !last || now - *last >= interval;
}

using common::text_field;

}  // namespace

void BotEngine::run_periodic_bot_jobs(double now) {
    const bool bot_running = _bot.running && !common::is_blank(_bot.symbol);
    if (bot_running) {
        if (due(_bot.last_price_log_ts, now, PRICE_PING_INTERVAL)) {
            _do_price_ping();
            _bot.last_price_log_ts = now;
        }
        if (due(_bot.last_loop_log_ts, now, BOT_LOOP_LOG_INTERVAL)) {
            _do_bot_loop_log();
            _bot.last_loop_log_ts = now;
        }
        if (due(_bot.last_tick_ts, now, BOT_TICK_INTERVAL)) {
            _do_bot_tick();
            _bot.last_tick_ts = now;
        }
    }
    // A running spot bot's price ping hands the track to the software poll. A spot track armed by
    // a manual buy must be watched in every other case too (no bot, or a linear bot): otherwise
    // its stops are never checked while the buy was reported as protected.
    if (bot_running &&
        exchange::market_of(std::string_view(_ctx.bybit_bridge_market_type())) == Market::spot) {
        _bot.last_spot_watch_ts.reset();
        return;
    }
    if (_ctx.spot_tracker.tracked_position() && due(_bot.last_spot_watch_ts, now, SPOT_WATCH_INTERVAL)) {
        _ctx.spot_tracker.do_spot_track_watch();
        _bot.last_spot_watch_ts = now;
    }
}

namespace {

// The record's take-profit / stop-loss reached at `price`: "tp_hit", "sl_hit" or empty (also for
// a side that is neither).
std::string hit_of(std::optional<PositionSide> side, double price, double tp, double sl) {
    if (side == PositionSide::long_side) {
        return price >= tp ? "tp_hit" : price <= sl ? "sl_hit" : "";
    }
    if (side == PositionSide::short_side) {
        return price <= tp ? "tp_hit" : price >= sl ? "sl_hit" : "";
    }
    return "";
}

}  // namespace

// The watch of one price ping: the bot's symbol, market kind, its last price and time stamp.
struct BotEngine::PingWatch {
    BotEngine& s;
    std::string symbol;
    Market market = Market::linear;
    double last = 0.0;
    std::string ts;

    // A software-tracked spot long gets the price and decides on its own; true when it did.
    bool spot_track() const {
        const auto& track = s._ctx.spot_tracker.tracked_position();
        if (market != Market::spot || !track ||
            (text_field(*track, "close_mode") != "software" && text_field(*track, "mode") != "software")) {
            return false;
        }
        const std::string tracked = text_field(*track, "symbol");
        try {
            const double price = tracked.empty() || common::to_upper(tracked) == common::to_upper(symbol)
                                     ? last
                                     : s._ctx.exchange.get_last_price(tracked, "spot");
            s._ctx.spot_tracker.handle_spot_long_tpsl_software_poll(price, ts);
        } catch (const std::exception& e) {
            common::service_logger()->warn("[SPOT TPSL] software poll error symbol={} err={}",
                                           tracked.empty() ? symbol : tracked, e.what());
        }
        return true;
    }

    // The recorded position against its levels; a hit closes it on the exchange.
    void position_record() const {
        const PositionRecord& p = s._position;
        if (!p.open || !p.entry_price || !p.tp_price || !p.sl_price ||
            (market == Market::spot && p.side == "LONG")) {
            return;
        }
        const std::string position_symbol = p.symbol && !p.symbol->empty() ? *p.symbol : symbol;
        if (followed_by_spot_track(position_symbol)) {
            return;
        }
        const std::string side = common::to_upper(p.side.value_or(""));
        const double price = common::to_upper(position_symbol) == common::to_upper(symbol)
                                 ? last
                                 : s._ctx.exchange.get_last_price(position_symbol, market_text(market));
        const std::string close_reason = hit_of(position_side_of(side), price, *p.tp_price, *p.sl_price);
        if (close_reason.empty()) {
            return;
        }
        common::service_logger()->info("[AUTO_CLOSE] TP/SL reached side={} price={} tp={} sl={} reason={}",
                                       side, common::text_float(price), common::text_float(*p.tp_price),
                                       common::text_float(*p.sl_price), close_reason);
        std::optional<Json> answer;
        bool closed = false;
        try {
            answer = s._ctx.exchange.close_position(position_symbol, market_text(market));
            // Nothing to close: the exchange-side stop (or someone) closed it already.
            closed = !answer || (answer->is_object() && exchange::_answer_ret_code(*answer) == 0);
        } catch (const std::exception& e) {
            common::log_exception(common::service_logger(),
                                  fmt::format("[AUTO_CLOSE] Exception during close_position: {}", e.what()));
            close_failed(position_symbol, side, price, close_reason, Json());
            return;
        }
        if (!closed) {
            close_failed(position_symbol, side, price, close_reason, *answer);
            return;
        }
        closed_position(position_symbol, side, price, close_reason, !answer);
    }

    // A spot long bought by hand: it lives in the wallet, not among the linear positions, so a
    // linear bot's price and close would report a sale that never happened. Its track owns it.
    bool followed_by_spot_track(const std::string& position_symbol) const {
        const auto& track = s._ctx.spot_tracker.tracked_position();
        return track && common::to_upper(text_field(*track, "symbol")) == common::to_upper(position_symbol);
    }

    // The record stays open, so the next ping checks and tries again.
    void close_failed(const std::string& position_symbol, const std::string& side, double price,
                      const std::string& close_reason, const Json& shown) const {
        common::service_logger()->error(
            "[AUTO_CLOSE] Failed to close position symbol={} side={} close_result={}", position_symbol, side,
            common::text_str(shown));
        Json payload = Json::object();
        payload["symbol"] = position_symbol;
        payload["side"] = side;
        payload["reason"] = "close_position_failed";
        payload["last_price"] = price;
        payload["close_reason"] = close_reason;
        payload["raw_response"] = shown;
        s._post_event("ORDER_CLOSE_FAILED", std::nullopt, payload);
    }

    void closed_position(const std::string& position_symbol, const std::string& side, double price,
                         const std::string& close_reason, bool absent) const {
        auto log = common::service_logger();
        if (absent) {
            log->info("[AUTO_CLOSE] No exchange position found, treating as already closed");
        } else {
            log->info("[AUTO_CLOSE] Position closed successfully symbol={} side={}", position_symbol, side);
        }
        const PositionRecord& p = s._position;
        const auto quote = _infer_quote_currency_from_symbol(Json(position_symbol));
        Json payload = Json::object();
        payload["symbol"] = position_symbol;
        payload["side"] = side;
        payload["exit_price"] = price;
        payload["close_reason"] = close_reason;
        payload["entry_price"] = bot::json_of(p.entry_price);
        payload["tp_price"] = bot::json_of(p.tp_price);
        payload["sl_price"] = bot::json_of(p.sl_price);
        payload["qty"] = bot::json_of(p.qty);
        payload["realized_pnl"] = bot::json_of(_realized_pnl_for_close(side, p.entry_price, price, p.qty));
        payload["pnl_currency"] = quote ? Json(*quote) : Json();
        payload["position_opened_at"] = p.opened_at ? Json(*p.opened_at) : Json();
        payload["ts_iso"] = ts;
        if (absent) {
            payload["already_absent_on_exchange"] = true;
        }
        s._post_event("ORDER_CLOSE", std::nullopt, payload);
        s._position = PositionRecord{};
        if (absent) {
            log->info("[AUTO_CLOSE] Local position state reset after no-position reconcile");
        }
    }
};

void BotEngine::_do_price_ping() {
    if (!_bot.running || common::is_blank(_bot.symbol) || !_ctx.exchange_configured()) {
        return;
    }
    auto log = common::service_logger();
    const std::string symbol = common::text_of(_bot.symbol);
    if (!_ctx.bridge_available()) {
        log->warn("[PRICE_PING_ERROR] symbol={} err=bybit_bridge non disponibile", symbol);
        return;
    }
    try {
        PingWatch watch{*this, symbol, exchange::market_of(std::string_view(_ctx.bybit_bridge_market_type())),
                        0.0, ""};
        watch.last = _ctx.exchange.get_last_price(symbol, market_text(watch.market));
        watch.ts = common::iso_utc_z(_ctx.clock->wall_now());
        log->info("[PRICE_PING] symbol={} last={} ts={} source=bybit", symbol, common::text_float(watch.last),
                  watch.ts);
        try {
            _post_event("PRICE_PING", std::nullopt,
                        Json{{"symbol", _bot.symbol}, {"last_price", watch.last}, {"ts_iso", watch.ts}});
        } catch (const std::exception& e) {
            log->debug("[PRICE_PING] Failed to write event (non critico): {}", e.what());
        }
        try {
            if (!watch.spot_track()) {
                watch.position_record();
            }
        } catch (const std::exception& e) {
            common::log_exception(log, fmt::format("[PRICE_PING_ERROR] auto-close error: {}", e.what()));
        }
    } catch (const std::exception& e) {
        log->error("[PRICE_PING_ERROR] symbol={} err={}", symbol, e.what());
    }
}

void BotEngine::_do_bot_loop_log() {
    if (!_bot.running || common::is_blank(_bot.symbol) || !_ctx.exchange_configured()) {
        return;
    }
    const std::string symbol = common::text_of(_bot.symbol);
    try {
        std::optional<double> last;
        std::optional<std::string> ts;
        if (_ctx.bridge_available()) {
            try {
                last = _ctx.exchange.get_last_price(symbol, _ctx.bybit_bridge_market_type());
                ts = common::iso_utc_z(_ctx.clock->wall_now());
            } catch (const std::exception&) {
                last.reset();  // a failed fetch only leaves the price out of the line
            }
        }
        auto shown = [](const Json& v) {
            return common::is_blank(v) ? std::string("N/A") : common::text_str(v);
        };
        common::service_logger()->info(
            "[BOT_LOOP] alive symbol={} tf={} strategy={} last_price={} last_candle_ts={}", symbol,
            shown(_bot.timeframe), shown(_bot.strategy), shown(bot::json_of(last)),
            (ts ? *ts : std::string("N/A")));
    } catch (const std::exception& e) {
        common::service_logger()->error("[BOT_LOOP_ERROR] symbol={} err={}", symbol, e.what());
    }
}

}  // namespace zerva::runner
