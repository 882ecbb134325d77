// Exchange-side stop-loss / take-profit after an entry, and the audit of what the exchange holds.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <tuple>
#include <vector>

#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/runner_service.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace {

constexpr double STOP_RETRY_PAUSE_SEC = 0.45;
constexpr double POSITION_REREAD_PAUSE_SEC = 0.35;

Json optional_number(const std::optional<double>& v) {
    return v ? Json(*v) : Json();
}

}  // namespace

namespace {

// The exchange's answer when the levels asked for are already the position's: they are in place.
constexpr long long BYBIT_RET_TPSL_NOT_MODIFIED = 34040;

std::string level_text(const std::optional<double>& v) {
    return v ? common::text_float(*v) : common::text_none();
}

// Decimals of a price step (0.1 -> 1, 0.0005 -> 4), so a rounded level carries no binary noise.
int step_decimals(double tick) {
    for (int d = 0; d < 12; ++d) {
        const double scaled = tick * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) {
            return d;
        }
    }
    return 12;
}

double on_step(double value, double tick) {
    const double snapped = std::round(value / tick) * tick;
    return common::parse_double(common::text_fixed(snapped, step_decimals(tick))).value_or(snapped);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += (out.empty() ? "" : "; ") + p;
    }
    return out;
}

}  // namespace

void RunnerService::_fit_stop_levels(const std::string& symbol, const std::string& market,
                                     const std::string& side, std::optional<double> entry_price,
                                     std::optional<double>& sl, std::optional<double>& tp,
                                     std::vector<std::string>& refused) {
    auto log = common::service_logger();
    std::optional<double> tick;
    try {
        tick = _exchange.price_tick_size(symbol, market);
    } catch (const std::exception& e) {
        log->warn("[SET_TPSL] tick size read failed symbol={} err={} (levels sent as computed)", symbol,
                  e.what());
    }
    if (tick) {
        const auto before_sl = sl;
        const auto before_tp = tp;
        sl = sl ? std::optional<double>(on_step(*sl, *tick)) : std::nullopt;
        tp = tp ? std::optional<double>(on_step(*tp, *tick)) : std::nullopt;
        if (sl != before_sl || tp != before_tp) {
            log->info("[SET_TPSL] levels rounded to tick={} symbol={} sl={} tp={}", common::text_float(*tick),
                      symbol, level_text(sl), level_text(tp));
        }
    }
    const std::string s = common::to_upper(common::trim(side));
    if (!entry_price || !(*entry_price > 0.0) || (s != "LONG" && s != "SHORT")) {
        return;
    }
    // A long's take-profit above the entry and its stop-loss below it; a short's the other way.
    auto check = [&](std::optional<double>& level, const char* name, bool above) {
        if (!level || (above ? *level > *entry_price : *level < *entry_price)) {
            return;
        }
        const std::string reason = fmt::format("{} {} at or across the entry {} for a {} (tick {})", name,
                                               common::text_float(*level), common::text_float(*entry_price),
                                               s, tick ? common::text_float(*tick) : common::text_none());
        log->error("[SET_TPSL] FAILED symbol={} reason=level_at_or_across_entry {}", symbol, reason);
        refused.push_back(reason);
        level.reset();
    };
    check(tp, "take_profit", s == "LONG");
    check(sl, "stop_loss", s == "SHORT");
}

RunnerService::StopsOutcome RunnerService::_bybit_set_tpsl_after_entry(
    const std::string& symbol, const Json& stop_loss, const Json& take_profit, const Json& command,
    const std::string& side, std::optional<double> entry_price) {
    auto log = common::service_logger();
    if (!_bybit_bridge_available()) {
        log->error("[SET_TPSL] FAILED symbol={} reason=bybit_bridge non disponibile", symbol);
        return {false, std::string("bybit_bridge non disponibile"), std::nullopt, std::nullopt};
    }
    if (!_entry_applies_bybit_perp_leverage(command)) {
        log->info("[SET_TPSL] skipped symbol={} reason=non-futures market_type", symbol);
        return {std::nullopt, std::string("non-futures market_type"), std::nullopt, std::nullopt};
    }
    if (_exchange.DEMO_MODE()) {
        log->info("[SET_TPSL] skipped symbol={} reason=demo_mode", symbol);
        return {std::nullopt, std::string("demo_mode"), std::nullopt, std::nullopt};
    }
    // Each level on its own: one that cannot be used is refused and the other one still set.
    std::vector<std::string> refused;
    std::optional<double> sl = trade::read_number(stop_loss);
    std::optional<double> tp = trade::read_number(take_profit);
    if ((!stop_loss.is_null() && !sl) || (!take_profit.is_null() && !tp)) {
        log->error("[SET_TPSL] FAILED symbol={} reason=invalid_prices sl={} tp={}", symbol,
                   common::text_repr(stop_loss), common::text_repr(take_profit));
        refused.emplace_back("invalid_prices sl=" + common::text_repr(stop_loss) +
                             " tp=" + common::text_repr(take_profit));
    }
    if ((sl && *sl <= 0.0) || (tp && *tp <= 0.0)) {
        log->error("[SET_TPSL] FAILED symbol={} reason=non_positive_prices sl={} tp={}", symbol,
                   level_text(sl), level_text(tp));
        refused.emplace_back("non_positive_prices sl=" + level_text(sl) + " tp=" + level_text(tp));
        if (sl && *sl <= 0.0) {
            sl.reset();
        }
        if (tp && *tp <= 0.0) {
            tp.reset();
        }
    }
    const std::string market = _bybit_bridge_market_type(command);
    if (sl || tp) {
        _fit_stop_levels(symbol, market, side, entry_price, sl, tp, refused);
    }
    StopsOutcome outcome{false, std::nullopt, sl, tp};
    if (!sl && !tp) {
        outcome.detail = refused.empty() ? std::string("no_levels") : joined(refused);
        return outcome;
    }
    log->info("[SET_TPSL] symbol={} sl={} tp={}", symbol, level_text(sl), level_text(tp));
    auto failure = _send_stop_levels(symbol, market, sl, tp);
    if (failure && _stop_levels_held(symbol, market, sl, tp)) {
        failure.reset();
    }
    if (failure) {
        // The position stays open without these stops: the caller reports it.
        refused.push_back(*failure);
    } else {
        outcome.confirmed = refused.empty();
    }
    if (!refused.empty()) {
        outcome.detail = joined(refused);
    }
    return outcome;
}

// A stop call whose answers were lost may still have set the levels: the position says.
bool RunnerService::_stop_levels_held(const std::string& symbol, const std::string& market,
                                      std::optional<double> sl, std::optional<double> tp) {
    std::optional<Json> position;
    try {
        position = _exchange.snapshot_open_position(symbol, market);
    } catch (const std::exception& e) {
        common::service_logger()->warn(
            "[SET_TPSL] position read after the failed stop call failed symbol={} err={}", symbol, e.what());
        return false;
    }
    if (!position) {
        return false;
    }
    const auto holds = [&](std::optional<double> wanted, const char* key) {
        if (!wanted) {
            return true;
        }
        const auto actual = trade::read_number(trade::field(*position, key));
        return actual && std::fabs(*actual - *wanted) <= 1e-9 * std::max(1.0, std::fabs(*wanted));
    };
    const bool held = holds(sl, "stop_loss_raw") && holds(tp, "take_profit_raw");
    if (held) {
        common::service_logger()->info(
            "[SET_TPSL] levels found on the position after the failed stop call symbol={} sl={} tp={}",
            symbol, level_text(sl), level_text(tp));
    }
    return held;
}

std::optional<std::string> RunnerService::_send_stop_levels(const std::string& symbol,
                                                            const std::string& market,
                                                            std::optional<double> sl,
                                                            std::optional<double> tp) {
    auto log = common::service_logger();
    constexpr int ATTEMPTS = 2;
    std::string last_failure;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            _clock->sleep(STOP_RETRY_PAUSE_SEC);
        }
        Json answer;
        try {
            answer = _exchange.set_trading_stop_prices(symbol, sl, tp, 0, market);
        } catch (const std::exception& e) {
            log->error("[SET_TPSL] FAILED symbol={} retCode=-1 retMsg={} attempt={}", symbol, e.what(),
                       attempt);
            last_failure = std::string("set_tpsl_failed retCode=-1 retMsg=") + e.what();
            continue;
        }
        const long long code = answer.is_object() ? exchange::_answer_ret_code(answer) : -1;
        const std::string msg = common::text_str(trade::field(answer, "retMsg"));
        if (code == 0 || code == BYBIT_RET_TPSL_NOT_MODIFIED) {
            // "Not modified" after an answer lost on the way back: the first attempt set them.
            log->info("[SET_TPSL] success symbol={} retCode={} retMsg={}{}", symbol, code, msg,
                      code == 0 ? "" : " (levels already in place)");
            return std::nullopt;
        }
        const std::string code_text = common::text_str(trade::field(answer, "retCode"));
        log->error("[SET_TPSL] FAILED symbol={} retCode={} retMsg={} attempt={}", symbol, code_text, msg,
                   attempt);
        last_failure = fmt::format("set_tpsl_failed retCode={} retMsg={}", code_text, msg);
    }
    return last_failure;
}

// What the post-entry audit expects the exchange to hold.
struct RunnerService::PostEntryExpected {
    std::string symbol;  // trimmed, upper case
    std::string side;    // trimmed, upper case
    double qty = 0.0;
    std::optional<long long> leverage;
    std::optional<std::string> margin;
    Json runner_tf;   // the signal engine's timeframe
    Json command_tf;  // the command's timeframe
    bool timeframe_mismatch = false;
    std::optional<double> sl;
    std::optional<double> tp;
};

void RunnerService::_log_post_entry_zerva_vs_bybit(const std::string& symbol,
                                                   const std::optional<std::string>& command_id,
                                                   const std::string& context, const std::string& side,
                                                   double qty_ordered, const Json& command,
                                                   std::optional<double> stop_loss,
                                                   std::optional<double> take_profit) {
    if (!_bybit_bridge_available()) {
        return;
    }
    const std::string market = _bybit_bridge_market_type(command);
    if (market == "spot") {
        _log_post_entry_spot_wallet(symbol, context, side, qty_ordered);
        return;
    }
    PostEntryExpected expected =
        _post_entry_expected(symbol, side, qty_ordered, command, stop_loss, take_profit);
    const auto snapshot = _snapshot_position_after_entry(symbol, market);
    if (snapshot) {
        const auto avg = trade::read_number(trade::field(*snapshot, "avg_price"));
        if (avg && *avg > 0.0) {
            std::tie(expected.sl, expected.tp) =
                _resolve_sl_tp_for_bybit_set(Json(), expected.side, expected.sl, expected.tp, avg);
        }
    }
    std::vector<std::string> mismatches;
    if (!snapshot) {
        mismatches.emplace_back("position_not_visible_after_retry (cannot read Bybit position list)");
    } else {
        mismatches = _post_entry_mismatches(expected, *snapshot);
    }
    if (expected.timeframe_mismatch) {
        mismatches.push_back("timeframe_mismatch command/policy=" + common::text_repr(expected.command_tf) +
                             " runner_signal_engine=" + common::text_repr(expected.runner_tf));
    }
    _log_post_entry_audit(expected, snapshot, mismatches, context, command_id, symbol);
}

void RunnerService::_log_post_entry_spot_wallet(const std::string& symbol, const std::string& context,
                                                const std::string& side, double qty_ordered) {
    auto log = common::service_logger();
    double wallet = 0.0;
    try {
        wallet = _exchange.get_spot_base_qty_strict(symbol);
    } catch (const std::exception& e) {
        log->warn("[SPOT MODE] post-entry wallet audit read failed symbol={} err={}", symbol, e.what());
        return;
    }
    Json record = Json::object();
    record["tag"] = "ZERVA_SPOT_WALLET_POST_ENTRY";
    record["context"] = context;
    record["symbol"] = common::to_upper(common::trim(symbol));
    record["side"] = common::to_upper(common::trim(side));
    record["qty_ordered"] = qty_ordered;
    record["wallet_base_qty"] = wallet;
    log->info("[SPOT MODE] post-entry wallet audit {}",
              record.dump(-1, ' ', false, Json::error_handler_t::replace));
}

RunnerService::PostEntryExpected RunnerService::_post_entry_expected(
    const std::string& symbol, const std::string& side, double qty, const Json& command,
    std::optional<double> stop_loss, std::optional<double> take_profit) const {
    PostEntryExpected expected;
    expected.symbol = common::to_upper(common::trim(symbol));
    expected.side = common::to_upper(common::trim(side));
    expected.qty = qty;
    if (trade::has_value(command, "leverage")) {
        expected.leverage = _coerce_leverage_int(command.at("leverage"));
    }
    const BotEntryDefaults bot = _bot_engine.entry_defaults();
    if (!expected.leverage && bot.config) {
        expected.leverage = _coerce_leverage_int(trade::field(*bot.config, "leverage"));
    }
    if (bot.config) {
        const Json& config = *bot.config;
        expected.margin = trade::margin_mode_of(trade::is_blank_value(trade::field(config, "margin_mode"))
                                                    ? trade::field(config, "margin")
                                                    : trade::field(config, "margin_mode"));
    }
    expected.runner_tf = bot.timeframe;
    expected.command_tf = trade::field(command, "timeframe");
    const Json& runner_tf = expected.runner_tf;
    const Json& command_tf = expected.command_tf;
    expected.timeframe_mismatch =
        !command_tf.is_null() && !common::trim(common::text_str(command_tf)).empty() &&
        !runner_tf.is_null() &&
        common::trim(common::text_str(command_tf)) != common::trim(common::text_str(runner_tf));
    expected.sl = stop_loss ? stop_loss : trade::read_number(trade::field(command, "stop_loss"));
    expected.tp = take_profit ? take_profit : trade::read_number(trade::field(command, "take_profit"));
    return expected;
}

std::optional<Json> RunnerService::_snapshot_position_after_entry(const std::string& symbol,
                                                                  const std::string& market) {
    auto snapshot = _exchange.snapshot_open_position(symbol, market);
    if (!snapshot) {
        _clock->sleep(POSITION_REREAD_PAUSE_SEC);
        snapshot = _exchange.snapshot_open_position(symbol, market);
    }
    return snapshot;
}

std::vector<std::string> RunnerService::_post_entry_mismatches(const PostEntryExpected& expected,
                                                               const Json& snap) {
    std::vector<std::string> mismatches;
    const auto actual_sl = trade::read_number(trade::field(snap, "stop_loss_raw"));
    const auto actual_tp = trade::read_number(trade::field(snap, "take_profit_raw"));
    const std::string actual_symbol = common::to_upper(common::trim(
        common::text_str(trade::field(snap, "symbol").is_null() ? Json("") : trade::field(snap, "symbol"))));
    const auto actual_leverage = trade::read_integer(trade::field(snap, "leverage"));
    const Json& actual_margin = trade::field(snap, "margin_mode");
    const double actual_size = trade::read_number(trade::field(snap, "size")).value_or(0.0);
    if (!actual_symbol.empty() && actual_symbol != expected.symbol) {
        mismatches.push_back("symbol expected=" + common::text_repr(expected.symbol) +
                             " actual=" + common::text_repr(actual_symbol));
    }
    if (expected.leverage && actual_leverage && *expected.leverage != *actual_leverage) {
        mismatches.push_back("leverage expected=" + std::to_string(*expected.leverage) +
                             " actual=" + std::to_string(*actual_leverage));
    }
    if (expected.margin && !actual_margin.is_null() && Json(*expected.margin) != actual_margin) {
        mismatches.push_back("margin_mode expected=" + common::text_repr(*expected.margin) +
                             " actual=" + common::text_repr(actual_margin));
    }
    if (!_audit_qty_close(expected.qty, actual_size)) {
        mismatches.push_back("qty expected=" + common::text_float(expected.qty) +
                             " actual=" + common::text_float(actual_size) + " (Bybit position size)");
    }
    if (expected.sl && !_audit_price_close(expected.sl, actual_sl)) {
        mismatches.push_back("stop_loss expected=" + common::text_float(expected.sl) +
                             " actual=" + common::text_float(actual_sl) + " (Bybit position stopLoss)");
    }
    if (expected.tp && !_audit_price_close(expected.tp, actual_tp)) {
        mismatches.push_back("take_profit expected=" + common::text_float(expected.tp) +
                             " actual=" + common::text_float(actual_tp) + " (Bybit position takeProfit)");
    }
    return mismatches;
}

void RunnerService::_log_post_entry_audit(const PostEntryExpected& expected,
                                          const std::optional<Json>& snapshot,
                                          const std::vector<std::string>& mismatches,
                                          const std::string& context,
                                          const std::optional<std::string>& command_id,
                                          const std::string& symbol) {
    auto log = common::service_logger();
    Json wanted = Json::object();
    wanted["symbol"] = expected.symbol;
    wanted["leverage"] = expected.leverage ? Json(*expected.leverage) : Json();
    wanted["margin_mode"] = expected.margin ? Json(*expected.margin) : Json();
    wanted["timeframe_signal_engine"] = expected.runner_tf;
    wanted["timeframe_from_command"] = expected.command_tf;
    wanted["stop_loss_price"] = optional_number(expected.sl);
    wanted["take_profit_price"] = optional_number(expected.tp);
    wanted["qty"] = expected.qty;
    Json record = Json::object();
    record["tag"] = "ZERVA_VS_BYBIT_POST_ENTRY";
    record["context"] = context;
    record["command_id"] = command_id ? Json(*command_id) : Json();
    record["expected_from_config"] = wanted;
    record["actual_from_bybit"] = snapshot ? *snapshot : Json();
    Json flags = Json::object();
    flags["position_visible"] = snapshot.has_value();
    flags["timeframe_mismatch_command_vs_runner"] = expected.timeframe_mismatch;
    record["flags"] = flags;
    record["mismatches"] = mismatches;
    const std::string line = fmt::format("[ZERVA_VS_BYBIT_POST_ENTRY] {}",
                                         record.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (mismatches.empty()) {
        log->info(line);
        return;
    }
    log->warn(line);
    const std::string id_text = command_id ? *command_id : common::text_none();
    for (const auto& m : mismatches) {
        log->warn("[ZERVA_VS_BYBIT_MISMATCH] {} context={} command_id={} symbol={}", m, context, id_text,
                  symbol);
    }
}

}  // namespace zerva::runner
