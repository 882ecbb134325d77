// process_command: a fetched command turned into a ParsedCommand, its events, its handler and
// its final acknowledgement.

#include <exception>
#include <string>

#include "common/logging.h"
#include "common/text_forms.h"
#include "runner/command_parser.h"
#include "runner/runner_service.h"

namespace zerva::runner {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return common::get_logger(common::LOGGER_SERVICE);
}

// Truthiness of a payload value: absent, null, false, 0, "" and empty containers count as empty.
bool has_value(const Json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    return !value.empty();
}

Json member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

}  // namespace

std::optional<std::string> RunnerService::_command_id_of(const Json& command) {
    const Json id = member(command, "id");
    if (id.is_string()) {
        const auto& s = id.get_ref<const std::string&>();
        return s.empty() ? std::nullopt : std::optional<std::string>(s);
    }
    if (id.is_number()) {
        return id.dump();
    }
    return std::nullopt;
}

namespace {

std::string text_of(const Json& value) {
    if (value.is_null()) {
        return "";
    }
    return common::trim(value.is_string() ? value.get_ref<const std::string&>() : common::text_str(value));
}

// The event id as returned by _write_event: null or empty means the event was not written.
bool event_written(const Json& event_id) {
    return !(event_id.is_null() || (event_id.is_string() && event_id.get_ref<const std::string&>().empty()));
}

// Record built from a payload's `action`, taking its values as they are.
std::optional<Json> record_from_payload(const Json& payload, const std::string& text) {
    const Json action_value = member(payload, "action");
    if (!action_value.is_string()) {
        return std::nullopt;
    }
    // Taken whole: " test " is an unknown action, and a text of blanks is an action too.
    const std::string action = common::to_upper(action_value.get_ref<const std::string&>());
    if (action.empty()) {
        return std::nullopt;
    }
    Json record = Json::object();
    record["action"] = action;
    record["raw_text"] = text.empty() ? "action=" + action : text;
    for (const char* key : {"symbol", "pair", "market"}) {
        if (const Json v = member(payload, key); has_value(v)) {
            record["symbol"] = v;
            break;
        }
    }
    for (const char* key : {"qty", "quantity", "size"}) {
        if (const Json v = member(payload, key); has_value(v)) {
            record["qty"] = v;
            break;
        }
    }
    return record;
}

}  // namespace

// Looks the action up by exact match, so it must already be upper case, as _read_incoming_command
// leaves it. An action that is not in the table gets a default CommandRoute.
RunnerService::CommandRoute RunnerService::_route_for_action(const std::string& action) {
    using Kind = CommandRoute::Kind;
    struct Entry {
        const char* action;
        CommandRoute route;
    };
    // A row of kind handler needs a method pointer, because _run_command_handler calls through it
    // without a null test. The final flag set to true hands the method the raw payload in place of
    // the parsed record. A new simple_success row gets a COMMAND_EXECUTED event only if
    // _confirm_simple_command names its action too.
    static const Entry table[] = {
        {"RUNNER_PING", {Kind::handler, &RunnerService::_process_runner_ping, false}},
        {"BOT_START", {Kind::bot, nullptr, false}},
        {"BOT_STOP", {Kind::bot, nullptr, false}},
        {"BOT_STATUS", {Kind::bot, nullptr, false}},
        {"TRADE_STATUS", {Kind::handler, &RunnerService::_process_trade_status, false}},
        {"OPEN_LONG", {Kind::handler, &RunnerService::_process_trade_command, false}},
        {"OPEN_SHORT", {Kind::handler, &RunnerService::_process_trade_command, false}},
        {"CLOSE", {Kind::handler, &RunnerService::_process_close_command, false}},
        {"CLOSE_LONG", {Kind::handler, &RunnerService::_process_close_command, false}},
        {"CLOSE_SHORT", {Kind::handler, &RunnerService::_process_close_command, false}},
        {"SET_LEVERAGE", {Kind::handler, &RunnerService::_process_set_leverage, false}},
        {"SET_MARGIN", {Kind::handler, &RunnerService::_process_set_margin, false}},
        {"CANCEL_ALL", {Kind::handler, &RunnerService::_process_cancel_all, false}},
        {"TEST", {Kind::simple_success, nullptr, false}},
        {"PING", {Kind::simple_success, nullptr, false}},
        {"TRADE_OPEN", {Kind::handler, &RunnerService::_process_trade_command, true}},
        {"TRADE_OPEN_LONG", {Kind::handler, &RunnerService::_process_trade_command, true}},
        {"TRADE_OPEN_SHORT", {Kind::handler, &RunnerService::_process_trade_command, true}},
        {"TRADE_CLOSE", {Kind::handler, &RunnerService::_process_close_command, true}},
    };
    for (const auto& entry : table) {
        if (action == entry.action) {
            return entry.route;
        }
    }
    return {};
}

bool RunnerService::process_command(const Json& command) {
    const std::optional<std::string> command_id = _command_id_of(command);
    const std::string id_text = command_id.value_or("None");
    Json payload = member(command, "payload");
    if (payload.is_null()) {
        payload = Json::object();
    }
    const std::string text = text_of(member(command, "text"));

    std::string effective_text = text;
    if (effective_text.empty()) {
        const Json payload_text = member(payload, "text");
        if (payload_text.is_string()) {
            effective_text = common::trim(payload_text.get_ref<const std::string&>());
        }
    }

    std::optional<Json> parsed;
    if (!effective_text.empty()) {
        parsed = _parse_command(effective_text);
    }
    if (!parsed) {
        parsed = record_from_payload(payload, text);
    }

    if (!parsed) {
        log()->warn("[RUNNER] Comando non riconosciuto: text={} effective_text={} payload={}",
                    common::text_quoted(text), common::text_quoted(effective_text),
                    payload.dump(-1, ' ', false, Json::error_handler_t::replace));
        if (command_id) {
            _write_event("COMMAND_RECEIVED", command_id,
                         Json{{"text", text},
                              {"effective_text", effective_text},
                              {"payload", payload},
                              {"error", "Comando non riconosciuto"}});
            _write_event("COMMAND_FAILED", command_id,
                         Json{{"reason", "Comando non riconosciuto"},
                              {"text", text},
                              {"effective_text", effective_text}});
            _mark_command_failed(*command_id, std::string("Comando non riconosciuto"));
        }
        return false;
    }

    const Json& action_value = (*parsed)["action"];
    const std::string action =
        common::to_upper(action_value.is_string() ? action_value.get_ref<const std::string&>()
                                                  : common::text_str(action_value));
    log()->info("[RUNNER] START cmd_id={} ACTION={}", id_text, action);

    if (!command_id) {
        log()->error("[RUNNER] Comando senza id, ignorato");
        return false;
    }

    Json received = Json::object();
    received["command_id"] = *command_id;
    if (const std::string device_id = _device_id_now(); !device_id.empty()) {
        received["device_id"] = device_id;
    }
    received["text"] = text;
    received["effective_text"] = effective_text;
    received["action"] = action;
    for (const char* key : {"symbol", "qty", "leverage", "margin", "raw_text"}) {
        if (const Json v = member(*parsed, key); !v.is_null()) {
            received[key] = v;
        }
    }
    const Json received_id = _write_event("COMMAND_RECEIVED", command_id, received);
    if (!event_written(received_id)) {
        log()->error("[RUNNER] FAILED to write COMMAND_RECEIVED for cmd_id={} - ABORTING", id_text);
        return false;
    }
    log()->info("[RUNNER] COMMAND_RECEIVED written: event_id={} cmd_id={}", common::text_str(received_id),
                id_text);

    CommandOutcome outcome;
    const CommandRoute route = _route_for_action(action);
    try {
        switch (route.kind) {
            case CommandRoute::Kind::handler:
                outcome = (this->*route.handler)(*command_id, route.gets_payload ? payload : *parsed);
                break;
            case CommandRoute::Kind::bot:
                outcome = _process_bot_command(*command_id, *parsed, _bot_command_payload(command));
                break;
            case CommandRoute::Kind::simple_success:
                log()->info("[RUNNER] Simple command {} - marking as success", action);
                outcome = CommandOutcome::success();
                break;
            case CommandRoute::Kind::unknown:
                outcome = CommandOutcome::failure("Action sconosciuta: " + action);
                log()->warn("[RUNNER] {} cmd_id={}", *outcome.error, id_text);
                break;
        }
    } catch (const std::exception& e) {
        outcome = CommandOutcome::failure(std::string("Exception during command execution: ") + e.what());
        common::log_exception(
            log(), "[RUNNER] Exception in process_command: " + *outcome.error + " cmd_id=" + id_text);
    } catch (...) {
        outcome = CommandOutcome::failure("Exception during command execution: unknown error");
        common::log_exception(
            log(), "[RUNNER] Exception in process_command: " + *outcome.error + " cmd_id=" + id_text);
    }

    if (outcome.ok && (action == "TEST" || action == "PING")) {
        const Json executed_id = _write_event("COMMAND_EXECUTED", command_id, Json{{"action", action}});
        if (!event_written(executed_id)) {
            log()->error("[RUNNER] FAILED to write COMMAND_EXECUTED for cmd_id={} - marking as failed",
                         id_text);
            outcome = CommandOutcome::failure("Failed to write COMMAND_EXECUTED event");
        }
    }

    if (outcome.ok) {
        if (_mark_command_consumed(*command_id)) {
            log()->info("[RUNNER] Command marked as consumed: cmd_id={}", id_text);
        } else {
            log()->error("[RUNNER] FAILED to mark command as consumed: cmd_id={}", id_text);
        }
    } else {
        if (_mark_command_failed(*command_id, outcome.error)) {
            log()->info("[RUNNER] Command marked as failed: cmd_id={} error={}", id_text,
                        outcome.error ? *outcome.error : common::text_none());
        } else {
            log()->error("[RUNNER] FAILED to mark command as failed: cmd_id={}", id_text);
        }
    }

    log()->info("[RUNNER] END cmd_id={} success={}", id_text, common::text_bool(outcome.ok));
    return outcome.ok;
}

CommandOutcome RunnerService::_process_runner_ping(const std::string& command_id, const Json& parsed) {
    (void)parsed;
    log()->info("[RUNNER] Processing RUNNER_PING: cmd_id={}", command_id);
    const Json event_id = _write_event("COMMAND_EXECUTED", command_id, Json{{"action", "RUNNER_PING"}});
    if (!event_written(event_id)) {
        log()->error("[RUNNER] FAILED to write COMMAND_EXECUTED event for command_id={}", command_id);
        return CommandOutcome::failure("Failed to write COMMAND_EXECUTED event");
    }
    log()->info("[RUNNER] COMMAND_EXECUTED event written: event_id={}", common::text_str(event_id));
    return CommandOutcome::success();
}

}  // namespace zerva::runner
