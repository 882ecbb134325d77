// The bot's configuration: the chat row in the data store, its validation and the effective
// StrategyConfig the bot's jobs read.

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/backend/data_store.h"
#include "runner/bot/bot_engine.h"
#include "runner/bot/bot_values.h"

namespace zerva::runner {

namespace {

// Caps the response body inside error texts, and so also the response_text that BOT_START_FAILED
// derives from them. The log lines below spell out "first 500 chars" and have to follow a change
// here.
constexpr std::size_t RESPONSE_TEXT_CHARS = 500;
// Caps the row keys listed when no configuration is found, so a wide row does not flood the log.
constexpr std::size_t ROW_KEYS_SHOWN = 20;
// The order is the priority: the first key with a usable block wins. The error line in
// choose_config_block names the same three keys as fixed text and must be kept in step.
constexpr const char* CONFIG_KEYS[] = {"config_state", "config", "bot_config"};
// Required for both strategy models, and reported as missing in this order. leverage is passed on
// to the StrategyConfig but not required.
constexpr const char* BASE_FIELDS[] = {"symbol", "time_frame", "market_type", "risk_pct", "sl", "tp"};

Json text_list(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& n : names) {
        out.push_back(n);
    }
    return out;
}

// A value that is not an object has no keys and gives an empty list instead of an error.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            out.push_back(it.key());
        }
    }
    return out;
}

// A positive period read by the integer reading rule; anything else is absent.
Json period_of(const Json& params, const char* key) {
    const Json& raw = common::field(params, key);
    if (raw.is_null()) {
        return nullptr;
    }
    // 14 stays 14, while 0, -5 and an unreadable value all become null, which the new model takes
    // as "indicator not in use".
    const auto value = common::read_integer(raw);
    return value && *value > 0 ? Json(*value) : Json();
}

// A non-negative integer by the integer reading rule; the default when absent or unreadable.
long long safe_int(const Json& value, long long default_value) {
    if (value.is_null()) {
        return default_value;
    }
    // Unreadable and negative values are treated differently: with a default of 14, an unreadable
    // value gives 14 but -3 gives 0. Callers that take 0 as "off" rely on this.
    const auto read = common::read_integer(value);
    if (!read) {
        return default_value;
    }
    return *read < 0 ? 0 : *read;
}

// Trimmed text of the id as the strategy table compares it ("1", " 1 " and 1 all give "1").
std::string strategy_id_text(const Json& id) {
    return common::trim(common::text_of(id));
}

}  // namespace

namespace bot {

// Only null and text made of whitespace count as blank. The number 0, false and empty lists or
// objects are filled, so a risk_pct of 0 passes the base field check.
bool is_blank(const Json& value) {
    return value.is_null() ||
           (value.is_string() && common::trim(value.get_ref<const std::string&>()).empty());
}

// Values that are not text give an empty string; a number is not converted.
std::string upper_text(const Json& value) {
    return value.is_string() ? common::to_upper(common::trim(value.get_ref<const std::string&>()))
                             : std::string();
}

// A JSON object, or a non-blank text that parses into one; null otherwise.
Json object_block(const Json& value, bool require_non_empty) {
    Json block;
    if (value.is_object()) {
        block = value;
    } else if (value.is_string() && !is_blank(value)) {
        try {
            block = common::parse_json(value.get_ref<const std::string&>());
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    if (!block.is_object() || (require_non_empty && block.empty())) {
        return nullptr;
    }
    return block;
}

}  // namespace bot

long long BotEngine::_safe_int(const Json& value, long long default_value) {
    return safe_int(value, default_value);
}

BotEngine::ConfigValidation BotEngine::_validate_config_state(const Json& config) {
    auto log = common::service_logger();
    ConfigValidation v;
    if (!config.is_object()) {
        v.missing.assign(std::begin(BASE_FIELDS), std::end(BASE_FIELDS));
        return v;
    }
    v.available_keys = keys_of(config);
    for (const char* key : BASE_FIELDS) {
        if (bot::is_blank(common::field(config, key))) {
            v.missing.emplace_back(key);
        }
    }

    const bool has_new = !common::is_blank(common::field(config, "strategy_id")) &&
                         !common::is_blank(common::field(config, "operating_mode")) &&
                         config.contains("strategy_params");
    bool has_old = false;
    const Json& legacy = common::field(config, "strategy");
    if (legacy.is_array()) {
        has_old = !legacy.empty();
        if (!has_old) {
            v.field_details["strategy"] = "strategy empty";
            log->warn("[RUNNER] Strategy validation failed: strategy empty (legacy strategy list)");
        }
    } else if (legacy.is_string()) {
        has_old = !bot::is_blank(legacy);
    } else if (!legacy.is_null()) {
        const std::string detail = std::string("strategy has unsupported type ") + legacy.type_name();
        v.field_details["strategy"] = detail;
        log->warn("[RUNNER] Strategy validation failed: {}", detail);
    }

    if (!has_new && !has_old) {
        std::vector<std::string> present;
        for (const char* key : {"strategy", "strategy_id", "operating_mode", "strategy_params"}) {
            if (config.contains(key)) {
                present.emplace_back(key);
            }
        }
        v.missing.emplace_back("strategy_block");
        v.field_details["strategy_block"] = Json{{"reason", "missing_strategy"},
                                                 {"details", Json{{"has_new_strategy", has_new},
                                                                  {"has_old_strategy", has_old},
                                                                  {"present_keys", text_list(present)}}}};
        log->warn(
            "[RUNNER] Strategy validation failed: missing strategy configuration (new_format={}, "
            "old_format={}, keys_present={})",
            common::text_bool(has_new), common::text_bool(has_old), common::text_repr(text_list(present)));
    }
    v.valid = v.missing.empty();
    return v;
}

namespace {

// The indicator settings a StrategyConfig carries, before they are written into it.
struct StrategyIndicators {
    // A null period means the indicator is not used or has no usable period. The 30 and 70 below
    // hold unless strategy_params gives readable thresholds; the legacy model does not read
    // thresholds and keeps them.
    Json ema = nullptr;
    Json rsi = nullptr;
    Json atr = nullptr;
    Json rsi_buy = 30;
    Json rsi_sell = 70;
    Json atr_min = nullptr;
};

// The new model: the strategy id picks which periods of strategy_params count.
StrategyIndicators indicators_of_strategy_params(const Json& config, const Json& params) {
    StrategyIndicators ind;
    // at() throws on an absent key, so the caller must have checked strategy_id first, as
    // _extract_effective_strategy_config does through new_model.
    const std::string id = strategy_id_text(config.at("strategy_id"));
    ind.rsi = period_of(params, "rsi_period");
    // The id filters the periods: "1" keeps RSI only, "2" keeps RSI and EMA, and other ids add ATR
    // with its threshold. With id "2", an ema_period of 20 and an atr_period of 14, the result has
    // ema 20 and a null atr, even though atr_period was given.
    if (id != "1") {
        ind.ema = period_of(params, "ema_period");
    }
    if (id != "1" && id != "2") {
        ind.atr = period_of(params, "atr_period");
        if (const auto threshold = common::read_number(common::field(params, "atr_min_threshold"))) {
            ind.atr_min = *threshold;
        }
    }
    // Unlike the periods, the thresholds have no range check: a readable 0 or negative value
    // replaces the default, and only an unreadable one leaves 30 or 70.
    if (const auto buy = common::read_integer(common::field(params, "rsi_buy"))) {
        ind.rsi_buy = *buy;
    }
    if (const auto sell = common::read_integer(common::field(params, "rsi_sell"))) {
        ind.rsi_sell = *sell;
    }
    return ind;
}

// The legacy model: indicators named in the strategy list or text, periods at the top level.
// The has_* flags follow the names, also when a period came out absent.
StrategyIndicators indicators_of_legacy_names(const Json& config, Json& out) {
    // List entries become one name each, while a text stays a single name and is not split.
    // "rsi+ema" is kept as "RSI+EMA", and the substring search below still finds both.
    std::vector<std::string> names;
    const Json& legacy = common::field(config, "strategy");
    if (legacy.is_array()) {
        for (const auto& name : legacy) {
            names.push_back(common::to_upper(common::text_of(name)));
        }
    } else if (legacy.is_string() && !bot::is_blank(legacy)) {
        names.push_back(bot::upper_text(legacy));
    }
    // Matches a part of a name, so "EMA_CROSS" switches EMA on. The names are already in upper
    // case, so the part must be as well.
    auto named = [&names](const char* part) {
        return std::any_of(names.begin(), names.end(),
                           [part](const std::string& n) { return n.find(part) != std::string::npos; });
    };
    // An absent period takes the default, but an explicit 0 or a negative one, which safe_int
    // raises to 0, switches the period off as null. A missing rsi_period thus gives 14 and an
    // rsi_period of 0 gives null.
    auto legacy_period = [&config](const char* key, long long default_value) {
        const long long p = safe_int(common::field(config, key), default_value);
        return p == 0 ? Json() : Json(p);
    };
    StrategyIndicators ind;
    if (named("RSI")) {
        ind.rsi = legacy_period("rsi_period", 14);
    }
    if (named("ATR")) {
        ind.atr = legacy_period("atr_period", 14);
    }
    if (named("EMA")) {
        ind.ema = legacy_period("ema_period", 10);
    }
    // With EMA named and ema_period 0, has_ema is true beside a null ema_period, so readers of the
    // legacy model must check the period as well as the flag.
    out["has_ema"] = named("EMA");
    out["has_rsi"] = named("RSI");
    out["has_atr"] = named("ATR");
    return ind;
}

// The configuration's own values the StrategyConfig passes on.
void copy_base_settings(const Json& config, Json& out) {
    out["symbol"] = common::field(config, "symbol");
    const Json& time_frame = common::field(config, "time_frame");
    // Accepts the second spelling for callers that pass a configuration without the copy
    // load_config makes.
    out["time_frame"] = common::is_blank(time_frame) ? common::field(config, "timeframe") : time_frame;
    for (const char* key :
         {"market_type", "leverage", "risk_pct", "sl", "tp", "strategy_id", "operating_mode"}) {
        out[key] = common::field(config, key);
    }
    const Json& params = common::field(config, "strategy_params");
    // Readers get an object in every case; a null or otherwise unusable strategy_params becomes
    // {}.
    out["strategy_params"] = params.is_object() ? params : Json::object();
    out["strategy"] = common::field(config, "strategy");
}

// Fixed key order for every model.
Json in_strategy_key_order(const Json& out) {
    // This list also decides what survives: each key in it is present in the result, null when
    // unset, and a key written to out but not listed here is dropped. A new setting must be added
    // here, and the logging in apply() relies on these keys being present.
    Json ordered = Json::object();
    for (const char* key :
         {"symbol",     "time_frame",        "market_type",    "leverage",        "risk_pct", "sl",
          "tp",         "strategy_id",       "operating_mode", "strategy_params", "strategy", "ema_period",
          "rsi_period", "atr_period",        "rsi_buy",        "rsi_sell",        "has_ema",  "has_rsi",
          "has_atr",    "atr_min_threshold", "_source"}) {
        ordered[key] = out.contains(key) ? out.at(key) : Json();
    }
    return ordered;
}

}  // namespace

Json BotEngine::extract_effective_strategy_config(const Json& config) {
    if (!config.is_object() || config.empty()) {
        return Json::object();
    }
    Json out = Json::object();
    copy_base_settings(config, out);
    const bool new_model =
        !common::is_blank(common::field(config, "strategy_id")) && config.contains("strategy_params");
    const StrategyIndicators ind =
        new_model ? indicators_of_strategy_params(config, common::field(config, "strategy_params"))
                  : indicators_of_legacy_names(config, out);
    out["ema_period"] = ind.ema;
    out["rsi_period"] = ind.rsi;
    out["atr_period"] = ind.atr;
    out["rsi_buy"] = ind.rsi_buy;
    out["rsi_sell"] = ind.rsi_sell;
    if (new_model) {
        out["has_ema"] = !ind.ema.is_null();
        out["has_rsi"] = !ind.rsi.is_null();
        out["has_atr"] = !ind.atr.is_null();
    }
    out["atr_min_threshold"] = ind.atr_min;
    out["_source"] = new_model ? "new_config_model" : "legacy";
    return in_strategy_key_order(out);
}

std::optional<std::string> BotEngine::_get_runner_user_id() {
    {
        std::lock_guard lock(_user_id_mutex);
        if (_runner_user_id) {
            return _runner_user_id;
        }
    }
    const auto token = _ctx.runner_token();
    const auto client = _ctx.current_client();
    if (!token || !client) {
        return std::nullopt;
    }
    try {
        const SupabaseResult result = client->table("runner_tokens")
                                          .select("user_id")
                                          .eq("token", *token)
                                          .eq("is_active", true)
                                          .limit(1)
                                          .execute();
        if (result.data.is_array() && !result.data.empty()) {
            const Json& user = common::field(result.data.front(), "user_id");
            if (!common::is_blank(user)) {
                const std::string user_id = common::text_of(user);
                {
                    std::lock_guard lock(_user_id_mutex);
                    _runner_user_id = user_id;
                }
                common::service_logger()->debug("[RUNNER] Cached user_id={} from runner_token", user_id);
                return user_id;
            }
        }
    } catch (const std::exception& e) {
        common::service_logger()->warn("[RUNNER] Failed to get user_id from runner_token: {}", e.what());
    }
    return std::nullopt;
}

namespace {

// Not derived from std::exception, so it needs its own catch in _load_chat_from_supabase; the
// general handler would not take it.
struct ChatQueryError {
    std::string text;
};

// The chats row of the id (and owner, when given); absent when none. An HTTP failure status is
// raised as ChatQueryError with the error line already logged.
std::optional<Json> query_chat(SimpleSupabaseClient& client, const std::string& chat_id,
                               const std::optional<std::string>& user_id, const char* suffix) {
    // The optional owner filter below discards the return value of eq, so it relies on eq changing
    // this builder in place.
    auto query = client.table("chats").select("*").eq("id", chat_id);
    if (user_id) {
        query.eq("user_id", *user_id);
    }
    const SupabaseResult result = query.limit(1).execute();
    // When a status is reported, only 200 passes; other success codes count as errors too. A
    // result without a status goes on to the row check.
    if (result._status_code && *result._status_code != 200) {
        const std::string body = common::utf8_prefix(result._response_text, RESPONSE_TEXT_CHARS);
        // classify_load_error searches this text for "status=" and "response=", so the wording is
        // a format shared with BOT_START and not just a message.
        const std::string error =
            "Supabase HTTP error: status=" + std::to_string(*result._status_code) + " response=" + body;
        common::service_logger()->error("[RUNNER] {} chat_id={}{}", error, chat_id, suffix);
        common::service_logger()->error("[RUNNER] Response body (first 500 chars): {}", body);
        throw ChatQueryError{error};
    }
    if (result.data.is_array() && !result.data.empty() && result.data.front().is_object()) {
        return result.data.front();
    }
    return std::nullopt;
}

// The first of the config keys holding a non-empty object (or its JSON text), with that key;
// a null key (the missing fields logged) when none does.
std::pair<const char*, Json> choose_config_block(const Json& row, const std::string& chat_id) {
    // A key whose value is null, malformed or empty does not end the search. With config_state
    // "{}" and a filled object under config, the block comes from config.
    for (const char* key : CONFIG_KEYS) {
        const Json& value = common::field(row, key);
        if (value.is_null()) {
            continue;
        }
        Json block = bot::object_block(value, true);
        if (!block.is_null()) {
            return {key, std::move(block)};
        }
    }
    std::vector<std::string> config_keys;
    std::vector<std::string> first_keys;
    for (const auto& key : keys_of(row)) {
        // rfind with position 0 is a prefix test, so similarly named keys show up in the log and
        // point to a misnamed column.
        if (key.rfind("config", 0) == 0) {
            config_keys.push_back(key);
        }
        if (first_keys.size() < ROW_KEYS_SHOWN) {
            first_keys.push_back(key);
        }
    }
    common::service_logger()->error(
        "[RUNNER] missing_config_fields chat_id={} - checked keys: config_state, config, bot_config - config "
        "fields in row: {} - row keys: {}",
        chat_id, common::text_repr(text_list(config_keys)), common::text_repr(text_list(first_keys)));
    // The null pointer is the signal for "none"; the caller must test it before making a
    // std::string from the key.
    return {nullptr, Json()};
}

// The start of the store's error body: the error's text is "Supabase HTTP {status}: {body}".
std::string store_error_body(const SupabaseError& e) {
    // Cuts after the first ": " only, so later colons stay in the body: "Supabase HTTP 503: error:
    // down" gives "error: down". A text without that separator is kept whole.
    std::string body = e.what();
    if (const auto at = body.find(": "); at != std::string::npos) {
        body = body.substr(at + 2);
    }
    return common::utf8_prefix(body, RESPONSE_TEXT_CHARS);
}

// Builds the same form as query_chat does, so a thrown store error and a returned error status are
// classified alike.
std::string chat_store_error_text(const SupabaseError& e) {
    return "Supabase HTTP error: status=" + std::to_string(e.status()) + " response=" + store_error_body(e);
}

}  // namespace

JsonOrError BotEngine::_load_chat_from_supabase(const std::string& chat_id) {
    auto log = common::service_logger();
    const auto client = _ctx.current_client();
    if (!client) {
        return JsonOrError::failure("Supabase client non disponibile");
    }
    try {
        const auto user_id = _get_runner_user_id();
        if (user_id) {
            log->debug("[RUNNER] Loading chat with user_id filter: chat_id={} user_id={}", chat_id, *user_id);
        }
        std::optional<Json> row = query_chat(*client, chat_id, user_id, "");
        if (!row && user_id) {
            // Diagnosis only: a chat of another owner stays not found.
            if (const auto other = query_chat(*client, chat_id, std::nullopt, " (fallback id-only)")) {
                log->warn(
                    "[RUNNER] chat found only without user_id filter (BOT_START diagnostic): chat_id={} "
                    "chat.user_id={} runner_token.user_id={}",
                    chat_id, common::text_of(common::field(*other, "user_id")), *user_id);
            }
        }
        if (!row) {
            log->error("[RUNNER] chat_not_found chat_id={} - query returned 0 rows", chat_id);
            return JsonOrError::failure("chat_not_found");
        }

        const auto [chosen, block] = choose_config_block(*row, chat_id);
        if (chosen == nullptr) {
            return JsonOrError::failure("chat_config_missing");
        }
        (*row)["config_state"] = block;
        if (std::string(chosen) != "config_state") {
            log->debug("[RUNNER] Extracted config from key '{}' instead of 'config_state' for chat_id={}",
                       chosen, chat_id);
        }
        return JsonOrError::of(std::move(*row));
    } catch (const ChatQueryError& e) {
        return JsonOrError::failure(e.text);
    } catch (const SupabaseError& e) {
        const std::string error = chat_store_error_text(e);
        log->error("[RUNNER] {} chat_id={}", error, chat_id);
        log->error("[RUNNER] Response body (first 500 chars): {}", store_error_body(e));
        return JsonOrError::failure(error);
    } catch (const std::exception& e) {
        const std::string error = std::string("Errore caricamento chat da Supabase: ") + e.what();
        common::log_exception(log, fmt::format("[RUNNER] {} chat_id={}", error, chat_id));
        return JsonOrError::failure(error);
    }
}

namespace {

constexpr std::size_t VALUE_SHOWN_MAX = 60;

// A configured value as a refusal quotes it: its quoted form, cut when long (it comes from the
// data store and reaches the log and the event).
std::string shown(const Json& value) {
    const std::string text = common::text_repr(value);
    return text.size() <= VALUE_SHOWN_MAX ? text : common::utf8_prefix(text, VALUE_SHOWN_MAX) + "...";
}

// The risk share as the sizing reads it: a number, or text that parses as one.
std::optional<std::string> risk_refusal(const Json& risk) {
    const auto value = common::read_number(risk);
    if (!value) {
        return "risk_pct is not a number: " + shown(risk);
    }
    if (!(*value > 0.0)) {
        return "risk_pct must be above 0: " + shown(risk);
    }
    return std::nullopt;
}

// Leverage must read by the sizing's whole-number rule and by the leverage step's rule.
std::optional<std::string> leverage_refusal(const Json& leverage, bool step_reads) {
    if (leverage.is_null()) {
        return std::nullopt;
    }
    if (!common::read_integer(leverage) || !step_reads) {
        return "leverage is not a whole number: " + shown(leverage);
    }
    return std::nullopt;
}

// A percentage of 100 or more puts the level of one side at or below 0: a LONG's stop-loss
// (any market), a SHORT's take-profit (linear, where a SELL opens a short; a level of 0 also
// keeps the stop-loss from being set).
std::optional<std::string> level_refusal(const Json& effective, const std::optional<double>& pct,
                                         const char* key, const char* what) {
    if (!pct || *pct < 100.0) {
        return std::nullopt;
    }
    return std::string(key) + " " + shown(common::field(effective, key)) + " reads as " +
           common::text_float(*pct) + " %, which puts " + what + " at or below 0";
}

std::optional<std::string> time_frame_refusal(const Json& time_frame) {
    if (exchange::kline_interval_code(common::text_of(time_frame))) {
        return std::nullopt;
    }
    return "time_frame " + shown(time_frame) + " is not a candle interval of the exchange";
}

// An indicator needs its period + 1 closed candles (the tick's own minimum).
std::optional<std::string> period_refusal(const Json& effective, const char* flag, const char* key) {
    const auto period = common::read_integer(common::field(effective, key));
    if (bot::is_blank(common::field(effective, flag)) || !period ||
        *period + 1 <= bot::CLOSED_CANDLES_PER_TICK) {
        return std::nullopt;
    }
    return std::string(key) + " " + std::to_string(*period) + " needs " + std::to_string(*period + 1) +
           " closed candles; a tick has " + std::to_string(bot::CLOSED_CANDLES_PER_TICK);
}

}  // namespace

Json BotEngine::strategy_config_refusals(const Json& effective, const LeverageReading& leverage_reads) {
    Json out = Json::object();
    const auto add = [&out](const char* key, const std::optional<std::string>& why) {
        if (why) {
            out[key] = *why;
        }
    };
    const bool spot =
        exchange::market_of(std::string_view(common::text_of(common::field(effective, "market_type")))) ==
        Market::spot;
    add("time_frame", time_frame_refusal(common::field(effective, "time_frame")));
    add("risk_pct", risk_refusal(common::field(effective, "risk_pct")));
    const Json& leverage = common::field(effective, "leverage");
    add("leverage", leverage_refusal(leverage, leverage_reads(leverage).has_value()));
    add("sl",
        level_refusal(effective, _resolve_pct_alias(effective, {"sl"}).pct, "sl", "a LONG's stop-loss"));
    if (!spot) {
        add("tp", level_refusal(effective, _resolve_pct_alias(effective, {"tp"}).pct, "tp",
                                "a SHORT's take-profit"));
    }
    add("ema_period", period_refusal(effective, "has_ema", "ema_period"));
    add("rsi_period", period_refusal(effective, "has_rsi", "rsi_period"));
    add("atr_period", period_refusal(effective, "has_atr", "atr_period"));
    return out;
}

}  // namespace zerva::runner
