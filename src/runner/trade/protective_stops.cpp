// Exchange-side stop-loss / take-profit after an entry, and the audit of what the exchange holds.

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

auto logger() {
    return common::get_logger(common::LOGGER_SERVICE);
}

constexpr double STOP_RETRY_PAUSE_SEC = 0.45;
constexpr double POSITION_REREAD_PAUSE_SEC = 0.35;

// The exchange's stop text: absent, blank or unreadable gives absent; "0" gives 0.0.
std::optional<double> stop_level_of(const Json& raw) {
    if (raw.is_string() && common::trim(raw.get_ref<const std::string&>()).empty()) {
        return std::nullopt;
    }
    return trade::read_number(raw);
}

Json optional_number(const std::optional<double>& v) {
    return v ? Json(*v) : Json();
}

}  // namespace

void RunnerService::_bybit_set_tpsl_after_entry(const std::string& symbol, const Json& stop_loss,
                                                const Json& take_profit, const Json& command) {
    auto log = logger();
    if (!_bybit_bridge_available()) {
        log->error(
            common::format_log("[SET_TPSL] FAILED symbol=%s reason=bybit_bridge non disponibile", {symbol}));
        return;
    }
    if (!_entry_applies_bybit_perp_leverage(command)) {
        log->info(
            common::format_log("[SET_TPSL] skipped symbol=%s reason=non-futures market_type", {symbol}));
        return;
    }
    if (trade::demo_mode_now()) {
        log->info(common::format_log("[SET_TPSL] skipped symbol=%s reason=demo_mode", {symbol}));
        return;
    }
    const auto sl = trade::read_number(stop_loss);
    const auto tp = trade::read_number(take_profit);
    if (!sl || !tp) {
        log->error(common::format_log("[SET_TPSL] FAILED symbol=%s reason=invalid_prices sl=%r tp=%r",
                                      {symbol, stop_loss, take_profit}));
        return;
    }
    if (*sl <= 0.0 || *tp <= 0.0) {
        log->error(common::format_log("[SET_TPSL] FAILED symbol=%s reason=non_positive_prices sl=%s tp=%s",
                                      {symbol, *sl, *tp}));
        return;
    }
    log->info(common::format_log("[SET_TPSL] symbol=%s sl=%s tp=%s", {symbol, *sl, *tp}));
    const std::string market = _bybit_bridge_market_type(command);
    constexpr int ATTEMPTS = 2;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            _clock->sleep(STOP_RETRY_PAUSE_SEC);
        }
        Json answer;
        try {
            answer = exchange::set_trading_stop_prices(symbol, *sl, *tp, 0, market);
        } catch (const std::exception& e) {
            log->error(common::format_log("[SET_TPSL] FAILED symbol=%s retCode=-1 retMsg=%s attempt=%s",
                                          {symbol, e.what(), attempt}));
            continue;
        }
        if (answer.is_object() && exchange::_answer_ret_code(answer) == 0) {
            log->info(common::format_log("[SET_TPSL] success symbol=%s retCode=0 retMsg=%s",
                                         {symbol, trade::field(answer, "retMsg")}));
            return;
        }
        log->error(common::format_log(
            "[SET_TPSL] FAILED symbol=%s retCode=%s retMsg=%s attempt=%s",
            {symbol, trade::field(answer, "retCode"), trade::field(answer, "retMsg"), attempt}));
    }
}

void RunnerService::_log_post_entry_zerva_vs_bybit(const std::string& symbol,
                                                   const std::optional<std::string>& command_id,
                                                   const std::string& context, const std::string& side,
                                                   double qty_ordered, const Json& command,
                                                   std::optional<double> stop_loss,
                                                   std::optional<double> take_profit) {
    auto log = logger();
    if (!_bybit_bridge_available()) {
        return;
    }
    const std::string expected_symbol = common::to_upper(common::trim(symbol));
    const std::string expected_side = common::to_upper(common::trim(side));
    const std::string market = _bybit_bridge_market_type(command);
    if (market == "spot") {
        double wallet = 0.0;
        try {
            wallet = exchange::get_spot_base_qty_strict(symbol);
        } catch (const std::exception& e) {
            log->warn(common::format_log("[SPOT MODE] post-entry wallet audit read failed symbol=%s err=%s",
                                         {symbol, e.what()}));
            return;
        }
        Json record = Json::object();
        record["tag"] = "ZERVA_SPOT_WALLET_POST_ENTRY";
        record["context"] = context;
        record["symbol"] = expected_symbol;
        record["side"] = expected_side;
        record["qty_ordered"] = qty_ordered;
        record["wallet_base_qty"] = wallet;
        log->info(common::format_log("[SPOT MODE] post-entry wallet audit %s",
                                     {record.dump(-1, ' ', false, Json::error_handler_t::replace)}));
        return;
    }

    std::optional<long long> expected_leverage;
    if (trade::has_value(command, "leverage")) {
        expected_leverage = _coerce_leverage_int(command.at("leverage"));
    }
    if (!expected_leverage && _bot.config) {
        expected_leverage = _coerce_leverage_int(trade::field(*_bot.config, "leverage"));
    }
    std::optional<std::string> expected_margin;
    if (_bot.config) {
        const Json& config = *_bot.config;
        expected_margin = trade::margin_mode_of(trade::is_blank_value(trade::field(config, "margin_mode"))
                                                    ? trade::field(config, "margin")
                                                    : trade::field(config, "margin_mode"));
    }
    const Json& runner_tf = _bot.timeframe;
    const Json& command_tf = trade::field(command, "timeframe");
    const bool timeframe_mismatch =
        !command_tf.is_null() && !common::trim(common::text_str(command_tf)).empty() &&
        !runner_tf.is_null() &&
        common::trim(common::text_str(command_tf)) != common::trim(common::text_str(runner_tf));
    std::optional<double> expected_sl =
        stop_loss ? stop_loss : trade::read_number(trade::field(command, "stop_loss"));
    std::optional<double> expected_tp =
        take_profit ? take_profit : trade::read_number(trade::field(command, "take_profit"));

    auto snapshot = exchange::snapshot_open_position(symbol, market);
    if (!snapshot) {
        _clock->sleep(POSITION_REREAD_PAUSE_SEC);
        snapshot = exchange::snapshot_open_position(symbol, market);
    }
    if (snapshot) {
        const auto avg = trade::read_number(trade::field(*snapshot, "avg_price"));
        if (avg && *avg > 0.0) {
            std::tie(expected_sl, expected_tp) =
                _resolve_sl_tp_for_bybit_set(Json(), expected_side, expected_sl, expected_tp, avg);
        }
    }

    std::vector<std::string> mismatches;
    if (!snapshot) {
        mismatches.emplace_back("position_not_visible_after_retry (cannot read Bybit position list)");
    } else {
        const Json& snap = *snapshot;
        const auto actual_sl = stop_level_of(trade::field(snap, "stop_loss_raw"));
        const auto actual_tp = stop_level_of(trade::field(snap, "take_profit_raw"));
        const std::string actual_symbol = common::to_upper(common::trim(common::text_str(
            trade::field(snap, "symbol").is_null() ? Json("") : trade::field(snap, "symbol"))));
        const auto actual_leverage = trade::read_integer(trade::field(snap, "leverage"));
        const Json& actual_margin = trade::field(snap, "margin_mode");
        const double actual_size = trade::read_number(trade::field(snap, "size")).value_or(0.0);
        if (!actual_symbol.empty() && actual_symbol != expected_symbol) {
            mismatches.push_back("symbol expected=" + common::text_repr(expected_symbol) +
                                 " actual=" + common::text_repr(actual_symbol));
        }
        if (expected_leverage && actual_leverage && *expected_leverage != *actual_leverage) {
            mismatches.push_back("leverage expected=" + std::to_string(*expected_leverage) +
                                 " actual=" + std::to_string(*actual_leverage));
        }
        if (expected_margin && !actual_margin.is_null() && Json(*expected_margin) != actual_margin) {
            mismatches.push_back("margin_mode expected=" + common::text_repr(*expected_margin) +
                                 " actual=" + common::text_repr(actual_margin));
        }
        if (!_audit_qty_close(qty_ordered, actual_size)) {
            mismatches.push_back("qty expected=" + common::text_float(qty_ordered) +
                                 " actual=" + common::text_float(actual_size) + " (Bybit position size)");
        }
        if (expected_sl && !_audit_price_close(expected_sl, actual_sl)) {
            mismatches.push_back("stop_loss expected=" + common::text_float(expected_sl) +
                                 " actual=" + common::text_float(actual_sl) + " (Bybit position stopLoss)");
        }
        if (expected_tp && !_audit_price_close(expected_tp, actual_tp)) {
            mismatches.push_back("take_profit expected=" + common::text_float(expected_tp) +
                                 " actual=" + common::text_float(actual_tp) + " (Bybit position takeProfit)");
        }
    }
    if (timeframe_mismatch) {
        mismatches.push_back("timeframe_mismatch command/policy=" + common::text_repr(command_tf) +
                             " runner_signal_engine=" + common::text_repr(runner_tf));
    }

    Json expected = Json::object();
    expected["symbol"] = expected_symbol;
    expected["leverage"] = expected_leverage ? Json(*expected_leverage) : Json();
    expected["margin_mode"] = expected_margin ? Json(*expected_margin) : Json();
    expected["timeframe_signal_engine"] = runner_tf;
    expected["timeframe_from_command"] = command_tf;
    expected["stop_loss_price"] = optional_number(expected_sl);
    expected["take_profit_price"] = optional_number(expected_tp);
    expected["qty"] = qty_ordered;
    Json record = Json::object();
    record["tag"] = "ZERVA_VS_BYBIT_POST_ENTRY";
    record["context"] = context;
    record["command_id"] = command_id ? Json(*command_id) : Json();
    record["expected_from_config"] = expected;
    record["actual_from_bybit"] = snapshot ? *snapshot : Json();
    Json flags = Json::object();
    flags["position_visible"] = snapshot.has_value();
    flags["timeframe_mismatch_command_vs_runner"] = timeframe_mismatch;
    record["flags"] = flags;
    record["mismatches"] = mismatches;
    const std::string line =
        "[ZERVA_VS_BYBIT_POST_ENTRY] " + record.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (mismatches.empty()) {
        log->info(line);
        return;
    }
    log->warn(line);
    const std::string id_text = command_id ? *command_id : common::text_none();
    const std::string suffix = " context=" + context + " command_id=" + id_text + " symbol=" + symbol;
    for (const auto& m : mismatches) {
        std::string text = "[ZERVA_VS_BYBIT_MISMATCH] ";
        text.append(m).append(suffix);
        log->warn(text);
    }
}

}  // namespace zerva::runner
