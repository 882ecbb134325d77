// The automatic entry of a bot signal. It reuses the entry steps of the open command (pre-flight,
// leverage and margin, order, exchange stops, audit, spot tracking) and adds the bot's gates,
// risk sizing and its own events.

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "net/http_session.h"
#include "runner/bot/bot_values.h"
#include "runner/config_identity.h"
#include "runner/runner_service.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace {

auto logger() {
    return common::get_logger(common::LOGGER_SERVICE);
}

constexpr double POSITION_REREAD_PAUSE_SEC = 0.35;

const std::vector<std::string>& tp_keys() {
    static const std::vector<std::string> keys = {"take_profit_pct", "tp_pct", "take_profit", "tp",
                                                  "takeprofit"};
    return keys;
}
const std::vector<std::string>& sl_keys() {
    static const std::vector<std::string> keys = {"stop_loss_pct", "sl_pct", "stop_loss", "sl", "stoploss"};
    return keys;
}

void console(const std::string& line) {
    std::cout << line << std::endl;
}

// (key, raw value) of the chain as the refusal shows it: the key that gave the percentage, else
// the first key present, else None.
std::string raw_pct_text(const Json& config, const RunnerService::PctAlias& alias,
                         const std::vector<std::string>& keys) {
    if (alias.key) {
        return "('" + *alias.key + "', " + common::text_repr(alias.raw) + ")";
    }
    for (const auto& key : keys) {
        if (config.is_object() && config.contains(key)) {
            return "('" + key + "', " + common::text_repr(config.at(key)) + ")";
        }
    }
    return common::text_none();
}

// (TP, SL) for the position side from the entry and the two percentages.
std::pair<double, double> levels_for(const std::string& side, double entry, double tp_pct, double sl_pct) {
    if (side == "LONG") {
        return {entry * (1.0 + tp_pct / 100.0), entry * (1.0 - sl_pct / 100.0)};
    }
    return {entry * (1.0 - tp_pct / 100.0), entry * (1.0 + sl_pct / 100.0)};
}

// What the failure report says about an error raised while opening.
struct OpenError {
    Json error_message, exception_type, exchange_error_code, exchange_error_msg, raw_exception;
};

OpenError describe(const std::exception& e) {
    OpenError out;
    std::string type = "RuntimeError";
    if (const auto* rejected = dynamic_cast<const exchange::RequestRejectedError*>(&e)) {
        type = "InvalidRequestError";
        out.exchange_error_code = rejected->status_code();
        out.exchange_error_msg = rejected->message();
    } else if (const auto* failed = dynamic_cast<const exchange::FailedRequestError*>(&e)) {
        type = "FailedRequestError";
        out.exchange_error_code = failed->status_code();
        out.exchange_error_msg = failed->message();
    } else if (dynamic_cast<const net::ConnectionError*>(&e) != nullptr) {
        type = "ConnectionError";
    }
    out.error_message = e.what();
    out.exception_type = type;
    out.raw_exception = type + ": " + e.what();
    return out;
}

}  // namespace

RunnerService::PctAlias RunnerService::_resolve_pct_alias(const Json& config,
                                                          const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        const Json& raw = trade::field(config, key.c_str());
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
            value = trade::read_number(raw);
        }
        if (!value || !std::isfinite(*value) || *value <= 0.0) {
            continue;
        }
        // 1 or less is a fraction: 0.5 means 50 %, 1 means 100 %.
        return PctAlias{*value <= 1.0 ? *value * 100.0 : *value, key, raw};
    }
    return {};
}

namespace {

// One automatic entry: the signal, its configuration and what the steps work out.
struct AutoEntry {
    std::string signal_side;  // "BUY" or "SELL"
    std::string position_side;
    std::string exchange_side;
    std::string symbol;
    std::string market;  // adapter market: "spot" or "linear"
    bool spot_config = false;
    double candle_price = 0.0;
    std::string candle_ts;
    Json config;
    double tp_pct = 0.0, sl_pct = 0.0;
};

}  // namespace

void RunnerService::_bot_auto_entry(const std::string& signal_side, double candle_price,
                                    const std::string& candle_ts) {
    auto log = logger();
    AutoEntry a;
    a.signal_side = signal_side;
    a.position_side = signal_side == "BUY" ? "LONG" : "SHORT";
    a.exchange_side = signal_side == "BUY" ? "Buy" : "Sell";
    a.symbol = trade::text_of(_bot._bot_symbol);
    a.market = _bybit_bridge_market_type();
    a.config = _bot._bot_config ? *_bot._bot_config : Json::object();
    const Json& market_type = trade::field(a.config, "market_type");
    a.spot_config =
        market_type.is_string() && common::to_lower(market_type.get_ref<const std::string&>()) == "spot";
    a.candle_price = candle_price;
    a.candle_ts = candle_ts;
    const double eps = _env_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
    const std::optional<std::string> quote = _infer_quote_currency_from_symbol(Json(a.symbol));
    const Json pnl_currency = quote ? Json(*quote) : Json();

    // Gates.
    bool skipped = false;
    if (a.market == "spot") {
        const std::string base = _symbol_spot_base_quote(Json(a.symbol)).first;
        double balance = 0.0;
        if (!base.empty()) {
            try {
                balance = exchange::get_spot_available_base_balance(base);
            } catch (const std::exception& e) {
                log->warn(common::format_log("[SPOT MODE] balance read failed symbol=%s base=%s err=%s",
                                             {a.symbol, base, e.what()}));
            }
        }
        auto skip = [&](const char* reason, bool with_balance) {
            Json payload = Json::object();
            payload["reason"] = reason;
            payload["symbol"] = a.symbol;
            payload["side"] = a.signal_side;
            payload["market_type"] = "spot";
            if (with_balance) {
                payload["base_qty"] = balance;
            }
            _write_event("ORDER_SKIPPED", std::nullopt, payload);
            skipped = true;
        };
        if (a.signal_side == "BUY") {
            const auto& track = _spot_track._spot_tracked_position;
            const std::string tracked =
                track ? bot::upper_text(trade::field(*track, "symbol")) : std::string();
            if (!tracked.empty() && !a.symbol.empty() && tracked == common::to_upper(a.symbol)) {
                log->info("[SPOT MODE] BUY skipped: spot position already tracked");
                skip("spot_position_already_tracked", false);
            } else if (balance > eps) {
                log->info(
                    common::format_log("[SPOT MODE] BUY skipped: base asset already held qty=%s", {balance}));
                skip("spot_buy_already_holding", true);
            } else {
                log->info("[SPOT MODE] BUY allowed: no base asset held");
            }
        } else if (balance <= eps) {
            log->info("[SPOT MODE] SELL skipped: no base asset");
            skip("spot_sell_no_asset", true);
        } else {
            log->info(common::format_log("[SPOT MODE] SELL allowed: base asset available qty=%s", {balance}));
        }
    }
    if (_position._position_open && a.market != "spot") {
        log->info("[AUTO_TRADE] Signal " + a.signal_side +
                  " ignorato perché esiste già una posizione aperta side=" +
                  _position._position_side.value_or(common::text_none()) +
                  " entry_price=" + common::text_float(_position._entry_price));
        return;
    }
    if (skipped) {
        return;
    }
    log->info("[AUTO_TRADE] Signal detected -> opening order symbol=" + a.symbol + " side=" + a.signal_side);

    // Protective percentages and reference.
    const PctAlias tp = _resolve_pct_alias(a.config, tp_keys());
    const PctAlias sl = _resolve_pct_alias(a.config, sl_keys());
    a.tp_pct = tp.pct.value_or(0.0);
    a.sl_pct = sl.pct.value_or(0.0);
    if (a.tp_pct <= 0.0 || a.sl_pct <= 0.0) {
        Json keys = Json::array();
        for (auto it = a.config.begin(); it != a.config.end(); ++it) {
            keys.push_back(it.key());
        }
        log->warn("[AUTO_TRADE] TP/SL pct non validi (tp_pct=" + common::text_float(tp.pct) +
                  ", sl_pct=" + common::text_float(sl.pct) + "), nessun auto-trading eseguito; config_keys=" +
                  common::text_repr(keys) + " raw_tp=" + raw_pct_text(a.config, tp, tp_keys()) +
                  " raw_sl=" + raw_pct_text(a.config, sl, sl_keys()));
        Json payload = Json::object();
        payload["symbol"] = a.symbol;
        payload["side"] = a.signal_side;
        payload["reason"] = "invalid_tp_sl_pct";
        payload["price"] = a.candle_price;
        payload["take_profit_pct"] = bot::json_of(tp.pct);
        payload["stop_loss_pct"] = bot::json_of(sl.pct);
        _write_event("ORDER_OPEN_FAILED", std::nullopt, payload);
        return;
    }
    if (a.candle_price <= 0.0) {
        log->error("[AUTO_TRADE] candle reference price non valido, impossibile aprire posizione automatica");
        return;
    }

    // First pre-flight: the mark the entry is sized and priced with.
    auto spot_check = [&]() -> PreflightResult {
        console("[SPOT_PREFLIGHT_AUTO] started");
        double last = 0.0;
        try {
            last = exchange::get_last_price(a.symbol, a.market);
        } catch (const std::exception& e) {
            console("[SPOT_PREFLIGHT_AUTO] failed");
            return {false, std::nullopt, std::string("ticker_fetch_failed:") + e.what(), std::nullopt};
        }
        const Json snapshot{{"symbol", a.symbol}, {"last_price", last}};
        if (last <= 0.0) {
            console("[SPOT_PREFLIGHT_AUTO] failed");
            return {false, snapshot, std::string("price_invalid"), std::nullopt};
        }
        console("[SPOT_PREFLIGHT_AUTO] ok");
        return {true, snapshot, std::nullopt, last};
    };
    const PreflightResult first = a.spot_config
                                      ? spot_check()
                                      : _bybit_preflight_linear_market_order(a.symbol, a.exchange_side, 0.0,
                                                                             a.candle_price, std::nullopt);
    if (!first.ok || !first.mark_price) {
        const Json snap = first.live_prices ? *first.live_prices : Json();
        const Json detail = first.reason ? Json(*first.reason) : Json();
        log->error(common::format_log("[AUTO_TRADE] preflight failed (candela vs live): %s snap=%s",
                                      {detail, snap}));
        Json payload = Json::object();
        payload["symbol"] = a.symbol;
        payload["side"] = a.signal_side;
        payload["reason"] = "preflight_failed";
        payload["detail"] = detail;
        payload["candle_close_price"] = a.candle_price;
        payload["live_prices"] = snap;
        payload["source"] = "auto_trade";
        _write_event("ORDER_OPEN_FAILED", std::nullopt, payload);
        return;
    }

    // Order.
    double entry = *first.mark_price;
    auto [tp_price, sl_price] = levels_for(a.position_side, entry, a.tp_pct, a.sl_pct);
    const PositionSizing sizing = _compute_position_qty_from_risk(
        a.symbol, entry, trade::field(a.config, "risk_pct"), trade::field(a.config, "leverage"), market_type);
    double qty = sizing.qty;
    if (a.signal_side == "SELL" && a.spot_config) {
        const double held = exchange::get_spot_base_qty(a.symbol);
        if (held > 0.0) {
            qty = held;
            log->info(common::format_log("[SPOT MODE] SELL sizing: full spendable base qty=%s", {held}));
        }
    }
    const Json& d = sizing.details;
    log->info(common::format_log(
        "[ORDER_OPEN_SIZING] available_balance=%s risk_pct=%s capital_to_use=%s leverage=%s market_type=%s "
        "notional_target=%s current_price=%s qty_raw=%s qty_final=%s",
        {d["available_balance"], d["risk_pct"], d["capital_to_use"], d["leverage"], d["market_type"],
         d["notional_target"], d["current_price"], d["qty_raw"], d["qty_final"]}));
    log->info("[AUTO_TRADE] opening " + a.position_side + " symbol=" + a.symbol +
              " qty=" + common::text_float(qty) + " candle_close=" + common::text_float(a.candle_price) +
              " entry_mark=" + common::text_float(entry) + " tp=" + common::text_float(tp_price) +
              " sl=" + common::text_float(sl_price) + " tp_pct=" + common::text_float(a.tp_pct) +
              " sl_pct=" + common::text_float(a.sl_pct));

    Json request = Json::object();
    request["symbol"] = a.symbol;
    request["side"] = a.position_side;
    request["qty"] = qty;
    request["order_type"] = "Market";
    request["source"] = "auto_trade";
    request["testnet"] = true;
    request["candle_close_price"] = a.candle_price;
    request["execution_mark_price"] = entry;

    std::optional<Json> answer;
    std::optional<OpenError> raised;
    try {
        const LeverageMarginResult leverage = _bybit_apply_entry_leverage_margin_before_order(a.symbol);
        if (!leverage.ok) {
            throw std::runtime_error(leverage.error.value_or("set leverage/margin before entry failed"));
        }
        if (a.spot_config) {
            const PreflightResult second = spot_check();
            if (!second.ok) {
                throw std::runtime_error(second.reason.value_or("price_invalid"));
            }
        } else {
            const Json& first_mark = trade::field(first.live_prices.value_or(Json()), "mark_price");
            const auto anchor = trade::read_positive(first_mark);
            const PreflightResult second =
                _bybit_preflight_linear_market_order(a.symbol, a.exchange_side, qty, a.candle_price, anchor);
            if (!second.ok) {
                throw std::runtime_error(second.reason.value_or("preflight_submit_aborted"));
            }
        }
        if (a.market == "spot") {
            if (a.position_side == "LONG") {
                log->info("[SPOT MODE] placing spot BUY order");
            } else {
                log->info(common::format_log("[SPOT MODE] closing SPOT LONG via SELL market qty=%s", {qty}));
            }
        }
        answer = a.position_side == "LONG" ? exchange::open_long(a.symbol, qty, a.market)
                                           : exchange::open_short(a.symbol, qty, a.market);
    } catch (const std::exception& e) {
        common::log_exception(log, std::string("[AUTO_TRADE] Exception during auto order open: ") + e.what());
        raised = describe(e);
        answer.reset();
    }

    const bool opened = answer && answer->is_object() && exchange::_answer_ret_code(*answer) == 0;
    if (!opened) {
        const Json shown = answer ? *answer : Json();
        log->error("[AUTO_TRADE] Failed to open order symbol=" + a.symbol + " side=" + a.position_side +
                   " order_result=" + common::text_str(shown));
        OpenError err = raised.value_or(OpenError{});
        if (shown.is_object()) {
            err.exchange_error_code = trade::field(shown, "retCode");
            err.exchange_error_msg = trade::field(shown, "retMsg");
        }
        Json payload = Json::object();
        payload["symbol"] = a.symbol;
        payload["side"] = a.position_side;
        payload["reason"] = "open_order_failed";
        payload["price"] = entry;
        payload["candle_close_price"] = a.candle_price;
        payload["take_profit_pct"] = a.tp_pct;
        payload["stop_loss_pct"] = a.sl_pct;
        payload["qty"] = qty;
        payload["request_payload"] = request;
        payload["error_message"] = err.error_message;
        payload["exception_type"] = err.exception_type;
        payload["exchange_error_code"] = err.exchange_error_code;
        payload["exchange_error_msg"] = err.exchange_error_msg;
        payload["raw_exception"] = err.raw_exception;
        payload["raw_response"] = shown;
        try {
            const Json ticker = exchange::get_linear_ticker_snapshot(a.symbol, a.market);
            Json live = Json::object();
            for (const char* key : {"last_price", "mark_price", "index_price", "index_price_raw",
                                    "index_price_aligned_to_mark", "bid1", "ask1"}) {
                live[key] = trade::field(ticker, key);
            }
            payload["live_prices"] = live;
        } catch (const std::exception& e) {
            log->debug(std::string("[AUTO_TRADE] live prices unavailable: ") + e.what());
        }
        _write_event("ORDER_OPEN_FAILED", std::nullopt, payload);
        return;
    }

    // After a successful order.
    log->info("[AUTO_TRADE] Order opened successfully symbol=" + a.symbol + " side=" + a.position_side);
    const auto [fill_avg, fill_qty] = _parse_bybit_spot_fill_avg_qty(*answer);
    const bool spot_market = a.market == "spot";
    const bool spot_sale = spot_market && a.position_side == "SHORT";
    if (fill_qty && *fill_qty > 0.0 && spot_market) {
        qty = *fill_qty;
    }
    if (spot_market && a.position_side == "LONG" && fill_avg && *fill_avg > 0.0) {
        entry = *fill_avg;
        std::tie(tp_price, sl_price) = levels_for("LONG", entry, a.tp_pct, a.sl_pct);
    }

    if (spot_sale) {
        const std::optional<double> close_entry = _position._entry_price;
        const double close_qty = _position._position_qty.value_or(qty);
        const double exit = fill_avg && *fill_avg > 0.0 ? *fill_avg : entry;
        _clear_spot_tpsl_tracking(a.symbol, "sell_signal");
        _position = PositionRecord{};
        std::optional<double> wallet_after;
        try {
            wallet_after = exchange::get_spot_base_qty(a.symbol);
        } catch (const std::exception& e) {
            log->warn(std::string("[SPOT MODE] wallet read after signal sell failed: ") + e.what());
        }
        Json payload = Json::object();
        payload["symbol"] = a.symbol;
        payload["side"] = "LONG";
        payload["exit_price"] = exit;
        payload["close_reason"] = "signal_sell";
        payload["entry_price"] = bot::json_of(close_entry);
        payload["qty"] = close_qty;
        payload["realized_pnl"] = bot::json_of(_realized_pnl_for_close("LONG", close_entry, exit, close_qty));
        payload["pnl_currency"] = pnl_currency;
        payload["candle_ts"] = a.candle_ts;
        payload["market_type"] = "spot";
        payload["wallet_base_qty_after"] = bot::json_of(wallet_after);
        _write_event("ORDER_CLOSE", std::nullopt, payload);
        log->info(common::format_log("[SPOT MODE] spot SELL completed, remaining base_qty=%s",
                                     {bot::json_of(wallet_after)}));
    } else {
        _position._position_open = true;
        _position._position_side = a.position_side;
        _position._entry_price = entry;
        _position._tp_price = tp_price;
        _position._sl_price = sl_price;
        _position._position_qty = qty;
        _position._position_opened_at = a.candle_ts;
        _position._position_symbol = a.symbol;
        if (spot_market) {
            _start_spot_long_tpsl_tracking(a.symbol, entry, qty, sl_price, tp_price,
                                           common::iso_utc_z(_clock->wall_now()));
        }
        Json payload = Json::object();
        payload["symbol"] = a.symbol;
        payload["side"] = a.position_side;
        payload["entry_price"] = entry;
        payload["candle_close_price"] = a.candle_price;
        payload["tp_price"] = tp_price;
        payload["sl_price"] = sl_price;
        payload["take_profit_pct"] = a.tp_pct;
        payload["stop_loss_pct"] = a.sl_pct;
        payload["qty"] = qty;
        payload["pnl_currency"] = pnl_currency;
        payload["candle_ts"] = a.candle_ts;
        _write_event("ORDER_OPEN", std::nullopt, payload);

        if (!exchange::snapshot_open_position(a.symbol, a.market)) {
            _clock->sleep(POSITION_REREAD_PAUSE_SEC);
        }
        _bybit_set_tpsl_after_entry(a.symbol, sl_price, tp_price);
    }
    _log_post_entry_zerva_vs_bybit(a.symbol, std::nullopt, "auto_trade", a.position_side, qty, Json(),
                                   sl_price, tp_price);
}

}  // namespace zerva::runner
