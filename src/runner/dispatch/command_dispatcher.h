#pragma once
// A fetched command from its first reading to its final acknowledgement: the command text or the
// payload made into a record, the handler that owns its action, the events around the handler,
// the acknowledgement, and the memory that answers a redelivered command without running it
// again. The service owns one and gives it the handlers and the backend calls at construction.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "runner/command_outcome.h"
#include "runner/event_calls.h"

namespace zerva::runner {

class RecentCommands;
struct CommandRecord;

// The command's `id` as text; null when absent or empty.
std::optional<std::string> command_id_of(const Json& command);

// The handlers the service lends the dispatcher, one per owner of an action.
struct CommandHandlers {
    // Given the command's id and its record (or the command's payload itself, see CommandRoute).
    using Handler = std::function<CommandOutcome(const std::string& command_id, const Json& record)>;
    Handler trade_command;  // opens
    Handler close_command;
    Handler trade_status;
    Handler set_leverage;
    Handler set_margin;
    Handler cancel_all;
    // Given the whole fetched command besides the record: the bot reads its payload its own way.
    std::function<CommandOutcome(const std::string& command_id, const Json& record, const Json& command)>
        bot_command;
};

// What the dispatcher asks of the service.
struct CommandDispatcherContext {
    WriteEvent write_event;
    PostEvent post_event;
    std::function<bool(const std::string& command_id)> mark_consumed;
    std::function<bool(const std::string& command_id, const std::optional<std::string>& message)> mark_failed;
    // The folder of the memory's file, asked at the memory's first use.
    std::function<std::filesystem::path()> config_dir;
    std::function<std::string()> device_id;  // "" when none
    CommandHandlers handlers;
};

// Which handler owns an action (compared whole, already upper-cased) and what it is given.
struct CommandRoute {
    // handler: one of CommandHandlers; bot: the bot handler; runner_ping, simple_success: answered
    // here.
    enum class Kind { handler, runner_ping, simple_success, bot, unknown };
    using Handler = CommandHandlers::Handler CommandHandlers::*;
    Kind kind = Kind::unknown;
    Handler handler = nullptr;
    bool gets_payload = false;  // the command's payload object itself instead of the record
};

class CommandDispatcher {
  public:
    explicit CommandDispatcher(CommandDispatcherContext context);
    ~CommandDispatcher();
    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;

    static CommandRoute route_for_action(const std::string& action);

    // Events, handler and final acknowledgement of one command; true when it succeeded.
    bool process_command(const Json& command);
    // A command taken on before: its recorded outcome acknowledged again, nothing run. False
    // for a command not seen before.
    bool answer_redelivered_command(const std::string& command_id);

  private:
    // A fetched command as process_command reads it.
    struct IncomingCommand;
    static IncomingCommand _read_incoming_command(const Json& command);
    // Log line, COMMAND_RECEIVED and COMMAND_FAILED events and the failed mark (when it has an id).
    void _reject_unrecognized_command(const IncomingCommand& in);
    // False (logged) when the COMMAND_RECEIVED event was not written.
    bool _write_command_received(const IncomingCommand& in);
    // The routed handler's outcome; an escaping error becomes a failure.
    CommandOutcome _run_command_handler(const IncomingCommand& in, const Json& command);
    CommandOutcome _process_runner_ping(const std::string& command_id);
    // TEST and PING: the COMMAND_EXECUTED event, a failure when it is not written.
    void _confirm_simple_command(const IncomingCommand& in, CommandOutcome& outcome);
    // Consumed on success, failed with the error otherwise.
    void _acknowledge_command_outcome(const IncomingCommand& in, const CommandOutcome& outcome);

    // The memory of recent commands (recent_commands.h), made on first use.
    RecentCommands& _recent_command_memory();
    void _remember_command(const CommandRecord& record);

    CommandDispatcherContext _ctx;
    std::unique_ptr<RecentCommands> _recent_commands;
};

}  // namespace zerva::runner
