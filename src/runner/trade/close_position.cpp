// The close command: a whole position through the adapter, or part of it (spot from the wallet,
// linear by a reduce-only market order). Reports what the exchange did; the followed position
// and the spot tracker are left for the price ping and the tracker to notice.

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_client.h"
#include "runner/config_identity.h"
#include "runner/runner_service.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace {

auto logger() {
    return common::get_logger(common::LOGGER_SERVICE);
}

constexpr const char* NO_POSITION_MESSAGE = "Nessuna posizione aperta da chiudere";
constexpr const char* SPOT_NO_BASE_MESSAGE = "Spot: nessun saldo base da vendere";

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

CommandOutcome RunnerService::_process_close_command(const std::string& command_id, const Json& parsed) {
    auto log = logger();
    // Every order of this command carries an orderLinkId that names it.
    const exchange::OrderContext order_context(command_id);
    const Json& record = parsed;
    log->info("[RUNNER] _process_close_command START command_id=" + command_id + " parsed=" + dump(record));

    const Json& action_value = trade::field(record, "action");
    const std::string action =
        action_value.is_null() ? std::string() : common::to_upper(trade::text_of(action_value));
    const Json& symbol_value = trade::field(record, "symbol");
    const std::string symbol = symbol_value.is_null() ? std::string() : trade::text_of(symbol_value);
    const Json& qty_value = trade::field(record, "qty");

    auto log_failure = [&](const std::string& message) {
        log->error("[RUNNER] " + message + " command_id=" + command_id);
    };
    auto base_keys = [&]() {
        Json keys = Json::object();
        keys["action"] = action;
        keys["symbol"] = symbol;
        return keys;
    };
    // COMMAND_FAILED with the reason first; `tag` names the case in the written / not-written lines.
    auto fail = [&](const std::string& message, const Json& extra, const char* tag) -> CommandOutcome {
        Json payload = Json::object();
        payload["reason"] = message;
        payload.update(base_keys());
        payload.update(extra);
        const Json event_id = _write_event("COMMAND_FAILED", command_id, payload);
        if (tag != nullptr) {
            if (trade::is_filled(event_id)) {
                log->info(std::string("[RUNNER] COMMAND_FAILED event written (") + tag +
                          "): event_id=" + common::text_str(event_id));
            } else {
                log->error(std::string("[RUNNER] FAILED to write COMMAND_FAILED event (") + tag +
                           ") for command_id=" + command_id);
            }
        }
        return CommandOutcome::failure(message);
    };
    auto nothing_to_close = [&](const char* message) {
        Json payload = Json::object();
        payload["symbol"] = symbol;
        payload["action"] = action;
        payload["message"] = message;
        return _write_event("COMMAND_EXECUTED", command_id, payload);
    };

    if (symbol.empty()) {
        const std::string message = "Campo 'symbol' mancante";
        log_failure(message);
        return CommandOutcome::failure(message);
    }
    if (!_bybit_bridge_available()) {
        const std::string message = "bybit_bridge non disponibile";
        log_failure(message);
        return fail(message, Json::object(), "bybit unavailable");
    }
    if (!_bybit_credentials_present()) {
        const std::string message = "BYBIT_API_KEY e/o BYBIT_API_SECRET mancanti";
        log_failure(message);
        return fail(message, Json::object(), "missing API keys");
    }
    log->info("[RUNNER] Executing Bybit close: symbol=" + symbol + " qty=" + trade::text_of(qty_value) +
              " action=" + action);

    try {
        const std::string market = _bybit_bridge_market_type(record);
        std::optional<Json> answer;
        const bool close_all =
            qty_value.is_null() ||
            (qty_value.is_string() &&
             common::to_lower(common::trim(qty_value.get_ref<const std::string&>())) == "all");
        if (close_all) {
            answer = _exchange.close_position(symbol, market);
        } else if (market == "spot") {
            log->info(
                common::format_log("[SPOT MODE] close partial/total from wallet symbol=%s requested_qty=%s",
                                   {symbol, qty_value}));
            const double requested = trade::read_number(qty_value).value_or(0.0);
            // A failed read ends in the catch-all: it must not pass for an empty wallet.
            const double balance = _exchange.get_spot_base_qty_strict(symbol);
            if (balance <= _env_float("SPOT_MIN_BASE_QTY_EPS", 1e-08)) {
                const Json event_id = nothing_to_close(SPOT_NO_BASE_MESSAGE);
                if (trade::is_filled(event_id)) {
                    log->info("[RUNNER] COMMAND_EXECUTED event written (spot no base): event_id=" +
                              common::text_str(event_id));
                }
                return CommandOutcome::success();
            }
            const double amount = std::min(requested > 0.0 ? requested : balance, balance);
            answer = _exchange.spot_market_sell_wallet_qty(symbol, amount, "spot");
        } else {
            const auto position = _exchange.get_positions(symbol, market);
            if (!position) {
                const Json event_id = nothing_to_close(NO_POSITION_MESSAGE);
                if (trade::is_filled(event_id)) {
                    log->info("[RUNNER] COMMAND_EXECUTED event written (no position): event_id=" +
                              common::text_str(event_id));
                }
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
                log_failure(*side_refusal);
                return CommandOutcome::failure(*side_refusal);
            }
            const double size = trade::read_number(trade::field(*position, "size")).value_or(0.0);
            const auto requested = trade::read_number(qty_value);
            if (!requested) {
                throw std::invalid_argument("could not convert qty to a number: " +
                                            common::text_repr(qty_value));
            }
            const double qty = std::min(*requested, size);
            Json params = Json::object();
            params["category"] = exchange::_get_category(market);
            params["symbol"] = symbol;
            params["side"] = position_side == "buy" ? "Sell" : "Buy";
            params["orderType"] = "Market";
            params["qty"] = exchange::_linear_qty_str(qty);
            params["reduceOnly"] = true;
            params["orderLinkId"] = exchange::_next_order_link_id();
            answer = exchange::place_order_once(*_command_exchange_client(), params);
        }

        if (!answer) {
            log->info("[RUNNER] Bybit API response: None (no position to close)");
        } else if (answer->is_object()) {
            const Json& code = trade::field(*answer, "retCode");
            const Json& msg = trade::field(*answer, "retMsg");
            log->info(
                "[RUNNER] Bybit API response: retCode=" + (code.is_null() ? "N/A" : trade::text_of(code)) +
                " retMsg=" + (msg.is_null() ? "N/A" : trade::text_of(msg)) + " body=" + dump(*answer));
        } else {
            log->info(std::string("[RUNNER] Bybit API response received: ") + answer->type_name());
        }

        if (!answer) {
            log->warn(std::string("[RUNNER] ") + NO_POSITION_MESSAGE + " command_id=" + command_id +
                      " symbol=" + symbol);
            const Json event_id = nothing_to_close(NO_POSITION_MESSAGE);
            if (trade::is_filled(event_id)) {
                log->info("[RUNNER] COMMAND_EXECUTED event written (no position): event_id=" +
                          common::text_str(event_id));
            } else {
                log->error("[RUNNER] FAILED to write COMMAND_EXECUTED event (no position) for command_id=" +
                           command_id);
            }
            return CommandOutcome::success();
        }
        if (!answer->is_object()) {
            const std::string message = "Risposta Bybit non valida o vuota";
            log->error("[RUNNER] bybit_error " + message + " command_id=" + command_id);
            return fail(message, Json::object(), nullptr);
        }
        if (exchange::_answer_ret_code(*answer) != 0) {
            const Json code = trade::has_value(*answer, "retCode") ? answer->at("retCode") : Json(-1);
            const Json& msg = trade::field(*answer, "retMsg");
            const std::string message =
                "Bybit API error: " + (msg.is_null() ? std::string() : trade::text_of(msg)) +
                " (code: " + trade::text_of(code) + ")";
            log->error("[RUNNER] bybit_error " + message + " command_id=" + command_id);
            return fail(message, Json{{"bybit_code", code}}, nullptr);
        }

        const Json& result_value = trade::field(*answer, "result");
        const Json result = result_value.is_object() ? result_value : Json::object();
        const std::optional<std::string> order_id = trade::order_id_of(result);
        const Json summary = trade::order_summary(result);
        log->info("[RUNNER] bybit_result ok order_id=" + order_id.value_or(common::text_none()) +
                  " symbol=" + symbol);

        Json executed = Json::object();
        executed["command_id"] = command_id;
        const std::string device_id = _device_id_now();
        executed["device_id"] = device_id.empty() ? Json() : Json(device_id);
        executed["action"] = action;
        executed["symbol"] = symbol;
        if (order_id) {
            executed["order_id"] = *order_id;
        }
        if (trade::has_value(result, "price")) {
            executed["price"] = result.at("price");
        }
        if (trade::has_value(result, "avgPrice")) {
            executed["avg_price"] = result.at("avgPrice");
        }
        if (!summary.empty()) {
            executed["bybit_response_summary"] = summary;
        }
        log->info("[RUNNER] Writing COMMAND_EXECUTED event for command_id=" + command_id);
        const Json event_id = _write_event("COMMAND_EXECUTED", command_id, executed);
        if (trade::is_filled(event_id)) {
            log->info("[RUNNER] COMMAND_EXECUTED event written successfully: event_id=" +
                      common::text_str(event_id));
        } else {
            log->error("[RUNNER] FAILED to write COMMAND_EXECUTED event for command_id=" + command_id);
        }
        return CommandOutcome::success();
    } catch (...) {
        const std::string error = trade::describe_current_error();
        const std::string message = "Errore esecuzione chiusura Bybit: " + error;
        common::log_exception(log, "[RUNNER] bybit_error " + message + " command_id=" + command_id);
        log->info("[RUNNER] Writing COMMAND_FAILED event for command_id=" + command_id +
                  " reason=" + message);
        Json payload = Json::object();
        payload["reason"] = message;
        payload.update(base_keys());
        payload["error"] = error;
        const Json event_id = _write_event("COMMAND_FAILED", command_id, payload);
        if (trade::is_filled(event_id)) {
            log->info("[RUNNER] COMMAND_FAILED event written successfully: event_id=" +
                      common::text_str(event_id));
        } else {
            log->error("[RUNNER] FAILED to write COMMAND_FAILED event for command_id=" + command_id);
        }
        return CommandOutcome::failure(message);
    }
}

}  // namespace zerva::runner
