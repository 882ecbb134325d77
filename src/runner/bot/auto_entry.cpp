// The automatic entry of a bot signal. It reuses the entry steps of the open command (pre-flight,
// leverage and margin, order, exchange stops, audit, spot tracking) and adds the bot's gates,
// risk sizing and its own events.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console_line.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "net/http_session.h"
#include "runner/bot/bot_engine.h"
#include "runner/bot/bot_values.h"
#include "runner/spot/spot_tracker.h"
#include "runner/trade/command_events.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace {

// Seconds record_and_protect waits, once, when the position snapshot comes back empty; the stops
// are sent after the wait whether or not the position has appeared.
constexpr double POSITION_REREAD_PAUSE_SEC = 0.35;

// The order is a priority: _resolve_pct_alias takes the first key with a usable value, so a config
// holding take_profit_pct 3 and tp 5 yields 3. Put a new alias where its rank belongs.
const std::vector<std::string>& tp_keys() {
    static const std::vector<std::string> keys = {"take_profit_pct", "tp_pct", "take_profit", "tp",
                                                  "takeprofit"};
    return keys;
}
const std::vector<std::string>& sl_keys() {
    static const std::vector<std::string> keys = {"stop_loss_pct", "sl_pct", "stop_loss", "sl", "stoploss"};
    return keys;
}

// (key, raw value) of the chain as the refusal shows it: the key that gave the percentage, else
// the first key present, else None.
std::string raw_pct_text(const Json& config, const std::optional<std::string>& alias_key,
                         const Json& alias_raw, const std::vector<std::string>& keys) {
    // alias_key is set only when a value was accepted, so when just the other percentage is bad
    // this side still shows its good pair.
    if (alias_key) {
        return "('" + *alias_key + "', " + common::text_repr(alias_raw) + ")";
    }
    // No key was usable, so the first one present is shown even if its value is null: {"tp_pct":
    // null, "tp": -2} reports tp_pct, not tp.
    for (const auto& key : keys) {
        if (config.is_object() && config.contains(key)) {
            return "('" + key + "', " + common::text_repr(config.at(key)) + ")";
        }
    }
    return common::text_none();
}

// (TP, SL) for the position side from the entry and the two percentages.
std::pair<double, double> levels_for(PositionSide side, double entry, double tp_pct, double sl_pct) {
    if (side == PositionSide::long_side) {
        return {entry * (1.0 + tp_pct / 100.0), entry * (1.0 - sl_pct / 100.0)};
    }
    return {entry * (1.0 - tp_pct / 100.0), entry * (1.0 + sl_pct / 100.0)};
}

// What the failure report says about an error raised while opening.
struct OpenError {
    std::optional<std::string> error_message, exception_type, raw_exception;
    // describe fills these for the two exchange request errors only. report_failure replaces them
    // with retCode and retMsg when an answer object exists, and writes null for what stays unset.
    std::optional<Json> exchange_error_code, exchange_error_msg;
};

// Absent text becomes JSON null, so the payload keeps its key and a reader can tell "no error
// text" from an empty one.
Json json_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json();
}

// Maps an exception to fixed type names through dynamic_cast. Whatever matches none of the casts
// stays RuntimeError, including the refusals thrown by place and second_check: a refusal
// "price_invalid" gives the raw text "RuntimeError: price_invalid".
OpenError describe(const std::exception& e) {
    OpenError out;
    std::string type = "RuntimeError";
    if (const auto* rejected = dynamic_cast<const exchange::RequestRejectedError*>(&e)) {
        type = "InvalidRequestError";
        out.exchange_error_code = Json(rejected->status_code());
        out.exchange_error_msg = Json(rejected->message());
    } else if (const auto* failed = dynamic_cast<const exchange::FailedRequestError*>(&e)) {
        type = "FailedRequestError";
        out.exchange_error_code = Json(failed->status_code());
        out.exchange_error_msg = Json(failed->message());
    } else if (dynamic_cast<const net::ConnectionError*>(&e) != nullptr) {
        type = "ConnectionError";
    }
    out.error_message = e.what();
    out.exception_type = type;
    out.raw_exception = type + ": " + e.what();
    return out;
}

}  // namespace

BotEngine::PctAlias BotEngine::_resolve_pct_alias(const Json& config, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        const Json& raw = common::field(config, key.c_str());
        if (raw.is_null()) {
            continue;
        }
        std::optional<double> value;
        if (raw.is_string()) {
            std::string text = common::trim(raw.get_ref<const std::string&>());
            if (text.empty()) {
                continue;
            }
            if (text.back() == '%') {
                text.pop_back();
                text = common::trim(text);
            }
            value = common::parse_double(text);
        } else {
            value = common::read_number(raw);
        }
        if (!value || !std::isfinite(*value) || *value <= 0.0) {
            continue;
        }
        // 1 or less is a fraction: 0.5 means 50 %, 1 means 100 %.
        return PctAlias{*value <= 1.0 ? *value * 100.0 : *value, key, raw};
    }
    return {};
}

// One automatic entry: the signal, its configuration and what the steps work out, in the order
// the steps run them.
struct BotEngine::AutoEntry {
    BotEngine& s;
    Signal signal_side = Signal::none;  // BUY or SELL
    PositionSide position_side = PositionSide::long_side;
    OrderSide exchange_side = OrderSide::buy;
    std::string symbol;
    Market market = Market::linear;  // the adapter market
    Json config;
    Json market_type;  // as configured
    // Read from the bot's configuration, while spot_market() looks at the bridge's market. This
    // flag selects the form of the pre-flight and the SELL sizing; spot_market() selects the
    // gates, the use of the fill and the closing path. Keep the two sources in mind when changing
    // either.
    bool spot_config = false;
    double candle_price = 0.0;
    std::string candle_ts;
    Json pnl_currency;
    double tp_pct = 0.0, sl_pct = 0.0;
    // Kept after the first check because size() prices the entry with its mark_price and
    // second_check takes the anchor from its live_prices.
    PreflightResult first;
    // Set by size(); after_success may replace them with the real fill on spot, so they are final
    // only from there on.
    double entry = 0.0, tp_price = 0.0, sl_price = 0.0, qty = 0.0;
    Json request;
    // Empty until the exchange has replied, and emptied again when opening throws, so
    // report_failure can tell a refused order from an error.
    std::optional<Json> answer;
    OpenError raised;  // empty unless opening raised

    AutoEntry(BotEngine& engine, Signal side, double price, const std::string& ts)
        : s(engine), signal_side(side), candle_price(price), candle_ts(ts) {
        position_side = side == Signal::buy ? PositionSide::long_side : PositionSide::short_side;
        exchange_side = entry_order_side(position_side);
        symbol = common::text_of(s._bot.symbol);
        market = exchange::market_of(std::string_view(s._ctx.bybit_bridge_market_type()));
        config = s._bot.config ? *s._bot.config : Json::object();
        market_type = common::field(config, "market_type");
        spot_config =
            market_type.is_string() && common::to_lower(market_type.get_ref<const std::string&>()) == "spot";
        const auto quote = _infer_quote_currency_from_symbol(Json(symbol));
        pnl_currency = quote ? Json(*quote) : Json();
    }

    bool spot_market() const { return market == Market::spot; }

    // Spot balance gates, then the one-position rule of the linear market.
    bool gates() {
        auto log = common::service_logger();
        bool skipped = false;
        if (spot_market()) {
            skipped = spot_gate_skips();
        }
        if (s._position.open && !spot_market()) {
            log->info(
                "[AUTO_TRADE] Signal {} ignorato perché esiste già una posizione aperta side={} "
                "entry_price={}",
                signal_text(signal_side), s._position.side.value_or(common::text_none()),
                common::text_float(s._position.entry_price));
            return false;
        }
        if (skipped) {
            return false;
        }
        log->info("[AUTO_TRADE] Signal detected -> opening order symbol={} side={}", symbol,
                  signal_text(signal_side));
        return true;
    }

    bool spot_gate_skips() {
        auto log = common::service_logger();
        const std::string base = _symbol_spot_base_quote(Json(symbol)).first;
        double balance = 0.0;
        bool unread = false;
        if (!base.empty()) {
            // A failed read is no empty wallet: it must not let a second buy through.
            try {
                balance = s._ctx.exchange.get_spot_available_base_balance_strict(base);
            } catch (const std::exception& e) {
                unread = true;
                log->warn("[SPOT MODE] balance read failed symbol={} base={} err={}", symbol, base, e.what());
            }
        }
        auto skip = [&](const char* reason, bool with_balance) {
            Json payload = Json::object();
            payload["reason"] = reason;
            payload["symbol"] = symbol;
            payload["side"] = signal_text(signal_side);
            payload["market_type"] = "spot";
            if (with_balance) {
                payload["base_qty"] = balance;
            }
            s._post_event("ORDER_SKIPPED", std::nullopt, payload);
            return true;
        };
        const auto& track = s._ctx.spot_tracker.tracked_position();
        const std::string tracked = track ? bot::upper_text(common::field(*track, "symbol")) : std::string();
        if (signal_side == Signal::buy && !tracked.empty() && !symbol.empty() &&
            tracked == common::to_upper(symbol)) {
            log->info("[SPOT MODE] BUY skipped: spot position already tracked");
            return skip("spot_position_already_tracked", false);
        }
        if (unread) {
            log->info("[SPOT MODE] {} skipped: base balance unreadable", signal_text(signal_side));
            return skip("spot_balance_unreadable", false);
        }
        // Dust that no order can sell is not held: the sell-out's residual rule decides.
        const bool held = balance > s._ctx.exchange._spot_substantial_residual_threshold(symbol);
        if (signal_side == Signal::sell) {
            if (!held) {
                log->info("[SPOT MODE] SELL skipped: no base asset");
                return skip("spot_sell_no_asset", true);
            }
            log->info("[SPOT MODE] SELL allowed: base asset available qty={}", common::text_float(balance));
            return false;
        }
        if (held) {
            log->info("[SPOT MODE] BUY skipped: base asset already held qty={}", common::text_float(balance));
            return skip("spot_buy_already_holding", true);
        }
        log->info("[SPOT MODE] BUY allowed: no base asset held");
        return false;
    }

    // The take-profit and stop-loss percentages and the candle reference.
    bool read_percentages() {
        auto log = common::service_logger();
        const auto tp = BotEngine::_resolve_pct_alias(config, tp_keys());
        const auto sl = BotEngine::_resolve_pct_alias(config, sl_keys());
        tp_pct = tp.pct.value_or(0.0);
        sl_pct = sl.pct.value_or(0.0);
        if (tp_pct <= 0.0 || sl_pct <= 0.0) {
            Json keys = Json::array();
            for (auto it = config.begin(); it != config.end(); ++it) {
                keys.push_back(it.key());
            }
            log->warn(
                "[AUTO_TRADE] TP/SL pct non validi (tp_pct={}, sl_pct={}), nessun auto-trading eseguito; "
                "config_keys={} raw_tp={} raw_sl={}",
                common::text_float(tp.pct), common::text_float(sl.pct), common::text_repr(keys),
                raw_pct_text(config, tp.key, tp.raw, tp_keys()),
                raw_pct_text(config, sl.key, sl.raw, sl_keys()));
            Json payload = Json::object();
            payload["symbol"] = symbol;
            payload["side"] = signal_text(signal_side);
            payload["reason"] = "invalid_tp_sl_pct";
            payload["price"] = candle_price;
            payload["take_profit_pct"] = bot::json_of(tp.pct);
            payload["stop_loss_pct"] = bot::json_of(sl.pct);
            s._post_event("ORDER_OPEN_FAILED", std::nullopt, payload);
            return false;
        }
        if (candle_price <= 0.0) {
            log->error(
                "[AUTO_TRADE] candle reference price non valido, impossibile aprire posizione automatica");
            return false;
        }
        return true;
    }

    // The spot form of both checks: a positive last traded price.
    PreflightResult spot_check() const {
        common::console_line("[SPOT_PREFLIGHT_AUTO] started");
        double last = 0.0;
        try {
            last = s._ctx.exchange.get_last_price(symbol, market_text(market));
        } catch (const std::exception& e) {
            common::console_line("[SPOT_PREFLIGHT_AUTO] failed");
            return {false, std::nullopt, std::string("ticker_fetch_failed:") + e.what(), std::nullopt};
        }
        const Json snapshot{{"symbol", symbol}, {"last_price", last}};
        if (last <= 0.0) {
            common::console_line("[SPOT_PREFLIGHT_AUTO] failed");
            return {false, snapshot, std::string("price_invalid"), std::nullopt};
        }
        common::console_line("[SPOT_PREFLIGHT_AUTO] ok");
        return {true, snapshot, std::nullopt, last};
    }

    // First pre-flight: the mark the entry is sized and priced with.
    bool first_check() {
        first = spot_config ? spot_check()
                            : s._ctx.bybit_preflight_linear_market_order(
                                  symbol, order_side_text(exchange_side), 0.0, candle_price, std::nullopt);
        if (first.ok && first.mark_price) {
            return true;
        }
        const Json snap = first.live_prices ? *first.live_prices : Json();
        const Json detail = first.reason ? Json(*first.reason) : Json();
        common::service_logger()->error("[AUTO_TRADE] preflight failed (candela vs live): {} snap={}",
                                        common::text_str(detail), common::text_str(snap));
        Json payload = Json::object();
        payload["symbol"] = symbol;
        payload["side"] = signal_text(signal_side);
        payload["reason"] = "preflight_failed";
        payload["detail"] = detail;
        payload["candle_close_price"] = candle_price;
        payload["live_prices"] = snap;
        payload["source"] = "auto_trade";
        s._post_event("ORDER_OPEN_FAILED", std::nullopt, payload);
        return false;
    }

    // Entry, levels and quantity; an unreadable risk or leverage fails here (the tick's guard).
    void size() {
        auto log = common::service_logger();
        entry = *first.mark_price;
        std::tie(tp_price, sl_price) = levels_for(position_side, entry, tp_pct, sl_pct);
        const auto sizing = s._compute_position_qty_from_risk(
            symbol, entry, common::field(config, "risk_pct"), common::field(config, "leverage"), market_type);
        qty = sizing.qty;
        if (signal_side == Signal::sell && spot_config) {
            // Strict: a failed read taken for "nothing held" would sell a risk-sized part as the
            // whole long and clear its track over the rest. Failing here, nothing is sold.
            const double held = s._ctx.exchange.get_spot_base_qty_strict(symbol);
            if (held > 0.0) {
                qty = held;
                log->info("[SPOT MODE] SELL sizing: full spendable base qty={}", common::text_float(held));
            }
        }
        const Json& d = sizing.details;
        log->info(
            "[ORDER_OPEN_SIZING] available_balance={} risk_pct={} capital_to_use={} leverage={} "
            "market_type={} "
            "notional_target={} current_price={} qty_raw={} qty_final={}",
            common::text_str(d["available_balance"]), common::text_str(d["risk_pct"]),
            common::text_str(d["capital_to_use"]), common::text_str(d["leverage"]),
            common::text_str(d["market_type"]), common::text_str(d["notional_target"]),
            common::text_str(d["current_price"]), common::text_str(d["qty_raw"]),
            common::text_str(d["qty_final"]));
        log->info(
            "[AUTO_TRADE] opening {} symbol={} qty={} candle_close={} entry_mark={} tp={} sl={} tp_pct={} "
            "sl_pct={}",
            position_side_text(position_side), symbol, common::text_float(qty),
            common::text_float(candle_price), common::text_float(entry), common::text_float(tp_price),
            common::text_float(sl_price), common::text_float(tp_pct), common::text_float(sl_pct));
        request = Json::object();
        request["symbol"] = symbol;
        request["side"] = position_side_text(position_side);
        request["qty"] = qty;
        request["order_type"] = "Market";
        request["source"] = "auto_trade";
        request["testnet"] = true;
        request["candle_close_price"] = candle_price;
        request["execution_mark_price"] = entry;
    }

    // Leverage, the second check and the order, under one guard; true when the order was taken.
    bool place() {
        auto log = common::service_logger();
        try {
            const auto leverage = s._ctx.bybit_apply_entry_leverage_margin_before_order(symbol);
            if (!leverage.ok) {
                throw std::runtime_error(leverage.error.value_or("set leverage/margin before entry failed"));
            }
            second_check();
            if (spot_market()) {
                if (position_side == PositionSide::long_side) {
                    log->info("[SPOT MODE] placing spot BUY order");
                } else {
                    log->info("[SPOT MODE] closing SPOT LONG via SELL market qty={}",
                              common::text_float(qty));
                }
            }
            answer = position_side == PositionSide::long_side
                         ? s._ctx.exchange.open_long(symbol, qty, market_text(market))
                         : s._ctx.exchange.open_short(symbol, qty, market_text(market));
        } catch (const std::exception& e) {
            common::log_exception(log,
                                  fmt::format("[AUTO_TRADE] Exception during auto order open: {}", e.what()));
            raised = describe(e);
            answer.reset();
        }
        return answer && answer->is_object() && exchange::_answer_ret_code(*answer) == 0;
    }

    // Just before the submit; throws the refusal.
    void second_check() const {
        if (spot_config) {
            const PreflightResult second = spot_check();
            if (!second.ok) {
                throw std::runtime_error(second.reason.value_or("price_invalid"));
            }
            return;
        }
        std::optional<double> anchor;
        if (first.live_prices) {
            anchor = common::read_positive(common::field(*first.live_prices, "mark_price"));
        }
        const PreflightResult second = s._ctx.bybit_preflight_linear_market_order(
            symbol, order_side_text(exchange_side), qty, candle_price, anchor);
        if (!second.ok) {
            throw std::runtime_error(second.reason.value_or("preflight_submit_aborted"));
        }
    }

    void report_failure() {
        const Json shown = answer ? *answer : Json();
        common::service_logger()->error("[AUTO_TRADE] Failed to open order symbol={} side={} order_result={}",
                                        symbol, position_side_text(position_side), common::text_str(shown));
        OpenError err = raised;
        if (shown.is_object()) {
            err.exchange_error_code = common::field(shown, "retCode");
            err.exchange_error_msg = common::field(shown, "retMsg");
        }
        Json payload = Json::object();
        payload["symbol"] = symbol;
        payload["side"] = position_side_text(position_side);
        payload["reason"] = "open_order_failed";
        payload["price"] = entry;
        payload["candle_close_price"] = candle_price;
        payload["take_profit_pct"] = tp_pct;
        payload["stop_loss_pct"] = sl_pct;
        payload["qty"] = qty;
        payload["request_payload"] = request;
        payload["error_message"] = json_text(err.error_message);
        payload["exception_type"] = json_text(err.exception_type);
        payload["exchange_error_code"] = err.exchange_error_code.value_or(Json());
        payload["exchange_error_msg"] = err.exchange_error_msg.value_or(Json());
        payload["raw_exception"] = json_text(err.raw_exception);
        payload["raw_response"] = shown;
        try {
            const Json ticker = s._ctx.exchange.get_linear_ticker_snapshot(symbol, market_text(market));
            Json live = Json::object();
            for (const char* key : {"last_price", "mark_price", "index_price", "index_price_raw",
                                    "index_price_aligned_to_mark", "bid1", "ask1"}) {
                live[key] = common::field(ticker, key);
            }
            payload["live_prices"] = live;
        } catch (const std::exception& e) {
            common::service_logger()->debug("[AUTO_TRADE] live prices unavailable: {}", e.what());
        }
        s._post_event("ORDER_OPEN_FAILED", std::nullopt, payload);
    }

    void after_success() {
        common::service_logger()->info("[AUTO_TRADE] Order opened successfully symbol={} side={}", symbol,
                                       position_side_text(position_side));
        const auto [fill_avg, fill_qty] = s._ctx.parse_bybit_spot_fill_avg_qty(*answer);
        if (spot_market() && fill_qty && *fill_qty > 0.0) {
            qty = *fill_qty;
        }
        if (spot_market() && position_side == PositionSide::long_side && fill_avg && *fill_avg > 0.0) {
            entry = *fill_avg;
            std::tie(tp_price, sl_price) = levels_for(PositionSide::long_side, entry, tp_pct, sl_pct);
        }
        if (spot_market() && position_side == PositionSide::short_side) {
            close_spot_long(fill_avg);
        } else {
            record_and_protect();
        }
        s._ctx.log_post_entry_zerva_vs_bybit(symbol, "auto_trade", position_side_text(position_side), qty,
                                             sl_price, tp_price);
    }

    // The sale of the held coin closes the spot long the runner followed, if any.
    void close_spot_long(const std::optional<double>& fill_avg) {
        const std::optional<double> close_entry = s._position.entry_price;
        const double close_qty = s._position.qty.value_or(qty);
        const double exit = fill_avg && *fill_avg > 0.0 ? *fill_avg : entry;
        s._ctx.spot_tracker.clear_spot_tpsl_tracking(symbol, "sell_signal");
        s._position = PositionRecord{};
        std::optional<double> wallet_after;
        try {
            wallet_after = s._ctx.exchange.get_spot_base_qty_strict(symbol);
        } catch (const std::exception& e) {
            common::service_logger()->warn("[SPOT MODE] wallet read after signal sell failed: {}", e.what());
        }
        Json payload = Json::object();
        payload["symbol"] = symbol;
        payload["side"] = "LONG";
        payload["exit_price"] = exit;
        payload["close_reason"] = "signal_sell";
        payload["entry_price"] = bot::json_of(close_entry);
        payload["qty"] = close_qty;
        payload["realized_pnl"] = bot::json_of(_realized_pnl_for_close("LONG", close_entry, exit, close_qty));
        payload["pnl_currency"] = pnl_currency;
        payload["candle_ts"] = candle_ts;
        payload["market_type"] = "spot";
        payload["wallet_base_qty_after"] = bot::json_of(wallet_after);
        s._post_event("ORDER_CLOSE", std::nullopt, payload);
        common::service_logger()->info("[SPOT MODE] spot SELL completed, remaining base_qty={}",
                                       common::text_str(bot::json_of(wallet_after)));
    }

    // The position record, the spot tracking, ORDER_OPEN and the exchange stops.
    void record_and_protect() {
        PositionRecord& p = s._position;
        p.open = true;
        p.side = position_side_text(position_side);
        p.entry_price = entry;
        p.tp_price = tp_price;
        p.sl_price = sl_price;
        p.qty = qty;
        p.opened_at = candle_ts;  // the candle's time, not the current time
        p.symbol = symbol;
        if (spot_market()) {
            s._ctx.spot_tracker.start_spot_long_tpsl_tracking(symbol, entry, qty, sl_price, tp_price,
                                                              common::iso_utc_z(s._ctx.clock->wall_now()));
        }
        // The stops go first so that ORDER_OPEN can say whether the exchange holds them.
        const StopsOutcome stops = protect();
        Json payload = Json::object();
        payload["symbol"] = symbol;
        payload["side"] = position_side_text(position_side);
        payload["entry_price"] = entry;
        payload["candle_close_price"] = candle_price;
        payload["tp_price"] = tp_price;
        payload["sl_price"] = sl_price;
        payload["take_profit_pct"] = tp_pct;
        payload["stop_loss_pct"] = sl_pct;
        payload["qty"] = qty;
        payload["pnl_currency"] = pnl_currency;
        payload["candle_ts"] = candle_ts;
        trade::add_stops_fields(payload, stops.confirmed, stops.detail, std::nullopt, std::nullopt);
        s._post_event("ORDER_OPEN", std::nullopt, payload);
    }

    // The exchange stops; the levels as sent (on the price step) replace the computed ones.
    StopsOutcome protect() {
        std::optional<double> check_entry = entry;
        try {
            const auto position = s._ctx.exchange.snapshot_open_position(symbol, market_text(market));
            if (!position) {
                s._ctx.clock->sleep(POSITION_REREAD_PAUSE_SEC);
            } else if (const auto avg = common::read_positive(common::field(*position, "avg_price"))) {
                check_entry = avg;
            }
        } catch (const std::exception& e) {
            // A failed read must not keep the stops from being set.
            common::service_logger()->warn("[AUTO_TRADE] position read before the stops failed: {}",
                                           e.what());
        }
        auto stops = s._ctx.bybit_set_tpsl_after_entry(symbol, sl_price, tp_price,
                                                       position_side_text(position_side), check_entry);
        if (stops.sl) {
            sl_price = *stops.sl;
            s._position.sl_price = sl_price;
        }
        if (stops.tp) {
            tp_price = *stops.tp;
            s._position.tp_price = tp_price;
        }
        return stops;
    }
};

void BotEngine::_bot_auto_entry(Signal signal_side, double candle_price, const std::string& candle_ts) {
    AutoEntry e(*this, signal_side, candle_price, candle_ts);
    if (!e.gates() || !e.read_percentages() || !e.first_check()) {
        return;
    }
    e.size();
    if (!e.place()) {
        e.report_failure();
        return;
    }
    e.after_success();
}

}  // namespace zerva::runner
