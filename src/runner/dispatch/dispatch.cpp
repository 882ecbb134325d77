// process_command: a fetched command turned into a ParsedCommand, its events, its handler and
// its final acknowledgement.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "runner/dispatch/command_dispatcher.h"
#include "runner/dispatch/command_parser.h"
#include "runner/dispatch/recent_commands.h"

namespace zerva::runner {

std::optional<std::string> command_id_of(const Json& command) {
    const Json& id = common::field(command, "id");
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

// A command's text, trimmed; "" when absent.
std::string trimmed_text(const Json& value) {
    if (value.is_null()) {
        return "";
    }
    return common::trim(value.is_string() ? value.get_ref<const std::string&>() : common::text_str(value));
}

// What an open or a close asks besides its symbol and quantity: without them a payload open
// would trade another market, leverage or margin than the one named and set none of its levels.
bool is_open_action(const std::string& action) {
    return action == "OPEN_LONG" || action == "OPEN_SHORT";
}
bool is_close_action(const std::string& action) {
    return action == "CLOSE" || action == "CLOSE_LONG" || action == "CLOSE_SHORT";
}
constexpr const char* OPEN_KEYS[] = {"market_type", "leverage",  "margin_mode",
                                     "margin",      "stop_loss", "take_profit"};

// Record built from a payload's `action`, taking its values as they are (a decimal comma in a
// quantity or a price read as the point).
std::optional<Json> record_from_payload(const Json& raw_payload, const std::string& text) {
    const Json payload = with_decimal_points(raw_payload);
    const Json& action_value = common::field(payload, "action");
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
        if (const Json& v = common::field(payload, key); common::truthy(v)) {
            record["symbol"] = v;
            break;
        }
    }
    for (const char* key : {"qty", "quantity", "size"}) {
        if (const Json& v = common::field(payload, key); common::truthy(v)) {
            record["qty"] = v;
            break;
        }
    }
    for (const char* key : OPEN_KEYS) {
        const bool asked =
            is_open_action(action) || (is_close_action(action) && std::string(key) == "market_type");
        if (asked && payload.contains(key)) {
            record[key] = payload.at(key);
        }
    }
    return record;
}

}  // namespace

struct CommandDispatcher::IncomingCommand {
    std::optional<std::string> command_id;
    std::string id_text;  // the id, or "None"
    Json payload;         // an object
    std::string text;
    std::string effective_text;  // the text, else the payload's
    std::optional<Json> parsed;  // null when nothing understood the command
    std::string action;          // upper-cased; empty when not parsed
};

CommandDispatcher::CommandDispatcher(CommandDispatcherContext context) : _ctx(std::move(context)) {}

CommandDispatcher::~CommandDispatcher() = default;

CommandRoute CommandDispatcher::route_for_action(const std::string& action) {
    using Kind = CommandRoute::Kind;
    using H = CommandHandlers;
    struct Entry {
        const char* action;
        CommandRoute route;
    };
    static const Entry table[] = {
        {"RUNNER_PING", {Kind::runner_ping, nullptr, false}},
        {"BOT_START", {Kind::bot, nullptr, false}},
        {"BOT_STOP", {Kind::bot, nullptr, false}},
        {"BOT_STATUS", {Kind::bot, nullptr, false}},
        {"TRADE_STATUS", {Kind::handler, &H::trade_status, false}},
        {"OPEN_LONG", {Kind::handler, &H::trade_command, false}},
        {"OPEN_SHORT", {Kind::handler, &H::trade_command, false}},
        {"CLOSE", {Kind::handler, &H::close_command, false}},
        {"CLOSE_LONG", {Kind::handler, &H::close_command, false}},
        {"CLOSE_SHORT", {Kind::handler, &H::close_command, false}},
        {"SET_LEVERAGE", {Kind::handler, &H::set_leverage, false}},
        {"SET_MARGIN", {Kind::handler, &H::set_margin, false}},
        {"CANCEL_ALL", {Kind::handler, &H::cancel_all, false}},
        {"TEST", {Kind::simple_success, nullptr, false}},
        {"PING", {Kind::simple_success, nullptr, false}},
        {"TRADE_OPEN", {Kind::handler, &H::trade_command, true}},
        {"TRADE_OPEN_LONG", {Kind::handler, &H::trade_command, true}},
        {"TRADE_OPEN_SHORT", {Kind::handler, &H::trade_command, true}},
        {"TRADE_CLOSE", {Kind::handler, &H::close_command, true}},
    };
    for (const auto& entry : table) {
        if (action == entry.action) {
            return entry.route;
        }
    }
    return {};
}

CommandDispatcher::IncomingCommand CommandDispatcher::_read_incoming_command(const Json& command) {
    IncomingCommand in;
    in.command_id = command_id_of(command);
    in.id_text = in.command_id.value_or("None");
    in.payload = common::field(command, "payload");
    if (in.payload.is_null()) {
        in.payload = Json::object();
    }
    in.text = trimmed_text(common::field(command, "text"));
    in.effective_text = in.text;
    if (in.effective_text.empty()) {
        const Json& payload_text = common::field(in.payload, "text");
        if (payload_text.is_string()) {
            in.effective_text = common::trim(payload_text.get_ref<const std::string&>());
        }
    }
    if (!in.effective_text.empty()) {
        in.parsed = _parse_command(in.effective_text);
    }
    if (!in.parsed) {
        in.parsed = record_from_payload(in.payload, in.text);
    }
    if (in.parsed) {
        const Json& action_value = (*in.parsed)["action"];
        in.action = common::to_upper(action_value.is_string() ? action_value.get_ref<const std::string&>()
                                                              : common::text_str(action_value));
    }
    return in;
}

void CommandDispatcher::_reject_unrecognized_command(const IncomingCommand& in) {
    common::service_logger()->warn("[RUNNER] Comando non riconosciuto: text={} effective_text={} payload={}",
                                   common::text_quoted(in.text), common::text_quoted(in.effective_text),
                                   in.payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!in.command_id) {
        return;
    }
    _ctx.write_event("COMMAND_RECEIVED", in.command_id,
                     Json{{"text", in.text},
                          {"effective_text", in.effective_text},
                          {"payload", in.payload},
                          {"error", "Comando non riconosciuto"}});
    const Json failed{
        {"reason", "Comando non riconosciuto"}, {"text", in.text}, {"effective_text", in.effective_text}};
    _ctx.post_event("COMMAND_FAILED", in.command_id, failed);
    _ctx.mark_failed(*in.command_id, std::string("Comando non riconosciuto"));
}

bool CommandDispatcher::_write_command_received(const IncomingCommand& in) {
    Json received = Json::object();
    received["command_id"] = *in.command_id;
    if (const std::string device_id = _ctx.device_id(); !device_id.empty()) {
        received["device_id"] = device_id;
    }
    received["text"] = in.text;
    received["effective_text"] = in.effective_text;
    received["action"] = in.action;
    for (const char* key : {"symbol", "qty", "leverage", "margin", "raw_text"}) {
        if (const Json& v = common::field(*in.parsed, key); !v.is_null()) {
            received[key] = v;
        }
    }
    const Json received_id = _ctx.write_event("COMMAND_RECEIVED", in.command_id, received);
    if (!common::is_filled(received_id)) {
        common::service_logger()->error("[RUNNER] FAILED to write COMMAND_RECEIVED for cmd_id={} - ABORTING",
                                        in.id_text);
        return false;
    }
    common::service_logger()->info("[RUNNER] COMMAND_RECEIVED written: event_id={} cmd_id={}",
                                   common::text_str(received_id), in.id_text);
    return true;
}

CommandOutcome CommandDispatcher::_run_command_handler(const IncomingCommand& in, const Json& command) {
    CommandOutcome outcome;
    const CommandRoute route = route_for_action(in.action);
    try {
        switch (route.kind) {
            case CommandRoute::Kind::handler:
                outcome = (_ctx.handlers.*route.handler)(
                    *in.command_id, route.gets_payload ? with_decimal_points(in.payload) : *in.parsed);
                break;
            case CommandRoute::Kind::runner_ping:
                outcome = _process_runner_ping(*in.command_id);
                break;
            case CommandRoute::Kind::bot:
                outcome = _ctx.handlers.bot_command(*in.command_id, *in.parsed, command);
                break;
            case CommandRoute::Kind::simple_success:
                common::service_logger()->info("[RUNNER] Simple command {} - marking as success", in.action);
                outcome = CommandOutcome::success();
                break;
            case CommandRoute::Kind::unknown:
                outcome = CommandOutcome::failure("Action sconosciuta: " + in.action);
                common::service_logger()->warn("[RUNNER] {} cmd_id={}", *outcome.error, in.id_text);
                break;
        }
    } catch (const std::exception& e) {
        outcome = CommandOutcome::failure(std::string("Exception during command execution: ") + e.what());
        common::log_exception(
            common::service_logger(),
            fmt::format("[RUNNER] Exception in process_command: {} cmd_id={}", *outcome.error, in.id_text));
    } catch (...) {
        outcome = CommandOutcome::failure("Exception during command execution: unknown error");
        common::log_exception(
            common::service_logger(),
            fmt::format("[RUNNER] Exception in process_command: {} cmd_id={}", *outcome.error, in.id_text));
    }
    return outcome;
}

void CommandDispatcher::_confirm_simple_command(const IncomingCommand& in, CommandOutcome& outcome) {
    if (!outcome.ok || (in.action != "TEST" && in.action != "PING")) {
        return;
    }
    const Json executed_id = _ctx.write_event("COMMAND_EXECUTED", in.command_id, Json{{"action", in.action}});
    if (!common::is_filled(executed_id)) {
        common::service_logger()->error(
            "[RUNNER] FAILED to write COMMAND_EXECUTED for cmd_id={} - marking as failed", in.id_text);
        outcome = CommandOutcome::failure("Failed to write COMMAND_EXECUTED event");
    }
}

void CommandDispatcher::_acknowledge_command_outcome(const IncomingCommand& in,
                                                     const CommandOutcome& outcome) {
    if (outcome.ok) {
        if (_ctx.mark_consumed(*in.command_id)) {
            common::service_logger()->info("[RUNNER] Command marked as consumed: cmd_id={}", in.id_text);
        } else {
            common::service_logger()->error("[RUNNER] FAILED to mark command as consumed: cmd_id={}",
                                            in.id_text);
        }
        return;
    }
    if (_ctx.mark_failed(*in.command_id, outcome.error)) {
        common::service_logger()->info("[RUNNER] Command marked as failed: cmd_id={} error={}", in.id_text,
                                       outcome.error ? *outcome.error : common::text_none());
    } else {
        common::service_logger()->error("[RUNNER] FAILED to mark command as failed: cmd_id={}", in.id_text);
    }
}

namespace {

// A command the runner stopped in the middle of may have sent an order: it is not run again,
// and its outcome is not claimed either way.
constexpr const char* INTERRUPTED_MESSAGE =
    "Esito sconosciuto: il runner si e' fermato durante il comando, che non viene rieseguito";

}  // namespace

RecentCommands& CommandDispatcher::_recent_command_memory() {
    if (!_recent_commands) {
        _recent_commands = std::make_unique<RecentCommands>(_ctx.config_dir() / RECENT_COMMANDS_FILE_NAME);
    }
    return *_recent_commands;
}

void CommandDispatcher::_remember_command(const CommandRecord& record) {
    // Never in the way of the command's own steps: its final acknowledgement comes after this.
    try {
        _recent_command_memory().remember(record);
    } catch (const std::exception& e) {
        common::service_logger()->warn("[CMD_MEMORY] comando non memorizzato: {}",
                                       common::text_quoted(e.what()));
    }
}

bool CommandDispatcher::answer_redelivered_command(const std::string& command_id) {
    std::optional<CommandRecord> record = _recent_command_memory().find(command_id);
    if (!record) {
        return false;
    }
    if (record->state == CommandRecord::State::running) {
        record->state = CommandRecord::State::failed;
        record->error = INTERRUPTED_MESSAGE;
        _remember_command(*record);
    }
    const bool succeeded = record->state == CommandRecord::State::succeeded;
    common::service_logger()->info("[POLL] Comando gia' ricevuto, non rieseguito: command_id={} success={}",
                                   common::text_quoted(command_id), common::text_bool(succeeded));
    if (succeeded) {
        _ctx.mark_consumed(command_id);
    } else {
        _ctx.mark_failed(command_id, record->error);
    }
    return true;
}

bool CommandDispatcher::process_command(const Json& command) {
    const IncomingCommand in = _read_incoming_command(command);
    if (!in.parsed) {
        _reject_unrecognized_command(in);
        if (in.command_id) {
            _remember_command({*in.command_id, CommandRecord::State::failed, "Comando non riconosciuto"});
        }
        return false;
    }
    common::service_logger()->info("[RUNNER] START cmd_id={} ACTION={}", in.id_text, in.action);
    if (!in.command_id) {
        common::service_logger()->error("[RUNNER] Comando senza id, ignorato");
        return false;
    }
    if (!_write_command_received(in)) {
        return false;
    }
    // Remembered before the handler runs: a redelivery after a stop in the middle is not run again.
    _remember_command({*in.command_id, CommandRecord::State::running, std::nullopt});
    CommandOutcome outcome = _run_command_handler(in, command);
    _confirm_simple_command(in, outcome);
    _remember_command({*in.command_id,
                       outcome.ok ? CommandRecord::State::succeeded : CommandRecord::State::failed,
                       outcome.error});
    _acknowledge_command_outcome(in, outcome);
    common::service_logger()->info("[RUNNER] END cmd_id={} success={}", in.id_text,
                                   common::text_bool(outcome.ok));
    return outcome.ok;
}

CommandOutcome CommandDispatcher::_process_runner_ping(const std::string& command_id) {
    common::service_logger()->info("[RUNNER] Processing RUNNER_PING: cmd_id={}", command_id);
    const Json event_id = _ctx.write_event("COMMAND_EXECUTED", command_id, Json{{"action", "RUNNER_PING"}});
    if (!common::is_filled(event_id)) {
        common::service_logger()->error("[RUNNER] FAILED to write COMMAND_EXECUTED event for command_id={}",
                                        command_id);
        return CommandOutcome::failure("Failed to write COMMAND_EXECUTED event");
    }
    common::service_logger()->info("[RUNNER] COMMAND_EXECUTED event written: event_id={}",
                                   common::text_str(event_id));
    return CommandOutcome::success();
}

}  // namespace zerva::runner
