// The open command: one market order, with its guards, pre-flight, stops and audit.

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <string>

#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/config_identity.h"
#include "runner/runner_service.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace {

auto logger() {
    return common::get_logger(common::LOGGER_SERVICE);
}

constexpr double POSITION_REREAD_PAUSE_SEC = 0.35;

std::string id_text(const Json& event_id) {
    return common::text_str(event_id);
}

void console(const std::string& line) {
    std::cout << line << std::endl;
}

std::string kind_of(const std::optional<Json>& answer) {
    if (!answer) {
        return "None";
    }
    return answer->type_name();
}

}  // namespace

CommandOutcome RunnerService::_process_trade_command(const std::string& command_id, const Json& parsed) {
    auto log = logger();
    // Every order of this command carries an orderLinkId that names it.
    const exchange::OrderContext order_context(command_id);
    const Json& record = parsed;
    log->info("[RUNNER] _process_trade_command START command_id=" + command_id +
              " parsed=" + record.dump(-1, ' ', false, Json::error_handler_t::replace));

    const Json& action_value = trade::field(record, "action");
    const std::string action =
        action_value.is_null() ? std::string() : common::to_upper(trade::text_of(action_value));
    const Json& symbol_value = trade::first_filled(record, {"symbol", "pair", "market"});
    const std::string symbol = symbol_value.is_null() ? std::string() : trade::text_of(symbol_value);
    const Json qty_value = trade::first_filled(record, {"qty", "quantity", "size"});
    const Json& side_value = trade::field(record, "side");
    const std::string record_side =
        side_value.is_null() ? std::string() : common::to_upper(trade::text_of(side_value));

    std::string side;
    if (action == "OPEN_LONG" || action == "TRADE_OPEN_LONG" ||
        (action == "TRADE_OPEN" && common::trim(record_side).empty())) {
        side = "LONG";
    } else if (action == "OPEN_SHORT" || action == "TRADE_OPEN_SHORT") {
        side = "SHORT";
    } else {
        side = record_side;
    }

    // Writes COMMAND_FAILED with `payload` (reason first) and, when `tag` is given, the written /
    // not-written lines of that case.
    auto fail = [&](const std::string& message, const Json& payload, const char* tag) -> CommandOutcome {
        Json body = Json::object();
        body["reason"] = message;
        body.update(payload);
        const Json event_id = _write_event("COMMAND_FAILED", command_id, body);
        if (tag != nullptr) {
            if (trade::is_filled(event_id)) {
                log->info(std::string("[RUNNER] COMMAND_FAILED event written (") + tag +
                          "): event_id=" + id_text(event_id));
            } else {
                log->error(std::string("[RUNNER] FAILED to write COMMAND_FAILED event (") + tag +
                           ") for command_id=" + command_id);
            }
        }
        return CommandOutcome::failure(message);
    };
    auto log_failure = [&](const std::string& message) {
        log->error("[RUNNER] " + message + " command_id=" + command_id);
    };

    // a. symbol
    if (symbol.empty()) {
        const std::string message = "Campo 'symbol' (o 'pair'/'market') mancante nel payload";
        log_failure(message);
        return fail(message, Json{{"action", action}}, "validation");
    }
    // b.-d. quantity
    if (qty_value.is_null()) {
        const std::string message = "Campo 'qty' (o 'quantity'/'size') mancante nel payload";
        log_failure(message);
        return fail(message, Json{{"action", action}, {"symbol", symbol}}, "validation");
    }
    const auto qty_read = trade::read_number(qty_value);
    if (!qty_read) {
        const std::string message =
            "qty non valido: " + trade::text_of(qty_value) +
            " (could not convert to a finite number: " + common::text_repr(qty_value) + ")";
        log_failure(message);
        return fail(message, Json{{"action", action}, {"symbol", symbol}}, nullptr);
    }
    if (*qty_read <= 0.0) {
        const std::string message = "qty deve essere > 0, ricevuto: " + trade::text_of(qty_value);
        log_failure(message);
        return fail(message, Json{{"action", action}, {"symbol", symbol}, {"qty", qty_value}}, nullptr);
    }
    double qty = *qty_read;

    // One SIGNAL_EVAL per symbol and wall-clock minute, before the side is judged.
    const auto minute = static_cast<long long>(std::floor(_clock->wall_seconds() / 60.0));
    const std::string eval_key = symbol + "_" + std::to_string(minute);
    if (_bot.last_signal_eval_candle != eval_key) {
        Json eval = Json::object();
        eval["symbol"] = symbol;
        eval["timeframe"] = _bot.timeframe;
        eval["strategy"] = _bot.strategy;
        eval["decision"] = side;
        eval["action"] = action;
        for (const char* key : {"rsi", "atr", "close"}) {
            if (record.is_object() && record.contains(key)) {
                eval[key] = record.at(key);
            }
        }
        eval["reason_if_none"] = trade::field(record, "reason_if_none");
        _write_event("SIGNAL_EVAL", command_id, eval);
        _bot.last_signal_eval_candle = eval_key;
    }

    std::string exchange_side;
    if (side == "LONG") {
        exchange_side = "Buy";
    } else if (side == "SHORT") {
        exchange_side = "Sell";
    } else {
        const std::string message = "side non valido: " + side + " (atteso: LONG o SHORT)";
        log_failure(message);
        return fail(message, Json{{"action", action}, {"symbol", symbol}, {"side", side}}, nullptr);
    }
    if (!_bybit_bridge_available()) {
        const std::string message = "bybit_bridge non disponibile";
        log_failure(message);
        return fail(message, Json{{"action", action}, {"symbol", symbol}}, "bybit unavailable");
    }
    if (!_bybit_credentials_present()) {
        const std::string message = "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti";
        log_failure(message);
        return fail(message, Json{{"action", action}, {"symbol", symbol}}, "missing API keys");
    }

    auto trade_keys = [&]() {
        return Json{{"action", action}, {"symbol", symbol}, {"side", side}, {"qty", qty}};
    };
    const std::string market = _bybit_bridge_market_type(record);
    const bool spot = market == "spot";
    const double eps = _env_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
    const std::string base_coin = _symbol_spot_base_quote(Json(symbol)).first;

    if (spot) {
        double balance = 0.0;
        try {
            balance = exchange::get_spot_available_base_balance_strict(base_coin);
        } catch (const std::exception& e) {
            // Taken for 0, a failed read would let a buy double a holding and refuse a sale of one
            // with "no base asset": the guard cannot judge, so the command fails with the cause.
            log->warn(common::format_log("[SPOT MODE] balance read failed trade_command symbol=%s err=%s",
                                         {symbol, e.what()}));
            const std::string message = std::string("Errore esecuzione ordine Bybit: ") + e.what();
            log_failure(message);
            return fail(message, trade_keys(), nullptr);
        }
        auto skipped = [&](const char* reason, const char* order_side, bool with_balance) {
            Json payload = Json::object();
            payload["reason"] = reason;
            payload["symbol"] = symbol;
            payload["side"] = order_side;
            payload["market_type"] = "spot";
            if (with_balance) {
                payload["base_qty"] = balance;
            }
            _write_event("ORDER_SKIPPED", command_id, payload);
        };
        if (side == "LONG") {
            const auto& track = _spot_track.tracked_position;
            const Json tracked_symbol = track ? trade::field(*track, "symbol") : Json();
            if (tracked_symbol.is_string() && !tracked_symbol.get_ref<const std::string&>().empty() &&
                common::to_upper(tracked_symbol.get_ref<const std::string&>()) == common::to_upper(symbol)) {
                log->info("[SPOT MODE] BUY skipped: spot position already tracked");
                skipped("spot_position_already_tracked", "BUY", false);
                return fail("spot: position already tracked by runner", trade_keys(), nullptr);
            }
            if (balance > eps) {
                log->info(
                    common::format_log("[SPOT MODE] BUY skipped: base asset already held qty=%s", {balance}));
                skipped("spot_buy_already_holding", "BUY", true);
                return fail("spot: base asset already held", trade_keys(), nullptr);
            }
            log->info("[SPOT MODE] BUY allowed: no base asset held");
        } else {
            if (balance <= eps) {
                log->info("[SPOT MODE] SELL skipped: no base asset");
                skipped("spot_sell_no_asset", "SELL", true);
                return fail("spot: no base asset", trade_keys(), nullptr);
            }
            log->info(common::format_log("[SPOT MODE] SELL allowed: base asset available qty=%s", {balance}));
            qty = std::min(qty, balance);
        }
    }

    const auto leverage_step = _bybit_apply_entry_leverage_margin_before_order(symbol, record);
    if (!leverage_step.ok) {
        const std::string message =
            leverage_step.error.value_or("impossibile impostare leva/margin su Bybit prima dell'entry");
        log_failure(message);
        return fail(message, trade_keys(), nullptr);
    }

    log->info("[RUNNER] Executing Bybit order: action=" + action + " symbol=" + symbol + " side=" + side +
              " qty=" + common::text_float(qty));
    _write_event("ORDER_INTENT", command_id, trade_keys());

    auto order_result_failure = [&](const std::string& message, const Json* code, const Json* msg) {
        Json payload = Json::object();
        payload["success"] = false;
        payload["error"] = message;
        if (code != nullptr) {
            payload["bybit_code"] = *code;
            payload["bybit_msg"] = *msg;
        }
        payload["action"] = action;
        payload["symbol"] = symbol;
        payload["side"] = side;
        payload["qty"] = qty;
        _write_event("ORDER_RESULT", command_id, payload);
    };

    try {
        const long long leverage = _resolve_entry_leverage_int(record);
        std::optional<double> reference;
        for (const char* key : {"close", "price", "entry_price", "reference_price"}) {
            if ((reference = trade::read_positive(trade::field(record, key)))) {
                break;
            }
        }

        std::string bot_market;
        if (_bot.config) {
            const Json& mt = trade::field(*_bot.config, "market_type");
            bot_market = mt.is_null() ? std::string() : common::to_lower(trade::text_of(mt));
        }
        console("[DEBUG] market_type= " + bot_market);

        PreflightResult preflight;
        if (bot_market == "spot") {
            console("[SPOT_PREFLIGHT] started");
            const double last = exchange::get_last_price(symbol, market);
            if (last <= 0.0) {
                const std::string message = "price_invalid";
                log->error("[RUNNER] " + message + " command_id=" + command_id + " symbol=" + symbol);
                Json payload = Json::object();
                payload["symbol"] = symbol;
                payload["side"] = side;
                payload["reason"] = "preflight_failed";
                payload["detail"] = message;
                payload["live_prices"] = Json{{"last_price", last}};
                payload["qty"] = qty;
                payload["reference_price"] = reference ? Json(*reference) : Json();
                _write_event("ORDER_OPEN_FAILED", command_id, payload);
                return fail(message, trade_keys(), nullptr);
            }
            console("[SPOT_PREFLIGHT] ok price= " + common::text_float(last));
            preflight = {true, Json{{"symbol", symbol}, {"last_price", last}}, std::nullopt, std::nullopt};
        } else {
            preflight =
                _bybit_preflight_linear_market_order(symbol, exchange_side, qty, reference, std::nullopt);
        }
        if (!preflight.ok) {
            const std::string message = preflight.reason.value_or("preflight_market_order_failed");
            log->error("[RUNNER] " + message + " command_id=" + command_id + " symbol=" + symbol);
            Json payload = Json::object();
            payload["symbol"] = symbol;
            payload["side"] = side;
            payload["reason"] = "preflight_failed";
            payload["detail"] = preflight.reason ? Json(*preflight.reason) : Json();
            payload["live_prices"] = preflight.live_prices ? *preflight.live_prices : Json();
            payload["qty"] = qty;
            payload["reference_price"] = reference ? Json(*reference) : Json();
            _write_event("ORDER_OPEN_FAILED", command_id, payload);
            return fail(message, trade_keys(), nullptr);
        }

        log->info("[ORDER_SEND] attempt symbol=" + symbol + " side=" + side +
                  " qty=" + common::text_fixed(qty, 4) +
                  " type=Market sl=None tp=None leverage=" + std::to_string(leverage));

        if (spot) {
            if (side == "SHORT") {
                // A zero reading must never reach the sell-out as a cap: there 0 means "sell everything".
                // Without a reading the cap of the guard stands; the sell-out reads the wallet itself.
                try {
                    const double fresh = exchange::get_spot_available_base_balance_strict(base_coin);
                    if (fresh > 0.0) {
                        qty = std::min(qty, fresh);
                    }
                } catch (const std::exception& e) {
                    log->warn(
                        common::format_log("[SPOT MODE] balance read failed trade_command symbol=%s err=%s",
                                           {symbol, e.what()}));
                }
                log->info(common::format_log("[SPOT MODE] placing spot SELL order qty=%s", {qty}));
            } else {
                log->info("[SPOT MODE] placing spot BUY order");
            }
        }
        const std::string qty_text = common::text_float(qty);

        const std::optional<Json> answer = side == "LONG" ? exchange::open_long(symbol, qty, market)
                                                          : exchange::open_short(symbol, qty, market);
        if (answer && answer->is_object()) {
            const Json& code = trade::field(*answer, "retCode");
            const Json& msg = trade::field(*answer, "retMsg");
            log->info(
                "[RUNNER] Bybit API response: retCode=" + (code.is_null() ? "N/A" : trade::text_of(code)) +
                " retMsg=" + (msg.is_null() ? "N/A" : trade::text_of(msg)) +
                " body=" + answer->dump(-1, ' ', false, Json::error_handler_t::replace));
        } else {
            log->info("[RUNNER] Bybit API response received: " + kind_of(answer));
        }

        if (!answer || !answer->is_object() || answer->empty()) {
            const std::string message = "Risposta Bybit non valida o vuota";
            log->error("[ORDER_SEND] error symbol=" + symbol + " side=" + side + " qty=" + qty_text +
                       " error=" + message + " command_id=" + command_id);
            log->error("[RUNNER] bybit_error " + message + " command_id=" + command_id);
            order_result_failure(message, nullptr, nullptr);
            return fail(message, trade_keys(), nullptr);
        }

        if (exchange::_answer_ret_code(*answer) != 0) {
            const Json code = trade::has_value(*answer, "retCode") ? answer->at("retCode") : Json(-1);
            const Json msg = trade::has_value(*answer, "retMsg") ? answer->at("retMsg") : Json("");
            const std::string message =
                "Bybit API error: " + trade::text_of(msg) + " (code: " + trade::text_of(code) + ")";
            log->error("[ORDER_SEND] error symbol=" + symbol + " side=" + side + " qty=" + qty_text +
                       " error=" + message + " retCode=" + trade::text_of(code) +
                       " retMsg=" + trade::text_of(msg) + " command_id=" + command_id);
            log->error("[RUNNER] bybit_error " + message + " command_id=" + command_id);
            std::optional<Json> live;
            try {
                const Json ticker = exchange::get_linear_ticker_snapshot(symbol, market);
                Json prices = Json::object();
                for (const char* key : {"last_price", "mark_price", "index_price", "index_price_raw",
                                        "index_price_aligned_to_mark", "bid1", "ask1"}) {
                    prices[key] = trade::field(ticker, key);
                }
                live = std::move(prices);
            } catch (const std::exception& e) {
                log->warn(std::string("[RUNNER] live prices after reject unavailable: ") + e.what());
            }
            Json failed = Json::object();
            failed["symbol"] = symbol;
            failed["side"] = side;
            failed["reason"] = "exchange_reject";
            failed["detail"] = message;
            failed["bybit_code"] = code;
            failed["bybit_msg"] = msg;
            failed["qty"] = qty;
            if (live) {
                failed["live_prices"] = *live;
            }
            _write_event("ORDER_OPEN_FAILED", command_id, failed);
            order_result_failure(message, &code, &msg);
            Json keys = trade_keys();
            keys["bybit_code"] = code;
            return fail(message, keys, nullptr);
        }

        const Json result =
            trade::field(*answer, "result").is_object() ? answer->at("result") : Json::object();
        const std::optional<std::string> order_id = trade::order_id_of(result);
        const Json summary = trade::order_summary(result);
        const Json& ret_msg = trade::field(*answer, "retMsg");
        const std::string msg_text =
            trade::is_filled(ret_msg) ? trade::text_of(ret_msg) : common::text_none();
        log->info("[ORDER_SEND] success symbol=" + symbol + " side=" + side + " qty=" + qty_text +
                  " orderId=" + order_id.value_or(common::text_none()) +
                  " retCode=" + trade::text_of(trade::field(*answer, "retCode")) + " retMsg=" + msg_text);
        log->info("[RUNNER] bybit_result ok order_id=" + order_id.value_or(common::text_none()) +
                  " symbol=" + symbol + " side=" + side + " qty=" + qty_text);

        Json order_result = Json::object();
        order_result["success"] = true;
        order_result["action"] = action;
        order_result["symbol"] = symbol;
        order_result["side"] = side;
        order_result["qty"] = qty;
        if (order_id) {
            order_result["order_id"] = *order_id;
        }
        if (!summary.empty()) {
            order_result["bybit_summary"] = summary;
        }
        _write_event("ORDER_RESULT", command_id, order_result);

        log->info("[RUNNER] Writing COMMAND_EXECUTED event for command_id=" + command_id);
        Json executed = Json::object();
        executed["command_id"] = command_id;
        const std::string device_id = _device_id_now();
        executed["device_id"] = device_id.empty() ? Json() : Json(device_id);
        executed["action"] = action;
        executed["symbol"] = symbol;
        executed["side"] = side;
        executed["qty"] = qty;
        if (order_id) {
            executed["order_id"] = *order_id;
        }
        if (trade::is_filled(trade::field(result, "price"))) {
            executed["price"] = result.at("price");
        }
        if (trade::is_filled(trade::field(result, "avgPrice"))) {
            executed["avg_price"] = result.at("avgPrice");
        }
        if (!summary.empty()) {
            executed["bybit_response_summary"] = summary;
        }
        const Json executed_id = _write_event("COMMAND_EXECUTED", command_id, executed);
        if (trade::is_filled(executed_id)) {
            log->info("[RUNNER] COMMAND_EXECUTED event written successfully: event_id=" +
                      id_text(executed_id));
        } else {
            log->error("[RUNNER] FAILED to write COMMAND_EXECUTED event for command_id=" + command_id);
        }

        // Entry price and filled quantity.
        auto position = exchange::snapshot_open_position(symbol, market);
        if (!position) {
            _clock->sleep(POSITION_REREAD_PAUSE_SEC);
            position = exchange::snapshot_open_position(symbol, market);
        }
        std::optional<double> entry_price;
        if (position) {
            entry_price = trade::read_number(trade::field(*position, "avg_price"));
        }
        const auto [fill_avg, fill_qty] = _parse_bybit_spot_fill_avg_qty(*answer);
        if (spot && !entry_price) {
            if (fill_avg && *fill_avg > 0.0) {
                entry_price = fill_avg;
            } else {
                try {
                    entry_price = exchange::get_last_price(symbol, market);
                } catch (const std::exception& e) {
                    log->warn(std::string("[SPOT MODE] entry price read failed: ") + e.what());
                }
            }
        }
        // On spot the adapter's answer names the quantity sent, raised to the minimum where needed:
        // the track must sell what was bought, not the smaller amount asked for.
        const double resolved_qty = fill_qty && *fill_qty > 0.0 ? *fill_qty : qty;

        // Protection.
        const auto [sl, tp] =
            _resolve_sl_tp_for_bybit_set(record, side, std::nullopt, std::nullopt, entry_price);
        if (spot && side == "LONG") {
            if (sl && tp && entry_price) {
                const std::string opened_at = common::iso_utc_z(_clock->wall_now());
                _position.open = true;
                _position.side = "LONG";
                _position.entry_price = *entry_price;
                _position.tp_price = *tp;
                _position.sl_price = *sl;
                _position.opened_at = opened_at;
                _position.symbol = symbol;
                _position.qty = resolved_qty;
                _start_spot_long_tpsl_tracking(symbol, *entry_price, resolved_qty, *sl, *tp, opened_at);
            } else {
                log->warn(common::format_log(
                    "[SPOT TPSL] tracking not armed symbol=%s reason=missing_sl_tp_or_entry", {symbol}));
            }
        } else if (spot && side == "SHORT") {
            _clear_spot_tpsl_tracking(symbol, "manual_spot_sell_command");
            if (_position.symbol && !_position.symbol->empty() &&
                common::to_upper(*_position.symbol) == common::to_upper(symbol) && _position.side == "LONG") {
                _position = PositionRecord{};
            }
        }
        if (sl && tp) {
            _bybit_set_tpsl_after_entry(symbol, *sl, *tp, record);
        } else if (spot && side == "SHORT") {
            log->info("[SPOT MODE] SET_TPSL skipped after spot SELL (wallet close, no futures TP/SL)");
        } else {
            log->warn(
                common::format_log("[SET_TPSL] skipped symbol=%s context=trade_command "
                                   "reason=could_not_resolve_sl_tp (serve avg da "
                                   "Bybit + %% in config, oppure stop_loss/take_profit assoluti nel comando)",
                                   {symbol}));
        }

        _log_post_entry_zerva_vs_bybit(symbol, command_id, "trade_command", side, resolved_qty, record);
        return CommandOutcome::success();
    } catch (const std::exception& e) {
        const std::string message = std::string("Errore esecuzione ordine Bybit: ") + e.what();
        log->error("[ORDER_SEND] error symbol=" + symbol + " side=" + side +
                   " qty=" + common::text_float(qty) + " error=" + message + " command_id=" + command_id);
        log->error("[RUNNER] bybit_error " + message + " command_id=" + command_id);
        order_result_failure(message, nullptr, nullptr);
        log->info("[RUNNER] Writing COMMAND_FAILED event for command_id=" + command_id +
                  " reason=" + message);
        Json payload = Json::object();
        payload["reason"] = message;
        payload.update(trade_keys());
        const Json event_id = _write_event("COMMAND_FAILED", command_id, payload);
        if (trade::is_filled(event_id)) {
            log->info("[RUNNER] COMMAND_FAILED event written successfully: event_id=" + id_text(event_id));
        } else {
            log->error("[RUNNER] FAILED to write COMMAND_FAILED event for command_id=" + command_id);
        }
        return CommandOutcome::failure(message);
    }
}

}  // namespace zerva::runner
