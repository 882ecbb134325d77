// Software take-profit / stop-loss for a spot long: the spot market has no position-level stops.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/spot/spot_track_store.h"
#include "runner/spot/spot_tracker.h"
#include "runner/trade/trade_helpers.h"
#include "runner/trade/trade_texts.h"

namespace zerva::runner {

namespace {

using common::text_field;

}  // namespace

SpotTracker::SpotTracker(SpotTrackerContext context) : _ctx(std::move(context)) {}

void SpotTracker::start_spot_long_tpsl_tracking(const std::string& symbol, double entry_price, double qty,
                                                double stop_loss, double take_profit,
                                                const std::string& opened_at) {
    auto log = common::service_logger();
    double tracked_qty = qty;
    if (_ctx.bridge_available()) {
        try {
            const double wallet = _ctx.exchange.get_spot_base_qty_strict(symbol);
            if (const auto aligned =
                    trade::spot_qty_aligned_to_wallet(qty, wallet, trade::spot_min_base_qty_eps())) {
                tracked_qty = *aligned;
                log->info("[SPOT MODE] TP/SL software qty aligned to wallet tracked={} wallet={}",
                          common::text_float(tracked_qty), common::text_float(wallet));
            }
        } catch (const std::exception& e) {
            log->warn("[SPOT MODE] TP/SL software wallet qty read failed symbol={} err={}", symbol, e.what());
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
    _track.tracked_position = std::move(track);
    _track.wallet_check_pending = false;
    log->info("[SPOT TPSL] tracking armed symbol={} qty={} entry={} tp={} sl={}", symbol,
              common::text_float(tracked_qty), common::text_float(entry_price),
              common::text_float(take_profit), common::text_float(stop_loss));
    if (!_ctx.bridge_available()) {
        log->warn(
            "[SPOT TPSL] tracking armed but bybit_bridge unavailable; close will retry when bridge is up "
            "symbol={}",
            symbol);
    }
    _save_spot_tpsl_track();
}

// The tracked spot long's levels as one poll reads them.
struct SpotTracker::Poll {
    std::string symbol;
    double qty = 0.0;
    double tp = 0.0;
    double sl = 0.0;
    bool take_profit = false;  // the level reached; the take-profit wins when both are
    std::string tag;           // "tp" or "sl"
};

void SpotTracker::handle_spot_long_tpsl_software_poll(double last_price, const std::string& ts_iso) {
    auto poll = _read_poll();
    if (!poll) {
        return;
    }
    common::service_logger()->info("[SPOT TPSL] monitoring symbol={} last={} tp={} sl={} qty={}",
                                   poll->symbol, common::text_float(last_price), common::text_float(poll->tp),
                                   common::text_float(poll->sl), common::text_float(poll->qty));
    if (!_still_held(*poll) || !_triggered(*poll, last_price)) {
        return;
    }
    if (_sell(*poll)) {
        _report_close(*poll, ts_iso);
    }
}

void SpotTracker::do_spot_track_watch() {
    if (!_track.tracked_position || !_ctx.exchange_configured() || !_ctx.bridge_available()) {
        return;
    }
    const std::string symbol = text_field(*_track.tracked_position, "symbol");
    if (symbol.empty() || text_field(*_track.tracked_position, "mode") != "software") {
        return;
    }
    try {
        const double price = _ctx.exchange.get_last_price(symbol, "spot");
        handle_spot_long_tpsl_software_poll(price, common::iso_utc_z(_ctx.clock->wall_now()));
    } catch (const std::exception& e) {
        common::service_logger()->warn("[SPOT TPSL] software poll error symbol={} err={}", symbol, e.what());
    }
}

std::optional<SpotTracker::Poll> SpotTracker::_read_poll() const {
    if (!_track.tracked_position) {
        return std::nullopt;
    }
    const Json& track = *_track.tracked_position;
    if (text_field(track, "mode") != "software") {
        return std::nullopt;
    }
    Poll poll;
    poll.symbol = text_field(track, "symbol");
    if (poll.symbol.empty()) {
        if (const Json bot_symbol = _ctx.bot_symbol(); bot_symbol.is_string()) {
            poll.symbol = bot_symbol.get<std::string>();
        }
    }
    if (poll.symbol.empty()) {
        return std::nullopt;
    }
    const auto qty = trade::read_number(trade::field(track, "qty"));
    const auto tp = trade::read_number(trade::field(track, "take_profit_price"));
    const auto sl = trade::read_number(trade::field(track, "stop_loss_price"));
    if (!qty || !tp || !sl) {
        return std::nullopt;
    }
    poll.qty = *qty;
    poll.tp = *tp;
    poll.sl = *sl;
    return poll;
}

bool SpotTracker::_still_held(Poll& poll) {
    // A wallet that cannot be read is no proof that the holding is gone: the track stays.
    if (!_ctx.bridge_available()) {
        return true;
    }
    try {
        const double wallet = _ctx.exchange.get_spot_base_qty_strict(poll.symbol);
        // Dust that no order can sell is no holding: the sell-out's residual rule decides.
        if (wallet <= _ctx.exchange._spot_substantial_residual_threshold(poll.symbol)) {
            clear_spot_tpsl_tracking(poll.symbol, "no_holding");
            return false;
        }
        if (_track.wallet_check_pending) {
            const auto qty = _check_restored_spot_track(poll.symbol, wallet);
            if (!qty) {
                return false;
            }
            poll.qty = *qty;
        }
    } catch (const std::exception& e) {
        common::service_logger()->debug("[SPOT TPSL] wallet check non-fatal symbol={} err={}", poll.symbol,
                                        e.what());
    }
    return true;
}

bool SpotTracker::_triggered(Poll& poll, double last_price) {
    Json& track = *_track.tracked_position;
    const bool tp_hit = last_price >= poll.tp;
    const bool sl_hit = last_price <= poll.sl;
    if (!tp_hit && !sl_hit) {
        track.erase("_sw_tpsl_armed");
        return false;
    }
    poll.take_profit = tp_hit;
    poll.tag = poll.take_profit ? "tp" : "sl";
    if (text_field(track, "_sw_tpsl_armed") != poll.tag) {
        track["_sw_tpsl_armed"] = poll.tag;
        if (poll.take_profit) {
            common::service_logger()->info("[SPOT TPSL] TAKE PROFIT triggered symbol={} last={} tp={}",
                                           poll.symbol, common::text_float(last_price),
                                           common::text_float(poll.tp));
        } else {
            common::service_logger()->info("[SPOT TPSL] STOP LOSS triggered symbol={} last={} sl={}",
                                           poll.symbol, common::text_float(last_price),
                                           common::text_float(poll.sl));
        }
    }
    return true;
}

bool SpotTracker::_sell(const Poll& poll) {
    const auto close_failed = [&](const std::string& error) {
        common::service_logger()->warn("[SPOT TPSL] close failed symbol={} reason={} error={}", poll.symbol,
                                       poll.tag, error);
        return false;
    };
    if (!_ctx.bridge_available()) {
        return close_failed("bybit_bridge_unavailable");
    }
    std::optional<Json> answer;
    try {
        answer = _ctx.exchange.spot_market_sell_wallet_qty(poll.symbol, poll.qty, "spot");
    } catch (const std::exception& e) {
        return close_failed(e.what());
    }
    if (!answer) {
        return close_failed("spot_market_sell_wallet_qty_returned_none");
    }
    if (!answer->is_object()) {
        return close_failed("invalid_close_response");
    }
    if (exchange::_answer_ret_code(*answer) != 0) {
        const Json& msg = trade::field(*answer, "retMsg");
        return close_failed(trade::is_filled(msg) ? common::text_str(msg) : common::text_str(*answer));
    }
    if (trade::field(*answer, "retMsg") == exchange::SPOT_DUST_UNTRADABLE) {
        // Nothing was sold: the holding is gone but for dust, and no close took place.
        clear_spot_tpsl_tracking(poll.symbol, "no_holding");
        return false;
    }
    return true;
}

void SpotTracker::_report_close(const Poll& poll, const std::string& ts_iso) {
    auto log = common::service_logger();
    const std::string& symbol = poll.symbol;
    const Json& track = *_track.tracked_position;
    std::optional<double> wallet_after;
    try {
        wallet_after = _ctx.exchange.get_spot_base_qty_strict(symbol);
    } catch (const std::exception& e) {
        log->warn("[SPOT MODE] post software TP/SL wallet read err={}", e.what());
    }
    const double exit_price = poll.take_profit ? poll.tp : poll.sl;
    const auto entry = trade::read_number(trade::field(track, "entry_price"));
    const auto pnl = _realized_pnl_for_close("LONG", entry, exit_price, poll.qty);
    const auto quote = _infer_quote_currency_from_symbol(symbol);
    log->info(
        "[SPOT MODE] spot SELL completed (spot long close, TPSL software) symbol={} remaining_base_qty={}",
        symbol, common::text_str(wallet_after ? Json(*wallet_after) : Json()));
    Json payload = Json::object();
    payload["symbol"] = symbol;
    payload["side"] = "LONG";
    payload["exit_price"] = exit_price;
    payload["close_reason"] = poll.take_profit ? "take_profit" : "stop_loss";
    payload["entry_price"] = entry ? Json(*entry) : Json();
    payload["tp_price"] = poll.tp;
    payload["sl_price"] = poll.sl;
    payload["qty"] = poll.qty;
    payload["realized_pnl"] = pnl ? Json(*pnl) : Json();
    payload["pnl_currency"] = quote ? Json(*quote) : Json();
    payload["position_opened_at"] = trade::field(track, "opened_at");
    payload["ts_iso"] = ts_iso;
    payload["market_type"] = "spot";
    payload["spot_tpsl_mode"] = "software";
    if (wallet_after) {
        payload["wallet_base_qty_after_close"] = *wallet_after;
    }
    _ctx.write_event(trade::EVENT_ORDER_CLOSE, payload);
    clear_spot_tpsl_tracking(symbol, poll.tag);
}

void SpotTracker::clear_spot_tpsl_tracking(const std::optional<std::string>& symbol,
                                           const std::string& reason) {
    if (!_track.tracked_position) {
        return;
    }
    const std::string tracked = text_field(*_track.tracked_position, "symbol");
    const bool given = symbol && !symbol->empty();
    if (given && !tracked.empty() && common::to_upper(*symbol) != common::to_upper(tracked)) {
        return;
    }
    _track.tracked_position.reset();
    _track.wallet_check_pending = false;
    _save_spot_tpsl_track();
    const std::string shown = !tracked.empty() ? tracked : (given ? *symbol : std::string());
    common::service_logger()->info("[SPOT TPSL] tracking cleared symbol={} reason={}",
                                   common::text_str(shown.empty() ? Json() : Json(shown)), reason);
    if (!tracked.empty()) {
        _ctx.track_cleared(tracked);
    }
}

}  // namespace zerva::runner
