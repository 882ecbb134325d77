// BOT_START, BOT_STOP and BOT_STATUS. BOT_START reports every refusal as BOT_START_FAILED and
// still succeeds, so the command is consumed and the web application reads the cause.

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "runner/backend/data_store.h"
#include "runner/bot/bot_engine.h"
#include "runner/bot/bot_values.h"

namespace zerva::runner {

namespace {

// The text already carries its own label, so the log formats print it through a bare {} without
// naming it again.
constexpr const char* RUNNER_V = "RUNNER_V=2026-02-12-A";
// Limits the response text in the error log line only; the event's details carry the text as
// classify_load_error extracted it.
constexpr std::size_t RESPONSE_BODY_LOGGED = 200;

// Anything that is not an object gives an empty array, so a malformed payload is logged as having
// no keys. Values are left out.
Json text_keys(const Json& object) {
    Json out = Json::array();
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            out.push_back(it.key());
        }
    }
    return out;
}

// What a load error says about the store: reason, status code and response text when present.
struct LoadFailure {
    // One of chat_not_found, chat_config_missing or supabase_error; it becomes the event's reason.
    std::string reason;
    // Holds "error" with the full error text in every case; status_code and response_text are
    // added only when they could be read out of that text.
    Json details = Json::object();
    // This and response_text repeat what is in details, so load_config can build its log line
    // without looking into the JSON.
    std::optional<long long> status_code;
    std::optional<std::string> response_text;
};

// Takes apart the error text built in _load_chat_from_supabase. "Supabase HTTP error: status=503
// response=upstream down" gives reason supabase_error, status 503 and response text "upstream
// down". Changing the markers "status=" or "response=" on either side loses those details.
LoadFailure classify_load_error(const std::string& error) {
    LoadFailure f;
    f.details["error"] = error;
    // These two codes are compared as whole texts and carry no status or body, so there is nothing
    // more to extract.
    if (error == "chat_not_found" || error == "chat_config_missing") {
        f.reason = error;
        return f;
    }
    f.reason = "supabase_error";
    // The 7 added to the position is the length of "status=", so the scan starts at the first
    // character after the marker.
    if (const auto at = error.find("status="); at != std::string::npos) {
        std::size_t end = at + 7;
        // The bound of 25 counts from the start of the marker, which leaves at most 18 digits. A
        // number of 18 digits fits a long long, so std::stoll below cannot throw for overflow.
        while (end < error.size() && std::isdigit(static_cast<unsigned char>(error[end])) != 0 &&
               end - at < 25) {
            ++end;
        }
        // Without a digit after the marker the status stays absent; std::stoll would throw on the
        // empty text.
        if (end > at + 7) {
            f.status_code = std::stoll(error.substr(at + 7, end - at - 7));
            f.details["status_code"] = *f.status_code;
        }
    }
    if (const auto at = error.find("response="); at != std::string::npos) {
        const std::size_t start = at + 9;
        // The response ends at the first comma or closing brace, or at the end of the error when
        // neither follows. A response that starts with one of them comes out empty and is left out
        // of the details.
        const std::size_t end = error.find_first_of(",}", start);
        const std::string text =
            error.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!text.empty()) {
            f.response_text = text;
            f.details["response_text"] = text;
        }
    }
    return f;
}

}  // namespace

BotEngine::BotEngine(BotEngineContext context) : _ctx(std::move(context)) {}

void BotEngine::_post_event(const std::string& type, const std::optional<std::string>& command_id,
                            const std::optional<Json>& payload) {
    _ctx.post_event(type, command_id, payload);
}

BotEntryDefaults BotEngine::entry_defaults() const {
    return BotEntryDefaults{_bot.config, _bot.timeframe, _bot.strategy};
}

bool BotEngine::first_signal_eval(const std::string& key) {
    if (_bot.last_signal_eval_candle == key) {
        return false;
    }
    _bot.last_signal_eval_candle = key;
    return true;
}

bool BotEngine::holds_long(const std::string& symbol) const {
    return _position.symbol && !_position.symbol->empty() &&
           common::to_upper(*_position.symbol) == common::to_upper(symbol) && _position.side == "LONG";
}

void BotEngine::track_cleared(const std::string& symbol) {
    if (_position.symbol && common::to_upper(*_position.symbol) == common::to_upper(symbol)) {
        _position = PositionRecord{};
    }
}

void BotEngine::record_position(PositionRecord record) {
    _position = std::move(record);
}

Json BotEngine::bot_command_payload(const Json& command) {
    const Json& payload = common::field(command, "payload");
    if (payload.is_object() && !payload.empty()) {
        return payload;
    }
    const Json& complete = common::field(command, "payload_complete");
    if (!common::is_blank(complete)) {
        return complete;
    }
    return Json::object();
}

namespace {

// The raw configuration inside the loaded row, with where it came from logged.
Json pick_raw_config(const Json& row, const std::string& chat_text) {
    auto log = common::service_logger();
    // _load_chat_from_supabase has already stored the block it chose under config_state, as a
    // parsed, non-empty object. The config and bot_config fallback is therefore reached only when
    // that block has neither a non-null params nor one of the four keys tested below.
    const Json& state = common::field(row, "config_state");
    // A non-null params replaces the whole block, and keys beside it are ignored. {"symbol": "X",
    // "params": {}} therefore yields {}, which validate() refuses for its missing fields.
    if (!common::field(state, "params").is_null()) {
        log->debug("[RUNNER] Using config_state.params for chat_id={}", chat_text);
        return state.at("params");
    }
    // One of these keys is enough to treat the block as a flat configuration, even when its value
    // is null. Whether it is complete is left to validate(), which can then name what is missing.
    for (const char* key : {"symbol", "time_frame", "timeframe", "strategy"}) {
        if (state.is_object() && state.contains(key)) {
            log->debug("[RUNNER] Using config_state directly for chat_id={}", chat_text);
            return state;
        }
    }
    for (const char* key : {"config", "bot_config"}) {
        const Json& value = common::field(row, key);
        if (value.is_object()) {
            log->debug("[RUNNER] Using {} as fallback for chat_id={}", key, chat_text);
            return value;
        }
        // Objects have returned above, so this handles JSON text only. Passing false lets the text
        // "{}" through as an empty object, which validation then reports field by field.
        if (Json parsed = bot::object_block(value, false); value.is_string() && !parsed.is_null()) {
            log->debug("[RUNNER] Using {} (parsed from JSON) as fallback for chat_id={}", key, chat_text);
            return parsed;
        }
    }
    // Null is not an object, so validation lists the six base fields as missing and shows no
    // available keys.
    return nullptr;
}

// The value shown as the bot's strategy in events and logs.
Json strategy_display(const Json& strategy_id, const Json& operating_mode, const Json& effective,
                      const Json& raw) {
    // One filled part of the new model is enough for the object form. A strategy_id of "2" with no
    // mode and no parameters gives has_strategy_params false beside a null mode. Only the flag is
    // shown, not the parameters. With none of the three, the legacy strategy value is used
    // unchanged.
    const Json& params = common::field(effective, "strategy_params");
    const bool has_params = params.is_object() && !params.empty();
    if (!common::is_blank(strategy_id) || !common::is_blank(operating_mode) || has_params) {
        return Json{{"strategy_id", strategy_id},
                    {"operating_mode", operating_mode},
                    {"has_strategy_params", has_params}};
    }
    return common::field(raw, "strategy");
}

// An empty list gives [] and not null, so the event's missing and available_keys are arrays in
// every refusal.
Json text_array(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& n : names) {
        out.push_back(n);
    }
    return out;
}

// Start and stop both call this, so no timestamp of one run carries over into the next, even when
// BOT_START reaches a bot that is already running.
void reset_bot_timers(BotState& bot) {
    bot.last_price_log_ts.reset();
    bot.last_loop_log_ts.reset();
    bot.last_tick_ts.reset();
    bot.last_processed_candle_ts.reset();
}

}  // namespace

// One BOT_START: each step either ends the command (a refusal, reported as BOT_START_FAILED with
// a successful outcome) or hands on to the next.
struct BotEngine::BotStart {
    BotEngine& engine;
    const std::string& command_id;
    Json chat_id;  // as given: text or number
    // Text form of chat_id, set by find_chat_id and used for the query and the logs; the events
    // carry chat_id in its original type.
    std::string chat_text;
    Json raw;        // the raw configuration
    Json effective;  // the StrategyConfig

    CommandOutcome run(const Json& parsed, const Json& payload) {
        auto log = common::service_logger();
        log->info("[CMD_START] bot start requested");
        log->info("[RUNNER] {} BOT_START received cmd_id={}", RUNNER_V, command_id);
        log->info("[RUNNER] BOT_START payload keys={}", common::text_repr(text_keys(payload)));
        log->info("[RUNNER] BOT_START chat_id from payload={}",
                  common::text_str(common::field(payload, "chat_id")));
        if (!find_chat_id(parsed, payload)) {
            return failed("missing_chat_id",
                          Json{{"error", "chat_id not found in payload or parsed command"}},
                          "[RUNNER] BOT_START FAILED reason=missing_chat_id cmd_id=" + command_id);
        }
        if (auto refused = load_config()) {
            return *refused;
        }
        if (auto refused = validate()) {
            return *refused;
        }
        effective = BotEngine::extract_effective_strategy_config(raw);
        if (auto refused = check_usable()) {
            return *refused;
        }
        engine._ctx.reload_env_from_disk();
        if (!engine._ctx.exchange_configured()) {
            return keys_missing();
        }
        return apply();
    }

    // The payload is searched first, under both spellings, and the parsed command's chat_id counts
    // only when the payload has none.
    bool find_chat_id(const Json& parsed, const Json& payload) {
        chat_id = common::first_filled(payload, {"chat_id", "chatId"});
        if (common::is_blank(chat_id)) {
            chat_id = common::field(parsed, "chat_id");
        }
        if (common::is_blank(chat_id)) {
            // A blank id, such as empty text, is turned into null so that the failure event shows
            // one form for a missing id.
            chat_id = nullptr;
            common::service_logger()->info("[RUNNER] {} BOT_START_FAILED branch: missing_chat_id cmd_id={}",
                                           RUNNER_V, command_id);
            return false;
        }
        chat_text = common::text_str(chat_id);
        return true;
    }

    std::optional<CommandOutcome> load_config() {
        auto log = common::service_logger();
        log->info("[RUNNER] {} About to load chat from Supabase cmd_id={} chat_id={}", RUNNER_V, command_id,
                  chat_text);
        const JsonOrError loaded = engine._load_chat_from_supabase(chat_text);
        if (!loaded.value) {
            const std::string error = loaded.error.value_or("chat_not_found");
            log->info("[RUNNER] {} BOT_START_FAILED branch: load_error cmd_id={} chat_id={} error={}",
                      RUNNER_V, command_id, chat_text, error);
            const LoadFailure f = classify_load_error(error);
            std::string line = "[RUNNER] BOT_START FAILED reason=" + f.reason + " cmd_id=" + command_id +
                               " chat_id=" + chat_text;
            if (f.status_code) {
                line += " status_code=" + std::to_string(*f.status_code);
            }
            if (f.response_text) {
                line += " response_body=" + common::utf8_prefix(*f.response_text, RESPONSE_BODY_LOGGED);
            }
            log->error(line);
            return failed(f.reason, f.details,
                          "[RUNNER] BOT_START_FAILED event written cmd_id=" + command_id);
        }
        raw = pick_raw_config(*loaded.value, chat_text);
        if (raw.is_object() && !raw.contains("time_frame") && raw.contains("timeframe")) {
            raw["time_frame"] = raw["timeframe"];
            log->debug("[RUNNER] Normalized timeframe -> time_frame for chat_id={}", chat_text);
        }
        return std::nullopt;
    }

    std::optional<CommandOutcome> validate() {
        const auto validation = BotEngine::_validate_config_state(raw);
        if (validation.valid) {
            return std::nullopt;
        }
        const Json missing = text_array(validation.missing);
        const Json keys = text_array(validation.available_keys);
        common::service_logger()->info(
            "[RUNNER] {} BOT_START_FAILED branch: config_incomplete cmd_id={} chat_id={} missing={}",
            RUNNER_V, command_id, chat_text, common::text_repr(missing));
        common::service_logger()->warn(
            "[RUNNER] BOT_START config_incomplete: missing={} available_keys={} cmd_id={} chat_id={}",
            common::text_repr(missing), common::text_repr(keys), command_id, chat_text);
        Json details = Json::object();
        details["missing"] = missing;
        details["available_keys"] = keys;
        if (!validation.field_details.empty()) {
            details["field_details"] = validation.field_details;
        }
        return failed("config_incomplete", details,
                      "[RUNNER] BOT_START FAILED reason=config_incomplete missing=" +
                          common::text_repr(missing) + " cmd_id=" + command_id + " chat_id=" + chat_text);
    }

    // Values that pass validation yet could never trade: refused now, each field named, instead
    // of failing at every signal or trading without a stop.
    std::optional<CommandOutcome> check_usable() const {
        const Json field_details =
            BotEngine::strategy_config_refusals(effective, engine._ctx.coerce_leverage_int);
        if (field_details.empty()) {
            return std::nullopt;
        }
        const Json invalid = text_keys(field_details);
        common::service_logger()->info(
            "[RUNNER] {} BOT_START_FAILED branch: config_invalid cmd_id={} chat_id={} invalid={}", RUNNER_V,
            command_id, chat_text, common::text_repr(invalid));
        common::service_logger()->warn("[RUNNER] BOT_START config_invalid: {} cmd_id={} chat_id={}",
                                       common::text_str(field_details), command_id, chat_text);
        return failed("config_invalid", Json{{"invalid", invalid}, {"field_details", field_details}},
                      "[RUNNER] BOT_START FAILED reason=config_invalid invalid=" +
                          common::text_repr(invalid) + " cmd_id=" + command_id + " chat_id=" + chat_text);
    }

    // Does the same as failed() with its own log lines: a warning before the write, then one line
    // for the result. The outcome is successful either way, so the cause reaches the event if it
    // can be written and the log in every case.
    CommandOutcome keys_missing() const {
        common::service_logger()->warn(
            "[RUNNER] BOT_START_FAILED: BYBIT keys mancanti (exchange non collegato) cmd_id={} chat_id={}",
            command_id, chat_text);
        if (write_failure(
                "bybit_not_configured",
                Json{{"message",
                      "Aggiungi BYBIT_API_KEY e BYBIT_API_SECRET in %APPDATA%\\ZervaRunner\\.env"}})) {
            common::service_logger()->info(
                "[RUNNER] BOT_START_FAILED event written (bybit_not_configured): cmd_id={}", command_id);
        } else {
            common::service_logger()->error("[RUNNER] FAILED to write BOT_START_FAILED for command_id={}",
                                            command_id);
        }
        return CommandOutcome::success();
    }

    // The bot runs from here on, whether or not BOT_STARTED can be written.
    CommandOutcome apply() {
        auto log = common::service_logger();
        auto chosen = [&](const char* key) {
            const Json& value = common::field(effective, key);
            return common::is_blank(value) ? common::field(raw, key) : value;
        };
        const Json symbol = chosen("symbol");
        const Json time_frame = chosen("time_frame");
        const Json strategy_id = chosen("strategy_id");
        const Json operating_mode = chosen("operating_mode");
        const Json display = strategy_display(strategy_id, operating_mode, effective, raw);

        BotState& bot = engine._bot;
        bot.running = true;
        bot.symbol = symbol;
        bot.timeframe = time_frame;
        bot.strategy = display;
        bot.config = effective;
        log->info(
            "[RUNNER][CONFIG_FINAL] symbol={} timeframe={} market_type={} leverage={} risk_pct={} sl={} "
            "tp={} "
            "strategy_id={} operating_mode={} ema_period={} rsi_period={} atr_period={} atr_min_threshold={} "
            "rsi_buy={} rsi_sell={} source={}",
            common::text_str(symbol), common::text_str(time_frame),
            common::text_str(effective["market_type"]), common::text_str(effective["leverage"]),
            common::text_str(effective["risk_pct"]), common::text_str(effective["sl"]),
            common::text_str(effective["tp"]), common::text_str(strategy_id),
            common::text_str(operating_mode), common::text_str(effective["ema_period"]),
            common::text_str(effective["rsi_period"]), common::text_str(effective["atr_period"]),
            common::text_str(effective["atr_min_threshold"]), common::text_str(effective["rsi_buy"]),
            common::text_str(effective["rsi_sell"]), common::text_str(effective["_source"]));
        // The jobs run at the next pass and the first tick evaluates whatever candle is newest.
        reset_bot_timers(bot);

        Json started = Json::object();
        started["chat_id"] = chat_id;
        started["symbol"] = symbol;
        started["time_frame"] = time_frame;
        started["strategy"] = display;
        if (!common::is_filled(engine._ctx.write_event("BOT_STARTED", command_id, started))) {
            log->error("[RUNNER] FAILED to write BOT_STARTED event for command_id={}", command_id);
            return CommandOutcome::failure("Failed to write BOT_STARTED event");
        }
        log->info("[RUNNER] BOT_START OK cmd_id={} chat_id={} symbol={} time_frame={} strategy={}",
                  command_id, chat_text, common::text_str(symbol), common::text_str(time_frame),
                  common::text_str(common::field(raw, "strategy")));
        log->info("[CMD_START] bot started");
        return CommandOutcome::success();
    }

    bool write_failure(const std::string& reason, const Json& details) const {
        Json payload = Json::object();
        payload["reason"] = reason;
        payload["details"] = details;
        payload["chat_id"] = chat_id;
        payload["cmd_id"] = command_id;
        return common::is_filled(engine._ctx.write_event("BOT_START_FAILED", command_id, payload));
    }

    // Writes BOT_START_FAILED; `written` is the success line. The outcome stays successful.
    CommandOutcome failed(const std::string& reason, const Json& details, const std::string& written) const {
        // An event that could not be written is only logged. As the outcome stays successful, the
        // log is then the one place that holds the cause.
        if (write_failure(reason, details)) {
            common::service_logger()->info(written);
        } else {
            common::service_logger()->error(
                "[RUNNER] FAILED to write BOT_START_FAILED event for command_id={}", command_id);
        }
        return CommandOutcome::success();
    }
};

CommandOutcome BotEngine::_bot_stop(const std::string& command_id) {
    BotState& bot = _bot;
    bot.running = false;
    bot.symbol = nullptr;
    bot.timeframe = nullptr;
    bot.strategy = nullptr;
    bot.config.reset();
    reset_bot_timers(bot);
    const Json event_id = _ctx.write_event("BOT_STOPPED", command_id, Json{{"bot_running", false}});
    if (!common::is_filled(event_id)) {
        common::service_logger()->error("[RUNNER] FAILED to write BOT_STOPPED event for command_id={}",
                                        command_id);
        return CommandOutcome::failure("Failed to write BOT_STOPPED event");
    }
    common::service_logger()->info("[RUNNER] BOT_STOPPED event written: event_id={}",
                                   common::text_str(event_id));
    return CommandOutcome::success();
}

CommandOutcome BotEngine::_bot_status(const std::string& command_id) {
    const bool running = _bot.running;
    const Json event_id = _ctx.write_event("BOT_STATUS", command_id, Json{{"bot_running", running}});
    if (!common::is_filled(event_id)) {
        common::service_logger()->error("[RUNNER] FAILED to write BOT_STATUS event for command_id={}",
                                        command_id);
        return CommandOutcome::failure("Failed to write BOT_STATUS event");
    }
    common::service_logger()->info("[RUNNER] BOT_STATUS event written: event_id={} bot_running={}",
                                   common::text_str(event_id), common::text_bool(running));
    return CommandOutcome::success();
}

CommandOutcome BotEngine::process_bot_command(const std::string& command_id, const Json& parsed,
                                              const Json& payload) {
    const std::string action = common::to_upper(common::text_of(common::field(parsed, "action")));
    common::service_logger()->info("[RUNNER] Processing {}: cmd_id={}", action, command_id);
    if (action == "BOT_START") {
        return BotStart{*this, command_id, nullptr, "", nullptr, nullptr}.run(parsed, payload);
    }
    if (action == "BOT_STOP") {
        return _bot_stop(command_id);
    }
    if (action == "BOT_STATUS") {
        return _bot_status(command_id);
    }
    const std::string error = "Action bot sconosciuta: " + action;
    common::service_logger()->error("[RUNNER] {} command_id={}", error, command_id);
    return CommandOutcome::failure(error);
}

}  // namespace zerva::runner
