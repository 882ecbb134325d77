// Software take-profit / stop-loss for a spot long: the spot market has no position-level stops.

#include <exception>
#include <string>

#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/config_identity.h"
#include "runner/runner_service.h"
#include "runner/trade/spot_track_store.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace {

auto logger() {
    return common::get_logger(common::LOGGER_SERVICE);
}

double spot_eps() {
    return _env_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
}

// A member that is not text reads as an empty string, so callers test for emptiness and need no
// type check of their own.
std::string text_field(const Json& record, const char* key) {
    const Json& v = trade::field(record, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

void RunnerService::_start_spot_long_tpsl_tracking(const std::string& symbol, double entry_price, double qty,
                                                   double stop_loss, double take_profit,
                                                   const std::string& opened_at) {
    auto log = logger();
    double tracked_qty = qty;
    if (_bybit_bridge_available()) {
        try {
            const double wallet = exchange::get_spot_base_qty_strict(symbol);
            if (const auto aligned = trade::spot_qty_aligned_to_wallet(qty, wallet, spot_eps())) {
                tracked_qty = *aligned;
                log->info(common::format_log(
                    "[SPOT MODE] TP/SL software qty aligned to wallet tracked=%s wallet=%s",
                    {tracked_qty, wallet}));
            }
        } catch (const std::exception& e) {
            log->warn(common::format_log("[SPOT MODE] TP/SL software wallet qty read failed symbol=%s err=%s",
                                         {symbol, e.what()}));
        }
    }
    Json track = Json::object();
    track["symbol"] = symbol;
    track["entry_price"] = entry_price;
    track["qty"] = tracked_qty;
    track["take_profit_price"] = take_profit;
    track["stop_loss_price"] = stop_loss;
    track["opened_at"] = opened_at;
    track["mode"] = "software";
    _spot_track.tracked_position = std::move(track);
    _spot_track.wallet_check_pending = false;
    log->info(common::format_log("[SPOT TPSL] tracking armed symbol=%s qty=%s entry=%s tp=%s sl=%s",
                                 {symbol, tracked_qty, entry_price, take_profit, stop_loss}));
    if (!_bybit_bridge_available()) {
        log->warn(
            common::format_log("[SPOT TPSL] tracking armed but bybit_bridge unavailable; close will retry "
                               "when bridge is up symbol=%s",
                               {symbol}));
    }
    _save_spot_tpsl_track();
}

void RunnerService::_handle_spot_long_tpsl_software_poll(double last_price, const std::string& ts_iso) {
    auto log = logger();
    if (!_spot_track.tracked_position) {
        return;
    }
    Json& track = *_spot_track.tracked_position;
    if (text_field(track, "mode") != "software") {
        return;
    }
    std::string symbol = text_field(track, "symbol");
    if (symbol.empty() && _bot.symbol.is_string()) {
        symbol = _bot.symbol.get<std::string>();
    }
    if (symbol.empty()) {
        return;
    }
    auto qty = trade::read_number(trade::field(track, "qty"));
    const auto tp = trade::read_number(trade::field(track, "take_profit_price"));
    const auto sl = trade::read_number(trade::field(track, "stop_loss_price"));
    if (!qty || !tp || !sl) {
        return;
    }
    log->info(common::format_log("[SPOT TPSL] monitoring symbol=%s last=%s tp=%s sl=%s qty=%s",
                                 {symbol, last_price, *tp, *sl, *qty}));
    // A wallet that cannot be read is no proof that the holding is gone: the track stays.
    if (_bybit_bridge_available()) {
        try {
            const double wallet = exchange::get_spot_base_qty_strict(symbol);
            if (wallet <= spot_eps()) {
                _clear_spot_tpsl_tracking(symbol, "no_holding");
                return;
            }
            if (_spot_track.wallet_check_pending && !(qty = _check_restored_spot_track(symbol, wallet))) {
                return;
            }
        } catch (const std::exception& e) {
            log->debug(common::format_log("[SPOT TPSL] wallet check non-fatal symbol=%s err=%s",
                                          {symbol, e.what()}));
        }
    }
    const bool tp_hit = last_price >= *tp;
    const bool sl_hit = last_price <= *sl;
    if (!tp_hit && !sl_hit) {
        track.erase("_sw_tpsl_armed");
        return;
    }
    // The take-profit is tested first and wins when both levels are reached.
    const bool take_profit = tp_hit;
    const std::string tag = take_profit ? "tp" : "sl";
    if (text_field(track, "_sw_tpsl_armed") != tag) {
        track["_sw_tpsl_armed"] = tag;
        if (take_profit) {
            log->info(common::format_log("[SPOT TPSL] TAKE PROFIT triggered symbol=%s last=%s tp=%s",
                                         {symbol, last_price, *tp}));
        } else {
            log->info(common::format_log("[SPOT TPSL] STOP LOSS triggered symbol=%s last=%s sl=%s",
                                         {symbol, last_price, *sl}));
        }
    }
    auto close_failed = [&](const std::string& error) {
        log->warn(common::format_log("[SPOT TPSL] close failed symbol=%s reason=%s error=%s",
                                     {symbol, tag, error}));
    };
    if (!_bybit_bridge_available()) {
        close_failed("bybit_bridge_unavailable");
        return;
    }
    std::optional<Json> answer;
    try {
        answer = exchange::spot_market_sell_wallet_qty(symbol, *qty, "spot");
    } catch (const std::exception& e) {
        close_failed(e.what());
        return;
    }
    if (!answer) {
        close_failed("spot_market_sell_wallet_qty_returned_none");
        return;
    }
    if (!answer->is_object()) {
        close_failed("invalid_close_response");
        return;
    }
    if (exchange::_answer_ret_code(*answer) != 0) {
        const Json& msg = trade::field(*answer, "retMsg");
        const bool has_msg =
            !msg.is_null() && !(msg.is_string() && msg.get_ref<const std::string&>().empty());
        close_failed(has_msg ? common::text_str(msg) : common::text_str(*answer));
        return;
    }
    std::optional<double> wallet_after;
    try {
        wallet_after = exchange::get_spot_base_qty_strict(symbol);
    } catch (const std::exception& e) {
        log->warn(common::format_log("[SPOT MODE] post software TP/SL wallet read err=%s", {e.what()}));
    }
    const double exit_price = take_profit ? *tp : *sl;
    const auto entry = trade::read_number(trade::field(track, "entry_price"));
    const auto pnl = _realized_pnl_for_close("LONG", entry, exit_price, *qty);
    const auto quote = _infer_quote_currency_from_symbol(symbol);
    log->info(common::format_log(
        "[SPOT MODE] spot SELL completed (spot long close, TPSL software) symbol=%s remaining_base_qty=%s",
        {symbol, wallet_after ? Json(*wallet_after) : Json()}));
    Json payload = Json::object();
    payload["symbol"] = symbol;
    payload["side"] = "LONG";
    payload["exit_price"] = exit_price;
    payload["close_reason"] = take_profit ? "take_profit" : "stop_loss";
    payload["entry_price"] = entry ? Json(*entry) : Json();
    payload["tp_price"] = *tp;
    payload["sl_price"] = *sl;
    payload["qty"] = *qty;
    payload["realized_pnl"] = pnl ? Json(*pnl) : Json();
    payload["pnl_currency"] = quote ? Json(*quote) : Json();
    payload["position_opened_at"] = trade::field(track, "opened_at");
    payload["ts_iso"] = ts_iso;
    payload["market_type"] = "spot";
    payload["spot_tpsl_mode"] = "software";
    if (wallet_after) {
        payload["wallet_base_qty_after_close"] = *wallet_after;
    }
    _write_event("ORDER_CLOSE", std::nullopt, payload);
    _clear_spot_tpsl_tracking(symbol, tag);
}

void RunnerService::_clear_spot_tpsl_tracking(const std::optional<std::string>& symbol,
                                              const std::string& reason) {
    if (!_spot_track.tracked_position) {
        return;
    }
    const std::string tracked = text_field(*_spot_track.tracked_position, "symbol");
    const bool given = symbol && !symbol->empty();
    if (given && !tracked.empty() && common::to_upper(*symbol) != common::to_upper(tracked)) {
        return;
    }
    _spot_track.tracked_position.reset();
    _spot_track.wallet_check_pending = false;
    _save_spot_tpsl_track();
    const std::string shown = !tracked.empty() ? tracked : (given ? *symbol : std::string());
    logger()->info(common::format_log("[SPOT TPSL] tracking cleared symbol=%s reason=%s",
                                      {shown.empty() ? Json() : Json(shown), reason}));
    if (!tracked.empty() && _position.symbol &&
        common::to_upper(*_position.symbol) == common::to_upper(tracked)) {
        _position = PositionRecord{};
    }
}

}  // namespace zerva::runner
