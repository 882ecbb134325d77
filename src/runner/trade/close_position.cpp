// The close command: a whole position through the adapter, or part of it (spot from the wallet,
// linear by a reduce-only market order). Reports what the exchange did; the followed position
// and the spot tracker are left for the price ping and the tracker to notice.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_client.h"
#include "runner/trade/command_events.h"
#include "runner/trade/trade_desk.h"
#include "runner/trade/trade_helpers.h"
#include "runner/trade/trade_texts.h"
#include "runner/vocabulary.h"

namespace zerva::runner {

// What the close command's steps pass along.
struct TradeDesk::CloseRequest {
    // The id and the record are references, so a request is valid only while the arguments of
    // _process_close_command live. The remaining fields are its own copies.
    CloseRequest(const std::string& id, const Json& parsed) : command_id(id), record(parsed) {}

    const std::string& command_id;
    const Json& record;
    std::string action;
    std::string symbol;
    Json qty_value;  // null when the command names no quantity
    Market market = Market::linear;
    std::optional<Json> answer;  // the exchange's answer to the close; absent: nothing was closed

    // The keys every COMMAND_FAILED and COMMAND_EXECUTED of the command names.
    Json keys() const {
        Json keys = Json::object();
        keys["action"] = action;
        keys["symbol"] = symbol;
        return keys;
    }
};

namespace {

// Gives one compact line for the log. The replace handler swaps invalid UTF-8 for a substitute
// character; the default handler would throw, and the first use of this function lies outside the
// try block of the close command.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void log_refusal(const std::string& message, const std::string& command_id) {
    common::service_logger()->error("[RUNNER] {} command_id={}", message, command_id);
}

// No quantity or the text "all" (any case, any spaces around): the whole position.
bool closes_all(const Json& qty_value) {
    // The order of the tests matters, because get_ref on a value that is not a string would throw.
    // Null and " ALL " give true; the number 5 and the text "0.5" give false.
    return qty_value.is_null() ||
           (qty_value.is_string() &&
            common::to_lower(common::trim(qty_value.get_ref<const std::string&>())) == "all");
}

void log_close_answer(const std::optional<Json>& answer) {
    auto log = common::service_logger();
    if (!answer) {
        log->info("[RUNNER] Bybit API response: None (no position to close)");
    } else if (answer->is_object()) {
        const Json& code = trade::field(*answer, "retCode");
        const Json& msg = trade::field(*answer, "retMsg");
        log->info("[RUNNER] Bybit API response: retCode={} retMsg={} body={}",
                  (code.is_null() ? "N/A" : trade::text_of(code)),
                  (msg.is_null() ? "N/A" : trade::text_of(msg)), dump(*answer));
    } else {
        log->info("[RUNNER] Bybit API response received: {}", answer->type_name());
    }
}

}  // namespace

CommandOutcome TradeDesk::process_close_command(const std::string& command_id, const Json& parsed) {
    auto log = common::service_logger();
    // Every order of this command carries an orderLinkId that names it.
    const exchange::OrderContext order_context(command_id);
    log->info("[RUNNER] _process_close_command START command_id={} parsed={}", command_id, dump(parsed));
    CloseRequest request = _read_close_request(command_id, parsed);
    if (auto refusal = _guard_close(request)) {
        return *refusal;
    }
    log->info("[RUNNER] Executing Bybit close: symbol={} qty={} action={}", request.symbol,
              trade::text_of(request.qty_value), request.action);
    try {
        if (auto done = _send_close_order(request)) {
            return *done;
        }
        log_close_answer(request.answer);
        return _report_close_result(request);
    } catch (...) {
        const std::string error = trade::describe_current_error();
        const std::string message = "Errore esecuzione chiusura Bybit: " + error;
        common::log_exception(log, fmt::format("[RUNNER] bybit_error {} command_id={}", message, command_id));
        Json keys = request.keys();
        keys["error"] = error;
        return _write_command_failed_after_error(command_id, message, keys);
    }
}

TradeDesk::CloseRequest TradeDesk::_read_close_request(const std::string& command_id,
                                                       const Json& record) const {
    CloseRequest request(command_id, record);
    const Json& action_value = trade::field(record, "action");
    request.action = action_value.is_null() ? std::string() : common::to_upper(trade::text_of(action_value));
    const Json& symbol_value = trade::field(record, "symbol");
    request.symbol = symbol_value.is_null() ? std::string() : trade::text_of(symbol_value);
    request.qty_value = trade::field(record, "qty");
    return request;
}

std::optional<CommandOutcome> TradeDesk::_guard_close(const CloseRequest& request) {
    const std::string& command_id = request.command_id;
    if (request.symbol.empty()) {
        const std::string message = "Campo 'symbol' mancante";
        log_refusal(message, command_id);
        return CommandOutcome::failure(message);
    }
    // A negative quantity went out as a reduce-only order of "-5.0" (on spot it sold the whole
    // holding), and a boolean read as 1: neither is a quantity a trader means.
    if (!closes_all(request.qty_value)) {
        const Json& qty = request.qty_value;
        const auto requested = qty.is_boolean() ? std::nullopt : trade::read_number(qty);
        if (qty.is_boolean() || (requested && *requested < 0.0)) {
            const std::string message = "qty deve essere > 0, ricevuto: " + trade::text_of(qty);
            log_refusal(message, command_id);
            return _write_command_failed(command_id, message, request.keys());
        }
    }
    if (!_bybit_bridge_available()) {
        const std::string message = trade::MSG_BRIDGE_UNAVAILABLE;
        log_refusal(message, command_id);
        return _write_command_failed(command_id, message, request.keys(), trade::TAG_BYBIT_UNAVAILABLE);
    }
    if (!_ctx.exchange_configured()) {
        const std::string message = trade::MSG_MISSING_API_KEYS;
        log_refusal(message, command_id);
        return _write_command_failed(command_id, message, request.keys(), trade::TAG_MISSING_API_KEYS);
    }
    return std::nullopt;
}

std::optional<CommandOutcome> TradeDesk::_send_close_order(CloseRequest& request) {
    request.market = _entry_market(request.record);
    if (closes_all(request.qty_value)) {
        request.answer = _ctx.exchange.close_position(request.symbol, exchange::market_text(request.market));
        return std::nullopt;
    }
    if (request.market == Market::spot) {
        return _close_spot_from_wallet(request);
    }
    return _close_linear_part(request);
}

std::optional<CommandOutcome> TradeDesk::_close_spot_from_wallet(CloseRequest& request) {
    const std::string& symbol = request.symbol;
    common::service_logger()->info("[SPOT MODE] close partial/total from wallet symbol={} requested_qty={}",
                                   symbol, common::text_str(request.qty_value));
    const double requested = trade::read_number(request.qty_value).value_or(0.0);
    // A failed read ends in the catch-all: it must not pass for an empty wallet.
    const double balance = _ctx.exchange.get_spot_base_qty_strict(symbol);
    if (balance <= trade::spot_min_base_qty_eps()) {
        trade::log_event_written(common::service_logger(), trade::EVENT_COMMAND_EXECUTED,
                                 _write_nothing_to_close(request, trade::MSG_SPOT_NO_BASE_TO_SELL),
                                 request.command_id, "spot no base", true);
        return CommandOutcome::success();
    }
    const double amount = std::min(requested > 0.0 ? requested : balance, balance);
    request.answer =
        _ctx.exchange.spot_market_sell_wallet_qty(symbol, amount, exchange::market_text(Market::spot));
    return std::nullopt;
}

std::optional<CommandOutcome> TradeDesk::_close_linear_part(CloseRequest& request) {
    const std::string& symbol = request.symbol;
    const std::string& action = request.action;
    const char* market = exchange::market_text(request.market);
    const auto position = _ctx.exchange.get_positions(symbol, market);
    if (!position) {
        trade::log_event_written(common::service_logger(), trade::EVENT_COMMAND_EXECUTED,
                                 _write_nothing_to_close(request, trade::MSG_NO_POSITION_TO_CLOSE),
                                 request.command_id, "no position", true);
        return CommandOutcome::success();
    }
    const Json& side_value = trade::field(*position, "side");
    const std::string position_side =
        common::to_lower(side_value.is_null() ? std::string() : trade::text_of(side_value));
    std::optional<std::string> side_refusal;
    if (action == "CLOSE_LONG" && position_side != "buy") {
        side_refusal = "Posizione non è LONG (è " + position_side + ")";
    } else if (action == "CLOSE_SHORT" && position_side != "sell") {
        side_refusal = "Posizione non è SHORT (è " + position_side + ")";
    }
    if (side_refusal) {
        log_refusal(*side_refusal, request.command_id);
        return CommandOutcome::failure(*side_refusal);
    }
    const double size = trade::read_number(trade::field(*position, "size")).value_or(0.0);
    const auto requested = trade::read_number(request.qty_value);
    if (!requested) {
        throw std::invalid_argument("could not convert qty to a number: " +
                                    common::text_repr(request.qty_value));
    }
    Json params = Json::object();
    params["category"] = exchange::_get_category(market);
    params["symbol"] = symbol;
    params["side"] = exchange::order_side_text(position_side == "buy" ? OrderSide::sell : OrderSide::buy);
    params["orderType"] = "Market";
    params["qty"] = exchange::_linear_qty_str(std::min(*requested, size));
    params["reduceOnly"] = true;
    params["orderLinkId"] = exchange::_next_order_link_id();
    request.answer = exchange::place_order_once(*_command_exchange_client(), params, *_ctx.clock);
    return std::nullopt;
}

Json TradeDesk::_write_nothing_to_close(const CloseRequest& request, const char* message) {
    Json payload = Json::object();
    payload["symbol"] = request.symbol;
    payload["action"] = request.action;
    payload["message"] = message;
    return _write_event(trade::EVENT_COMMAND_EXECUTED, request.command_id, payload);
}

CommandOutcome TradeDesk::_report_close_result(const CloseRequest& request) {
    auto log = common::service_logger();
    const std::string& command_id = request.command_id;
    const std::optional<Json>& answer = request.answer;
    if (!answer) {
        log->warn("[RUNNER] {} command_id={} symbol={}", trade::MSG_NO_POSITION_TO_CLOSE, command_id,
                  request.symbol);
        trade::log_event_written(log, trade::EVENT_COMMAND_EXECUTED,
                                 _write_nothing_to_close(request, trade::MSG_NO_POSITION_TO_CLOSE),
                                 command_id, "no position");
        return CommandOutcome::success();
    }
    if (!answer->is_object()) {
        const std::string message = trade::MSG_INVALID_ANSWER;
        log->error("[RUNNER] bybit_error {} command_id={}", message, command_id);
        return _write_command_failed(command_id, message, request.keys());
    }
    if (exchange::_answer_ret_code(*answer) != 0) {
        const auto refusal = trade::api_refusal_of(*answer);
        log->error("[RUNNER] bybit_error {} command_id={}", refusal.message, command_id);
        Json keys = request.keys();
        keys["bybit_code"] = refusal.code;
        return _write_command_failed(command_id, refusal.message, keys);
    }
    const trade::OrderReport report = trade::order_report_of(*answer);
    log->info("[RUNNER] bybit_result ok order_id={} symbol={}", report.order_id.value_or(common::text_none()),
              request.symbol);
    _write_command_executed(command_id, trade::executed_payload(command_id, _ctx.device_id(), request.keys(),
                                                                report, trade::PriceFields::when_present));
    return CommandOutcome::success();
}

}  // namespace zerva::runner
