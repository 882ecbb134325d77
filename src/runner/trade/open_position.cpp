// The open command: one market order, with its guards, pre-flight, stops and audit.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "common/console_line.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/spot/spot_tracker.h"
#include "runner/trade/command_events.h"
#include "runner/trade/trade_desk.h"
#include "runner/trade/trade_helpers.h"
#include "runner/trade/trade_texts.h"
#include "runner/vocabulary.h"

namespace zerva::runner {

// What the open command's steps pass along: the command as read, then what the guards and the
// order learn about it.
struct TradeDesk::OpenRequest {
    // Keeps references, not copies: the command id and the record must outlive the request. In
    // _process_trade_command they are its own parameters, which last for the whole call.
    OpenRequest(const std::string& id, const Json& parsed) : command_id(id), record(parsed) {}

    const std::string& command_id;
    const Json& record;
    std::string action;
    std::string symbol;
    Json qty_value;
    std::string side;  // as the command named it: LONG or SHORT once the side is checked
    double qty = 0.0;  // the quantity asked for, capped by what a spot sale can sell
    // Set by the side check.
    PositionSide position = PositionSide::long_side;
    OrderSide exchange_side = OrderSide::buy;
    Market market = Market::linear;
    bool spot = false;
    std::string base_coin;
    std::optional<double> reference;  // the command's reference price
    long long leverage = 0;
    Json live_prices;                  // the pre-flight's snapshot
    std::optional<double> live_price;  // its last price (its mark when it has none)
    std::string qty_text;              // the quantity as sent

    // The keys every event after the side check names.
    Json keys() const { return Json{{"action", action}, {"symbol", symbol}, {"side", side}, {"qty", qty}}; }
};

namespace {

std::string kind_of(const std::optional<Json>& answer) {
    if (!answer) {
        return "None";
    }
    return answer->type_name();
}

void log_refusal(const std::string& message, const std::string& command_id) {
    common::service_logger()->error("[RUNNER] {} command_id={}", message, command_id);
}

// The side the action names; TRADE_OPEN and other actions take the record's side.
std::string side_of(const std::string& action, const std::string& record_side) {
    // An action that names a direction wins over the record: OPEN_LONG with side SHORT opens LONG.
    // A bare TRADE_OPEN defaults to LONG when the record's side is blank and otherwise follows it.
    if (action == "OPEN_LONG" || action == "TRADE_OPEN_LONG" ||
        (action == "TRADE_OPEN" && common::trim(record_side).empty())) {
        return "LONG";
    }
    if (action == "OPEN_SHORT" || action == "TRADE_OPEN_SHORT") {
        return "SHORT";
    }
    // Returned unchecked, possibly empty or unknown; _guard_open_entry refuses what is neither
    // LONG nor SHORT.
    return record_side;
}

// The first positive of the command's price fields.
std::optional<double> reference_price_of(const Json& record) {
    // The order of the keys is the priority. A record with close 0 and price 250 yields 250, while
    // close 240 and price 250 yields 240.
    for (const char* key : {"close", "price", "entry_price", "reference_price"}) {
        if (auto price = trade::read_positive(trade::field(record, key))) {
            return price;
        }
    }
    return std::nullopt;
}

void log_no_levels(const std::string& symbol) {
    common::service_logger()->warn(
        "[SET_TPSL] skipped symbol={} context=trade_command reason=could_not_resolve_sl_tp (serve avg da "
        "Bybit + % in config, oppure stop_loss/take_profit assoluti nel comando)",
        symbol);
}

void log_order_answer(const std::optional<Json>& answer) {
    // An object is logged with its code, message and full body. For anything else the type name
    // alone is written, or "None" when there was no answer. The `replace` handler keeps invalid
    // UTF-8 in the body from throwing while logging.
    if (answer && answer->is_object()) {
        const Json& code = trade::field(*answer, "retCode");
        const Json& msg = trade::field(*answer, "retMsg");
        common::service_logger()->info("[RUNNER] Bybit API response: retCode={} retMsg={} body={}",
                                       (code.is_null() ? "N/A" : trade::text_of(code)),
                                       (msg.is_null() ? "N/A" : trade::text_of(msg)),
                                       answer->dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
        common::service_logger()->info("[RUNNER] Bybit API response received: {}", kind_of(answer));
    }
}

}  // namespace

CommandOutcome TradeDesk::process_trade_command(const std::string& command_id, const Json& parsed) {
    // Every order of this command carries an orderLinkId that names it.
    const exchange::OrderContext order_context(command_id);
    common::service_logger()->info("[RUNNER] _process_trade_command START command_id={} parsed={}",
                                   command_id, parsed.dump(-1, ' ', false, Json::error_handler_t::replace));
    OpenRequest request = _read_open_request(command_id, parsed);
    if (auto refusal = _check_open_fields(request)) {
        return *refusal;
    }
    _write_signal_eval_once(request);
    if (auto refusal = _guard_open_entry(request)) {
        return *refusal;
    }
    common::service_logger()->info("[RUNNER] Executing Bybit order: action={} symbol={} side={} qty={}",
                                   request.action, request.symbol, request.side,
                                   common::text_float(request.qty));
    _post_event(trade::EVENT_ORDER_INTENT, command_id, request.keys());
    std::optional<Json> answer;
    try {
        if (auto refusal = _preflight_open_order(request)) {
            return *refusal;
        }
        if (auto refusal = _check_levels_against_price(request)) {
            return *refusal;
        }
        answer = _send_open_order(request);
        if (auto refusal = _report_open_result(request, answer)) {
            return *refusal;
        }
    } catch (const std::exception& e) {
        const std::string message = std::string(trade::MSG_ORDER_ERROR_PREFIX) + e.what();
        auto log = common::service_logger();
        log->error("[ORDER_SEND] error symbol={} side={} qty={} error={} command_id={}", request.symbol,
                   request.side, common::text_float(request.qty), message, command_id);
        log->error("[RUNNER] bybit_error {} command_id={}", message, command_id);
        _write_open_order_failed(request, message);
        return _write_command_failed_after_error(command_id, message, request.keys());
    }
    // The exchange took the order: nothing after this point may turn the command into a failure.
    _settle_after_entry(request, *answer);
    return CommandOutcome::success();
}

TradeDesk::OpenRequest TradeDesk::_read_open_request(const std::string& command_id,
                                                     const Json& record) const {
    OpenRequest request(command_id, record);
    const Json& action_value = trade::field(record, "action");
    request.action = action_value.is_null() ? std::string() : common::to_upper(trade::text_of(action_value));
    const Json& symbol_value = trade::first_filled(record, {"symbol", "pair", "market"});
    request.symbol = symbol_value.is_null() ? std::string() : trade::text_of(symbol_value);
    request.qty_value = trade::first_filled(record, {"qty", "quantity", "size"});
    const Json& side_value = trade::field(record, "side");
    request.side = side_of(
        request.action, side_value.is_null() ? std::string() : common::to_upper(trade::text_of(side_value)));
    return request;
}

std::optional<CommandOutcome> TradeDesk::_check_open_fields(OpenRequest& request) {
    const std::string& command_id = request.command_id;
    const Json& qty_value = request.qty_value;
    const Json action_only{{"action", request.action}};
    const Json action_symbol{{"action", request.action}, {"symbol", request.symbol}};
    auto refuse = [&](const std::string& message, const Json& keys, const char* tag) {
        log_refusal(message, command_id);
        return _write_command_failed(command_id, message, keys, tag);
    };
    if (request.symbol.empty()) {
        return refuse("Campo 'symbol' (o 'pair'/'market') mancante nel payload", action_only, "validation");
    }
    if (qty_value.is_null()) {
        return refuse("Campo 'qty' (o 'quantity'/'size') mancante nel payload", action_symbol, "validation");
    }
    // A boolean reads as 1 or 0 elsewhere; as a quantity it is no number a trader means.
    const auto qty = qty_value.is_boolean() ? std::nullopt : trade::read_number(qty_value);
    if (!qty) {
        const std::string error =
            qty_value.is_boolean() ? std::string("a boolean is not a quantity")
                                   : "could not convert to a finite number: " + common::text_repr(qty_value);
        return refuse("qty non valido: " + trade::text_of(qty_value) + " (" + error + ")", action_symbol,
                      nullptr);
    }
    if (*qty <= 0.0) {
        Json keys = action_symbol;
        keys["qty"] = qty_value;
        return refuse("qty deve essere > 0, ricevuto: " + trade::text_of(qty_value), keys, nullptr);
    }
    request.qty = *qty;
    return _check_open_levels(request);
}

std::optional<CommandOutcome> TradeDesk::_check_open_levels(const OpenRequest& request) {
    for (const char* key : {"stop_loss", "take_profit"}) {
        const Json& value = trade::field(request.record, key);
        if (value.is_null()) {
            continue;
        }
        const auto level = value.is_boolean() ? std::nullopt : trade::read_number(value);
        if (level && *level > 0.0) {
            continue;
        }
        // Sent on, such a level would leave the position without the stop it names.
        const std::string message =
            std::string(key) + " non valido: " + trade::text_of(value) + " (must be a positive finite price)";
        log_refusal(message, request.command_id);
        Json keys{{"action", request.action}, {"symbol", request.symbol}, {"qty", request.qty}};
        keys[key] = value;
        return _write_command_failed(request.command_id, message, keys);
    }
    return std::nullopt;
}

std::optional<CommandOutcome> TradeDesk::_check_levels_against_price(const OpenRequest& request) {
    // A spot sale closes a holding: levels have nothing to protect there.
    if (!request.live_price || (request.spot && request.position == PositionSide::short_side)) {
        return std::nullopt;
    }
    const double price = *request.live_price;
    const bool is_long = request.position == PositionSide::long_side;
    const auto sl = trade::read_number(trade::field(request.record, "stop_loss"));
    const auto tp = trade::read_number(trade::field(request.record, "take_profit"));
    std::optional<std::string> reason;
    if (tp && (is_long ? *tp <= price : *tp >= price)) {
        reason = "take_profit_wrong_side tp=" + common::text_float(*tp);
    } else if (sl && (is_long ? *sl >= price : *sl <= price)) {
        reason = "stop_loss_wrong_side sl=" + common::text_float(*sl);
    }
    if (!reason) {
        return std::nullopt;
    }
    *reason += " price=" + common::text_float(price) + " side=" + request.side;
    return _refuse_open_preflight(request, *reason, Json(*reason), request.live_prices);
}

void TradeDesk::_write_signal_eval_once(const OpenRequest& request) {
    const auto minute = static_cast<long long>(std::floor(_ctx.clock->wall_seconds() / 60.0));
    const std::string eval_key = request.symbol + "_" + std::to_string(minute);
    if (!_ctx.first_signal_eval(eval_key)) {
        return;
    }
    const Json& record = request.record;
    const BotEntryDefaults bot = _ctx.bot_entry_defaults();
    Json eval = Json::object();
    eval["symbol"] = request.symbol;
    eval["timeframe"] = bot.timeframe;
    eval["strategy"] = bot.strategy;
    eval["decision"] = request.side;
    eval["action"] = request.action;
    for (const char* key : {"rsi", "atr", "close"}) {
        if (record.is_object() && record.contains(key)) {
            eval[key] = record.at(key);
        }
    }
    eval["reason_if_none"] = trade::field(record, "reason_if_none");
    _post_event(trade::EVENT_SIGNAL_EVAL, request.command_id, eval);
}

std::optional<CommandOutcome> TradeDesk::_guard_open_entry(OpenRequest& request) {
    const std::string& command_id = request.command_id;
    const Json action_symbol{{"action", request.action}, {"symbol", request.symbol}};
    auto refuse = [&](const std::string& message, const Json& keys, const char* tag) {
        log_refusal(message, command_id);
        return _write_command_failed(command_id, message, keys, tag);
    };
    if (const auto position = position_side_of(request.side)) {
        request.position = *position;
        request.exchange_side = entry_order_side(*position);
    } else {
        Json keys = action_symbol;
        keys["side"] = request.side;
        return refuse("side non valido: " + request.side + " (atteso: LONG o SHORT)", keys, nullptr);
    }
    if (!_bybit_bridge_available()) {
        return refuse(trade::MSG_BRIDGE_UNAVAILABLE, action_symbol, trade::TAG_BYBIT_UNAVAILABLE);
    }
    if (!_ctx.exchange_configured()) {
        return refuse(trade::MSG_MISSING_API_KEYS, action_symbol, trade::TAG_MISSING_API_KEYS);
    }
    request.market = _entry_market(request.record);
    request.spot = request.market == Market::spot;
    if (request.spot) {
        if (auto refusal = _guard_spot_holdings(request)) {
            return refusal;
        }
    }
    const auto leverage_step = bybit_apply_entry_leverage_margin_before_order(request.symbol, request.record);
    if (!leverage_step.ok) {
        return refuse(
            leverage_step.error.value_or("impossibile impostare leva/margin su Bybit prima dell'entry"),
            request.keys(), nullptr);
    }
    return std::nullopt;
}

std::optional<CommandOutcome> TradeDesk::_guard_spot_holdings(OpenRequest& request) {
    auto log = common::service_logger();
    const std::string& command_id = request.command_id;
    const std::string& symbol = request.symbol;
    // Dust that no order can sell is not held: the sell-out's residual rule decides.
    const double eps = _ctx.exchange._spot_substantial_residual_threshold(symbol);
    request.base_coin = _symbol_spot_base_quote(Json(symbol)).first;
    double balance = 0.0;
    try {
        balance = _ctx.exchange.get_spot_available_base_balance_strict(request.base_coin);
    } catch (const std::exception& e) {
        // Taken for 0, a failed read would let a buy double a holding and refuse a sale of one
        // with "no base asset": the guard cannot judge, so the command fails with the cause.
        log->warn("[SPOT MODE] balance read failed trade_command symbol={} err={}", symbol, e.what());
        const std::string message = std::string(trade::MSG_ORDER_ERROR_PREFIX) + e.what();
        log_refusal(message, command_id);
        return _write_command_failed(command_id, message, request.keys());
    }
    auto skipped = [&](const char* reason, const char* order_side, bool with_balance, const char* message) {
        Json payload = Json::object();
        payload["reason"] = reason;
        payload["symbol"] = symbol;
        payload["side"] = order_side;
        payload["market_type"] = "spot";
        if (with_balance) {
            payload["base_qty"] = balance;
        }
        _post_event(trade::EVENT_ORDER_SKIPPED, command_id, payload);
        return _write_command_failed(command_id, message, request.keys());
    };
    if (request.position == PositionSide::long_side) {
        const auto& track = _ctx.spot_tracker.tracked_position();
        const Json tracked_symbol = track ? trade::field(*track, "symbol") : Json();
        if (tracked_symbol.is_string() && !tracked_symbol.get_ref<const std::string&>().empty() &&
            common::to_upper(tracked_symbol.get_ref<const std::string&>()) == common::to_upper(symbol)) {
            log->info("[SPOT MODE] BUY skipped: spot position already tracked");
            return skipped("spot_position_already_tracked", "BUY", false,
                           "spot: position already tracked by runner");
        }
        if (balance > eps) {
            log->info("[SPOT MODE] BUY skipped: base asset already held qty={}", common::text_float(balance));
            return skipped("spot_buy_already_holding", "BUY", true, "spot: base asset already held");
        }
        log->info("[SPOT MODE] BUY allowed: no base asset held");
        return std::nullopt;
    }
    if (balance <= eps) {
        log->info("[SPOT MODE] SELL skipped: no base asset");
        return skipped("spot_sell_no_asset", "SELL", true, "spot: no base asset");
    }
    log->info("[SPOT MODE] SELL allowed: base asset available qty={}", common::text_float(balance));
    request.qty = std::min(request.qty, balance);
    return std::nullopt;
}

std::optional<CommandOutcome> TradeDesk::_preflight_open_order(OpenRequest& request) {
    const std::string& symbol = request.symbol;
    request.leverage = _resolve_entry_leverage_int(request.record);
    request.reference = reference_price_of(request.record);

    // The market the order goes to, not the bot's: a spot buy checked against linear prices
    // would refuse a spot-only symbol, and a linear order under a spot bot would skip the checks.
    const char* market = exchange::market_text(request.market);
    common::console_line(std::string("[DEBUG] market_type= ") + market);

    PreflightResult preflight;
    if (request.spot) {
        common::console_line("[SPOT_PREFLIGHT] started");
        const double last = _ctx.exchange.get_last_price(symbol, market);
        if (last <= 0.0) {
            return _refuse_open_preflight(request, "price_invalid", Json("price_invalid"),
                                          Json{{"last_price", last}});
        }
        common::console_line("[SPOT_PREFLIGHT] ok price= " + common::text_float(last));
        preflight = {true, Json{{"symbol", symbol}, {"last_price", last}}, std::nullopt, std::nullopt};
    } else {
        preflight =
            bybit_preflight_linear_market_order(symbol, exchange::order_side_text(request.exchange_side),
                                                request.qty, request.reference, std::nullopt);
    }
    if (!preflight.ok) {
        return _refuse_open_preflight(request, preflight.reason.value_or("preflight_market_order_failed"),
                                      preflight.reason ? Json(*preflight.reason) : Json(),
                                      preflight.live_prices ? *preflight.live_prices : Json());
    }
    // The pre-flight read the order's own market, so its prices are the ones to judge levels by.
    if (preflight.live_prices) {
        request.live_prices = *preflight.live_prices;
        request.live_price = trade::read_positive(trade::field(request.live_prices, "last_price"));
        if (!request.live_price) {
            request.live_price = trade::read_positive(trade::field(request.live_prices, "mark_price"));
        }
    }
    return std::nullopt;
}

CommandOutcome TradeDesk::_refuse_open_preflight(const OpenRequest& request, const std::string& message,
                                                 const Json& detail, const Json& live_prices) {
    common::service_logger()->error("[RUNNER] {} command_id={} symbol={}", message, request.command_id,
                                    request.symbol);
    Json payload = Json::object();
    payload["symbol"] = request.symbol;
    payload["side"] = request.side;
    payload["reason"] = "preflight_failed";
    payload["detail"] = detail;
    payload["live_prices"] = live_prices;
    payload["qty"] = request.qty;
    payload["reference_price"] = request.reference ? Json(*request.reference) : Json();
    _post_event(trade::EVENT_ORDER_OPEN_FAILED, request.command_id, payload);
    return _write_command_failed(request.command_id, message, request.keys());
}

std::optional<Json> TradeDesk::_send_open_order(OpenRequest& request) {
    auto log = common::service_logger();
    const std::string& symbol = request.symbol;
    log->info("[ORDER_SEND] attempt symbol={} side={} qty={} type=Market sl=None tp=None leverage={}", symbol,
              request.side, common::text_fixed(request.qty, 4), std::to_string(request.leverage));
    if (request.spot) {
        if (request.position == PositionSide::short_side) {
            // A zero reading must never reach the sell-out as a cap: there 0 means "sell everything".
            // Without a reading the cap of the guard stands; the sell-out reads the wallet itself.
            try {
                const double fresh = _ctx.exchange.get_spot_available_base_balance_strict(request.base_coin);
                if (fresh > 0.0) {
                    request.qty = std::min(request.qty, fresh);
                }
            } catch (const std::exception& e) {
                log->warn("[SPOT MODE] balance read failed trade_command symbol={} err={}", symbol, e.what());
            }
            log->info("[SPOT MODE] placing spot SELL order qty={}", common::text_float(request.qty));
        } else {
            log->info("[SPOT MODE] placing spot BUY order");
        }
    }
    request.qty_text = common::text_float(request.qty);
    const char* market = exchange::market_text(request.market);
    std::optional<Json> answer = request.position == PositionSide::long_side
                                     ? _ctx.exchange.open_long(symbol, request.qty, market)
                                     : _ctx.exchange.open_short(symbol, request.qty, market);
    log_order_answer(answer);
    return answer;
}

void TradeDesk::_write_open_order_failed(const OpenRequest& request, const std::string& message,
                                         const Json* code, const Json* msg) {
    Json payload = Json::object();
    payload["success"] = false;
    payload["error"] = message;
    if (code != nullptr) {
        payload["bybit_code"] = *code;
        payload["bybit_msg"] = *msg;
    }
    payload["action"] = request.action;
    payload["symbol"] = request.symbol;
    payload["side"] = request.side;
    payload["qty"] = request.qty;
    _post_event(trade::EVENT_ORDER_RESULT, request.command_id, payload);
}

std::optional<CommandOutcome> TradeDesk::_report_open_result(const OpenRequest& request,
                                                             const std::optional<Json>& answer) {
    auto log = common::service_logger();
    const std::string& command_id = request.command_id;
    const std::string order_line =
        fmt::format("symbol={} side={} qty={}", request.symbol, request.side, request.qty_text);
    if (!answer || !answer->is_object() || answer->empty()) {
        const std::string message = trade::MSG_INVALID_ANSWER;
        log->error("[ORDER_SEND] error {} error={} command_id={}", order_line, message, command_id);
        log->error("[RUNNER] bybit_error {} command_id={}", message, command_id);
        _write_open_order_failed(request, message);
        return _write_command_failed(command_id, message, request.keys());
    }
    if (exchange::_answer_ret_code(*answer) != 0) {
        return _report_open_rejected(request, *answer);
    }

    const trade::OrderReport report = trade::order_report_of(*answer);
    const std::string order_id = report.order_id.value_or(common::text_none());
    const Json& ret_msg = trade::field(*answer, "retMsg");
    const std::string msg_text = trade::is_filled(ret_msg) ? trade::text_of(ret_msg) : common::text_none();
    log->info("[ORDER_SEND] success {} orderId={} retCode={} retMsg={}", order_line, order_id,
              trade::text_of(trade::field(*answer, "retCode")), msg_text);
    log->info("[RUNNER] bybit_result ok order_id={} {}", order_id, order_line);

    Json order_result = Json::object();
    order_result["success"] = true;
    order_result.update(request.keys());
    if (report.order_id) {
        order_result["order_id"] = *report.order_id;
    }
    if (!report.summary.empty()) {
        order_result["bybit_summary"] = report.summary;
    }
    _post_event(trade::EVENT_ORDER_RESULT, command_id, order_result);
    return std::nullopt;
}

CommandOutcome TradeDesk::_report_open_rejected(const OpenRequest& request, const Json& answer) {
    auto log = common::service_logger();
    const std::string& command_id = request.command_id;
    const std::string& symbol = request.symbol;
    const auto [code, msg, message] = trade::api_refusal_of(answer);
    log->error("[ORDER_SEND] error symbol={} side={} qty={} error={} retCode={} retMsg={} command_id={}",
               symbol, request.side, request.qty_text, message, trade::text_of(code), trade::text_of(msg),
               command_id);
    log->error("[RUNNER] bybit_error {} command_id={}", message, command_id);
    std::optional<Json> live;
    try {
        const Json ticker =
            _ctx.exchange.get_linear_ticker_snapshot(symbol, exchange::market_text(request.market));
        Json prices = Json::object();
        for (const char* key : {"last_price", "mark_price", "index_price", "index_price_raw",
                                "index_price_aligned_to_mark", "bid1", "ask1"}) {
            prices[key] = trade::field(ticker, key);
        }
        live = std::move(prices);
    } catch (const std::exception& e) {
        log->warn("[RUNNER] live prices after reject unavailable: {}", e.what());
    }
    Json failed = Json::object();
    failed["symbol"] = symbol;
    failed["side"] = request.side;
    failed["reason"] = "exchange_reject";
    failed["detail"] = message;
    failed["bybit_code"] = code;
    failed["bybit_msg"] = msg;
    failed["qty"] = request.qty;
    if (live) {
        failed["live_prices"] = *live;
    }
    _post_event(trade::EVENT_ORDER_OPEN_FAILED, command_id, failed);
    _write_open_order_failed(request, message, &code, &msg);
    Json keys = request.keys();
    keys["bybit_code"] = code;
    return _write_command_failed(command_id, message, keys);
}

void TradeDesk::_settle_after_entry(const OpenRequest& request, const Json& answer) {
    auto log = common::service_logger();
    const std::string& symbol = request.symbol;
    const std::string& command_id = request.command_id;
    // Reads that fail from here on are shown in COMMAND_EXECUTED; none undoes the order.
    Json read_errors = Json::array();
    auto read_failed = [&](const char* what, const std::exception& e) {
        log->warn("[RUNNER] {} failed after the accepted order symbol={} err={} command_id={}", what, symbol,
                  e.what(), command_id);
        read_errors.push_back(std::string(what) + ": " + e.what());
    };
    std::optional<Json> position;
    try {
        position = _snapshot_position_after_entry(symbol, request.market);
    } catch (const std::exception& e) {
        read_failed("position read", e);
    }
    std::optional<double> entry_price;
    if (position) {
        entry_price = trade::read_number(trade::field(*position, "avg_price"));
    }
    const auto [fill_avg, fill_qty] = parse_bybit_spot_fill_avg_qty(answer);
    if (request.spot && !entry_price) {
        if (fill_avg && *fill_avg > 0.0) {
            entry_price = fill_avg;
        } else {
            try {
                entry_price = _ctx.exchange.get_last_price(symbol, exchange::market_text(request.market));
            } catch (const std::exception& e) {
                log->warn("[SPOT MODE] entry price read failed: {}", e.what());
            }
        }
    }
    // On spot the adapter's answer names the quantity sent, raised to the minimum where needed:
    // the track must sell what was bought, not the smaller amount asked for.
    const double resolved_qty = fill_qty && *fill_qty > 0.0 ? *fill_qty : request.qty;
    StopsOutcome stops;
    try {
        stops = _protect_entry(request, entry_price, resolved_qty);
    } catch (const std::exception& e) {
        read_failed("protection step", e);
        stops.confirmed = false;
        stops.detail = e.what();
    }
    Json executed = trade::executed_payload(command_id, _ctx.device_id(), request.keys(),
                                            trade::order_report_of(answer), trade::PriceFields::when_filled);
    trade::add_stops_fields(executed, stops.confirmed, stops.detail, stops.sl, stops.tp);
    if (!read_errors.empty()) {
        executed["post_entry_errors"] = read_errors;
    }
    _write_command_executed(command_id, executed);
    try {
        log_post_entry_zerva_vs_bybit(symbol, command_id, "trade_command", request.side, resolved_qty,
                                      request.record);
    } catch (const std::exception& e) {
        log->warn("[RUNNER] post-entry audit failed symbol={} err={} command_id={}", symbol, e.what(),
                  command_id);
    }
}

StopsOutcome TradeDesk::_protect_entry(const OpenRequest& request, std::optional<double> entry_price,
                                       double qty) {
    const std::string& symbol = request.symbol;
    const std::string& side = request.side;
    const auto [sl, tp] =
        _resolve_sl_tp_for_bybit_set(request.record, side, std::nullopt, std::nullopt, entry_price);
    if (request.spot) {
        return _follow_spot_entry(request, entry_price, qty, sl, tp);
    }
    if (sl || tp) {
        // One level alone is set too: the exchange keeps the other as it is. Without the
        // position's average the live price stands in for the entry.
        auto json_of = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
        return bybit_set_tpsl_after_entry(
            symbol, json_of(sl), json_of(tp), request.record, side,
            entry_price && *entry_price > 0.0 ? entry_price : request.live_price);
    }
    log_no_levels(symbol);
    if (_config_has_stop_pcts() && _entry_applies_bybit_perp_leverage(request.record)) {
        // The configuration asks for stops that need the entry price, and it could not be read.
        return {false, std::string("entry price unknown: configured percentages not applied"), std::nullopt,
                std::nullopt};
    }
    return {std::nullopt, std::string("could_not_resolve_sl_tp"), std::nullopt, std::nullopt};
}

// Spot entries have no exchange stops: a buy is followed in software, a sale ends that.
StopsOutcome TradeDesk::_follow_spot_entry(const OpenRequest& request, std::optional<double> entry_price,
                                           double qty, std::optional<double> sl, std::optional<double> tp) {
    auto log = common::service_logger();
    const std::string& symbol = request.symbol;
    if (request.position == PositionSide::short_side) {
        _ctx.spot_tracker.clear_spot_tpsl_tracking(symbol, "manual_spot_sell_command");
        if (_ctx.bot_holds_long(symbol)) {
            _ctx.forget_bot_position();
        }
        log->info("[SPOT MODE] SET_TPSL skipped after spot SELL (wallet close, no futures TP/SL)");
        return {};
    }
    if (sl && tp && entry_price) {
        const std::string opened_at = common::iso_utc_z(_ctx.clock->wall_now());
        _ctx.bot_position_opened(SpotLongEntry{symbol, *entry_price, qty, *sl, *tp, opened_at});
        _ctx.spot_tracker.start_spot_long_tpsl_tracking(symbol, *entry_price, qty, *sl, *tp, opened_at);
        bybit_set_tpsl_after_entry(symbol, *sl, *tp, request.record);  // its skip line only
        return {std::nullopt, std::string("spot_software_tracking"), sl, tp};
    }
    log->warn("[SPOT TPSL] tracking not armed symbol={} reason=missing_sl_tp_or_entry", symbol);
    if (sl || tp) {
        // A level was given and nothing follows it.
        return {false, std::string("spot tracking not armed: missing_sl_tp_or_entry"), sl, tp};
    }
    log_no_levels(symbol);
    return {std::nullopt, std::string("could_not_resolve_sl_tp"), std::nullopt, std::nullopt};
}

}  // namespace zerva::runner
