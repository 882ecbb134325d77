// Account commands: position status, leverage, margin mode and cancel-all of one symbol.

#include <fmt/format.h>

#include <exception>
#include <optional>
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

// The events and log lines every account command shares. `value_key` is the command's own
// field (leverage, margin) that its validation, rejection and guard failures carry; null for none.
class TradeDesk::AccountCommand {
  public:
    AccountCommand(TradeDesk& desk, const std::string& command_id, const char* action, Json symbol,
                   const char* value_key = nullptr, Json value = Json())
        : _desk(desk),
          _command_id(command_id),
          _action(action),
          _symbol(std::move(symbol)),
          _value_key(value_key),
          _value(std::move(value)) {}

    const Json& symbol() const { return _symbol; }
    // Null or empty text: the command names no symbol.
    bool has_symbol() const { return trade::is_filled(_symbol); }

    // A refusal of the command's own fields carries its value: SET_LEVERAGE with leverage 10 and
    // no symbol reports leverage 10. The failures of unavailable leave it out, because there the
    // value is not the cause.
    CommandOutcome refused(const std::string& message) { return fail(message, true, Json::object()); }
    CommandOutcome unavailable(const std::string& message) { return fail(message, false, Json::object()); }

    // The caller must already have found that the return code means a refusal; nothing here tests
    // it. The code goes out both inside the message and as bybit_code, so a reader need not parse
    // the text.
    CommandOutcome rejected(const Json& answer) {
        const auto refusal = trade::api_refusal_of(answer);
        return fail(refusal.message, true, Json{{"bybit_code", refusal.code}});
    }

    // Inside a catch block.
    CommandOutcome guard_failed(const std::string& message_prefix) {
        const std::string error = trade::describe_current_error();
        const std::string message = message_prefix + error;
        common::log_exception(common::service_logger(),
                              fmt::format("[RUNNER] {} command_id={}", message, _command_id));
        // Goes to write_failed and not to fail, because log_exception has already logged the
        // message and fail would log it a second time.
        return write_failed(message, true, Json{{"details", error}});
    }

    CommandOutcome executed(const Json& payload) {
        const Json event_id = _desk._write_event(trade::EVENT_COMMAND_EXECUTED, _command_id, payload);
        if (trade::is_filled(event_id)) {
            common::service_logger()->info("[RUNNER] COMMAND_EXECUTED event written: event_id={}",
                                           common::text_str(event_id));
        } else {
            common::service_logger()->error(
                "[RUNNER] FAILED to write COMMAND_EXECUTED event for command_id={}", _command_id);
        }
        return CommandOutcome::success();
    }

    // The adapter and key checks that every command makes before its exchange call.
    std::optional<CommandOutcome> check_exchange_ready() {
        if (!_desk._bybit_bridge_available()) {
            return unavailable(trade::MSG_BRIDGE_UNAVAILABLE);
        }
        if (!_desk._ctx.exchange_configured()) {
            return unavailable(trade::MSG_MISSING_API_KEYS);
        }
        return std::nullopt;
    }

  private:
    CommandOutcome fail(const std::string& message, bool with_value, const Json& extra) {
        common::service_logger()->error("[RUNNER] {} command_id={}", message, _command_id);
        return write_failed(message, with_value, extra);
    }

    CommandOutcome write_failed(const std::string& message, bool with_value, const Json& extra) {
        Json keys = Json::object();
        keys["action"] = _action;
        keys["symbol"] = _symbol;
        if (with_value && _value_key != nullptr) {
            keys[_value_key] = _value;
        }
        keys.update(extra);
        return _desk._write_command_failed(_command_id, message, keys);
    }

    TradeDesk& _desk;
    const std::string& _command_id;
    const char* _action;
    Json _symbol;
    const char* _value_key;
    Json _value;
};

namespace {

// The summary of an open position row: the exchange's fields, with the older spellings as
// fallbacks when the newer ones are empty.
Json position_summary(const Json& row) {
    const Json& side = trade::field(row, "side");
    const Json& avg = trade::field(row, "avgPrice");
    const Json& pnl = trade::field(row, "unrealisedPnl");
    Json position = Json::object();
    // The side is upper-cased, so "Buy" becomes "BUY", and a null side gives empty text instead of
    // null. Size and leverage pass through as the row has them.
    position["side"] = side.is_null() ? std::string() : common::to_upper(trade::text_of(side));
    position["size"] = trade::field(row, "size");
    // With avgPrice "" and entryPrice "100" the summary gets "100"; a test for null alone would
    // pass the empty text on. The profit field below is chosen the same way.
    position["avg_price"] = trade::is_filled(avg) ? avg : trade::field(row, "entryPrice");
    position["leverage"] = trade::field(row, "leverage");
    position["unrealized_pnl"] = trade::is_filled(pnl) ? pnl : trade::field(row, "unrealizedPnl");
    return position;
}

// The symbol's current leverage as the exchange's position list gives it (the list holds the
// symbol's row even without a position); absent when the answer carries no usable value.
// A failed call reaches the caller: guessing a leverage then could change it unasked.
std::optional<std::string> listed_leverage(exchange::BybitClient& client, const Json& symbol) {
    const Json answer = client.get_positions(Json{{"category", exchange::CATEGORY}, {"symbol", symbol}});
    if (exchange::_answer_ret_code(answer) != 0) {
        return std::nullopt;
    }
    const Json& list = trade::field(trade::field(answer, "result"), "list");
    if (!list.is_array()) {
        return std::nullopt;
    }
    // The query already names the symbol, yet each row is matched again before its leverage is
    // used, so another symbol's value is not picked up. Case and outer spaces do not count:
    // "btcusdt" equals "BTCUSDT".
    const std::string wanted = common::to_upper(common::trim(trade::text_of(symbol)));
    for (const auto& row : list) {
        const Json& row_symbol = trade::field(row, "symbol");
        if (!row.is_object() || row_symbol.is_null() ||
            common::to_upper(common::trim(trade::text_of(row_symbol))) != wanted) {
            continue;
        }
        const Json& leverage = trade::field(row, "leverage");
        // The parsed number serves only as a test that the leverage is positive. The first row of
        // the wanted symbol decides: if its leverage is unusable the search stops, later rows are
        // not tried, and the caller takes its fallback.
        const auto number = trade::read_positive(leverage);
        if (!number) {
            return std::nullopt;
        }
        // Returns the exchange's own spelling and not a reprint of the parsed number, so the text
        // " 12.50 " comes back as "12.50" and no rounding creeps in.
        return leverage.is_string() ? common::trim(leverage.get_ref<const std::string&>())
                                    : trade::text_of(leverage);
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<exchange::BybitClient> TradeDesk::_command_exchange_client() const {
    if (_command_client_override) {
        return _command_client_override;
    }
    return _ctx.exchange._get_session();
}

CommandOutcome TradeDesk::process_trade_status(const std::string& command_id, const Json& parsed) {
    AccountCommand command(*this, command_id, "TRADE_STATUS", trade::field(parsed, "symbol"));
    common::service_logger()->info("[RUNNER] Processing TRADE_STATUS: cmd_id={} symbol={}", command_id,
                                   trade::text_of(command.symbol()));
    if (auto refusal = command.check_exchange_ready()) {
        return *refusal;
    }
    try {
        Json summary = Json::object();
        if (command.has_symbol()) {
            const Market market = _entry_market();
            const auto row =
                _ctx.exchange.get_positions(trade::text_of(command.symbol()), exchange::market_text(market));
            summary["symbol"] = command.symbol();
            if (row) {
                summary["position"] = position_summary(*row);
            } else {
                summary["position"] = nullptr;
                summary["message"] = market == Market::spot
                                         ? "SPOT: nessun tracking via position list (saldo su wallet)"
                                         : "Nessuna posizione aperta";
            }
        } else {
            summary["message"] = "Status generale (symbol non specificato)";
        }
        Json payload = Json::object();
        payload["action"] = "TRADE_STATUS";
        payload["summary"] = summary;
        if (!command.symbol().is_null()) {
            payload["symbol"] = command.symbol();
        }
        return command.executed(payload);
    } catch (...) {
        return command.guard_failed("Errore lettura status: ");
    }
}

CommandOutcome TradeDesk::process_set_leverage(const std::string& command_id, const Json& parsed) {
    const Json& leverage = trade::field(parsed, "leverage");
    AccountCommand command(*this, command_id, "SET_LEVERAGE", trade::field(parsed, "symbol"), "leverage",
                           leverage);
    auto log = common::service_logger();
    log->info("[RUNNER] Processing SET_LEVERAGE: cmd_id={} symbol={} leverage={}", command_id,
              trade::text_of(command.symbol()), trade::text_of(leverage));
    if (!command.has_symbol() || leverage.is_null()) {
        return command.refused("symbol e leverage obbligatori");
    }
    if (auto refusal = command.check_exchange_ready()) {
        return *refusal;
    }
    const Json executed{{"action", "SET_LEVERAGE"}, {"symbol", command.symbol()}, {"leverage", leverage}};
    try {
        const std::string text = trade::text_of(leverage);
        Json answer;
        try {
            answer = _command_exchange_client()->set_leverage(Json{{"category", exchange::CATEGORY},
                                                                   {"symbol", command.symbol()},
                                                                   {"buyLeverage", text},
                                                                   {"sellLeverage", text}});
        } catch (const exchange::RequestRejectedError& e) {
            if (!_bybit_is_leverage_not_modified(e.status_code())) {
                throw;
            }
            log->info(trade::LOG_LEVERAGE_ALREADY_SET);
            return command.executed(executed);
        }
        const long long code = exchange::_answer_ret_code(answer);
        if (code != 0) {
            if (!_bybit_is_leverage_not_modified(code)) {
                return command.rejected(answer);
            }
            log->info(trade::LOG_LEVERAGE_ALREADY_SET);
        }
        return command.executed(executed);
    } catch (...) {
        return command.guard_failed("Errore impostazione leverage: ");
    }
}

CommandOutcome TradeDesk::process_set_margin(const std::string& command_id, const Json& parsed) {
    const Json& margin = trade::field(parsed, "margin");
    AccountCommand command(*this, command_id, "SET_MARGIN", trade::field(parsed, "symbol"), "margin", margin);
    auto log = common::service_logger();
    log->info("[RUNNER] Processing SET_MARGIN: cmd_id={} symbol={} margin={}", command_id,
              trade::text_of(command.symbol()), trade::text_of(margin));
    if (!command.has_symbol() || !trade::is_filled(margin)) {
        return command.refused("symbol e margin obbligatori");
    }
    if (auto refusal = command.check_exchange_ready()) {
        return *refusal;
    }
    try {
        auto client = _command_exchange_client();
        // The switch also sets both leverages: sending the symbol's current one keeps a margin
        // change from touching the leverage.
        std::string leverage_source = "position_list";
        auto leverage = listed_leverage(*client, command.symbol());
        if (!leverage) {
            leverage_source = "entry_rule";
            leverage = std::to_string(_resolve_entry_leverage_int(parsed));
        }
        const int trade_mode = common::to_lower(common::trim(trade::text_of(margin))) == "isolated" ? 1 : 0;
        log->info("[SET_MARGIN] symbol={} margin={} tradeMode={} leverage={} source={}",
                  common::text_str(command.symbol()), common::text_str(margin), trade_mode, *leverage,
                  leverage_source);
        const Json answer = client->switch_margin_mode(Json{{"category", exchange::CATEGORY},
                                                            {"symbol", command.symbol()},
                                                            {"tradeMode", trade_mode},
                                                            {"buyLeverage", *leverage},
                                                            {"sellLeverage", *leverage}});
        const long long code = exchange::_answer_ret_code(answer);
        if (code != 0 && code != BYBIT_RET_MARGIN_MODE_NOT_MODIFIED) {
            return command.rejected(answer);
        }
        return command.executed(
            Json{{"action", "SET_MARGIN"}, {"symbol", command.symbol()}, {"margin", margin}});
    } catch (...) {
        return command.guard_failed("Errore impostazione margin: ");
    }
}

CommandOutcome TradeDesk::process_cancel_all(const std::string& command_id, const Json& parsed) {
    AccountCommand command(*this, command_id, "CANCEL_ALL", trade::field(parsed, "symbol"));
    common::service_logger()->info("[RUNNER] Processing CANCEL_ALL: cmd_id={} symbol={}", command_id,
                                   trade::text_of(command.symbol()));
    if (!command.has_symbol()) {
        return command.refused("symbol obbligatorio");
    }
    if (auto refusal = command.check_exchange_ready()) {
        return *refusal;
    }
    try {
        const Json answer = _command_exchange_client()->cancel_all_orders(
            Json{{"category", exchange::CATEGORY}, {"symbol", command.symbol()}});
        if (exchange::_answer_ret_code(answer) != 0) {
            return command.rejected(answer);
        }
        return command.executed(Json{{"action", "CANCEL_ALL"}, {"symbol", command.symbol()}});
    } catch (...) {
        return command.guard_failed("Errore cancellazione ordini: ");
    }
}

}  // namespace zerva::runner
