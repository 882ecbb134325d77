#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "exchange/bybit_bridge_detail.h"

namespace zerva::exchange {

namespace {

// No entry is the ending of another, so the order of the list does not change which one matches.
constexpr std::array<std::string_view, 6> QUOTE_SUFFIXES = {"USDT", "USDC", "USD", "EUR", "BTC", "ETH"};

}  // namespace

namespace detail {

// At or below this amount a leftover counts as dust. It sits just under the minimum order, so a
// full minimum still counts as sellable: a minimum of 0.001 gives 0.000995. Without a usable
// minimum the configured fallback applies, and eps is the floor in both cases.
double threshold_from_row(const std::optional<Json>& row) {
    const double eps = common::settings().get_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
    if (row) {
        const auto min_qty = _spot_min_order_qty_amt(*row).first;
        if (min_qty && *min_qty > 0) {
            return std::max(eps, 0.995 * *min_qty);
        }
    }
    return std::max(eps, common::settings().get_float("SPOT_RESIDUAL_SUBSTANTIAL_FALLBACK", 1e-06));
}

// The mode decides what a failed read looks like. Swallow turns it into 0.0, the same as an empty
// wallet; strict throws, which the sell-out needs so that an outage is not mistaken for having
// sold everything. A blank coin and demo mode give 0.0 in both modes.
double coin_balance(const BybitAdapter& ex, const std::string& coin_in, WalletRead mode) {
    const std::string coin = common::to_upper(common::trim(coin_in));
    if (coin.empty() || ex.DEMO_MODE()) {
        return 0.0;
    }
    const auto client = ex._get_session();
    Json resp;
    try {
        resp = client->get_wallet_balance(Json{{"accountType", "UNIFIED"}, {"coin", coin}});
    } catch (const std::exception& e) {
        if (mode == WalletRead::strict) {
            throw;
        }
        log_warning("[SPOT MODE] wallet balance fetch failed accountType=UNIFIED coin=%s err=%s",
                    {coin, e.what()});
        return 0.0;
    }
    if (!resp.is_object() || _answer_ret_code(resp) != 0) {
        if (mode == WalletRead::strict) {
            const Json& msg = common::field(resp, "retMsg");
            throw std::runtime_error(
                "Bybit API error: " + (msg.is_null() ? std::string() : common::text_of(msg)) +
                " (code: " + std::to_string(_answer_ret_code(resp)) + ")");
        }
        return 0.0;
    }
    double best = 0.0;
    for (const auto& entry : result_list(resp)) {
        const Json& coins = common::field(entry, "coin");
        if (!entry.is_object() || !coins.is_array()) {
            continue;
        }
        for (const auto& row : coins) {
            if (row.is_object() && common::to_upper(common::text_of(common::field(row, "coin"))) == coin) {
                // Several rows for the same coin are not added up; the largest one wins.
                best = std::max(best, _wallet_coin_spendable_qty(row));
            }
        }
    }
    log_info("[SPOT MODE] wallet balance fetched base_coin=%s free=%s", {coin, best});
    return best;
}

// An empty symbol has no base coin and reads as 0.0 even in strict mode.
double base_qty(const BybitAdapter& ex, const std::string& symbol, WalletRead mode) {
    const auto [base, quote] = _spot_parse_base_quote(symbol);
    if (base.empty()) {
        log_warning("[SPOT MODE] get_spot_base_qty: symbol non parsabile sym=%r", {symbol});
        return 0.0;
    }
    return coin_balance(ex, base, mode);
}

}  // namespace detail

using namespace detail;

// ---- spot quantity rules ----

namespace detail {

// The session is fetched inside the try as well, so any standard exception ends as an absent row.
// Callers must cope with that: the threshold uses its fallback and order preparation lets the
// quantity through.
std::optional<Json> _fetch_spot_instrument_row(const BybitAdapter& ex, const std::string& symbol) {
    try {
        const auto client = ex._get_session();
        const Json resp = client->get_instruments_info(Json{{"category", "spot"}, {"symbol", symbol}});
        const Json rows = result_list(resp);
        if (rows.empty()) {
            log_warning("[SPOT MODE] instruments-info empty symbol=%s resp=%s", {symbol, resp});
            return std::nullopt;
        }
        return _ticker_row_for_symbol(rows, symbol);
    } catch (const std::exception& e) {
        common::log_exception(
            common::exchange_logger(),
            common::format_log("[SPOT MODE] instruments-info failed symbol=%s err=%s", {symbol, e.what()}),
            spdlog::level::warn);
        return std::nullopt;
    }
}

Json _spot_lot_size_filter(const Json& row) {
    const Json& lot = common::field(row, "lotSizeFilter");
    return lot.is_object() ? lot : Json::object();
}

// Returns the minimum quantity first and the minimum notional second. Each is looked for in the
// lot filter and then on the row itself, independently of the other.
std::pair<std::optional<double>, std::optional<double>> _spot_min_order_qty_amt(const Json& row) {
    const Json lot = _spot_lot_size_filter(row);
    auto read = [&](const char* key) {
        auto v = _optional_positive_float(common::field(lot, key));
        return v ? v : _optional_positive_float(common::field(row, key));
    };
    return {read("minOrderQty"), read("minOrderAmt")};
}

// Counts the characters after the point, so the step must be written as a plain decimal: "0.001"
// gives 3 and "1" gives 0. A missing step means 8.
int _spot_qty_decimals_from_lot_filter(const Json& lot_filter) {
    const Json& bp = common::field(lot_filter, "basePrecision");
    if (bp.is_null()) {
        return 8;
    }
    const std::string text = common::trim(common::text_of(bp));
    // A blank step says as little as a missing one.
    if (text.empty()) {
        return 8;
    }
    const auto dot = text.find('.');
    return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// Rounds to the instrument's decimals rather than cutting, so the result can exceed qty: with a
// step of 0.001, 0.0019 becomes 0.002. The sell-out checks for this and floors the quantity
// itself, as it must not offer more than the wallet holds.
std::string _format_spot_order_qty(double qty, const Json& lot_filter) {
    const int d = std::clamp(_spot_qty_decimals_from_lot_filter(lot_filter), 0, 16);
    const double rounded = common::parse_double(common::text_fixed(qty, d)).value_or(qty);
    return strip_fixed_10(rounded);
}

std::optional<std::pair<double, Json>> _spot_prepare_qty_before_place(const BybitAdapter& ex,
                                                                      const std::string& symbol, double qty) {
    const auto row = _fetch_spot_instrument_row(ex, symbol);
    if (!row) {
        return std::make_pair(qty, Json::object());
    }
    const Json lot = _spot_lot_size_filter(*row);
    const auto [min_qty, min_amt] = _spot_min_order_qty_amt(*row);
    const double price = ex.get_last_price(symbol, Market::spot);
    const double value = qty * price;

    std::vector<std::string> parts;
    if (min_amt) {
        parts.push_back("minOrderAmt=" + common::text_float(*min_amt));
    }
    if (min_qty) {
        parts.push_back("minOrderQty=" + common::text_float(*min_qty));
    }
    Json entries = Json::object();
    for (const char* key : {"basePrecision", "minOrderQty", "maxOrderQty", "minOrderAmt", "maxOrderAmt"}) {
        if (lot.contains(key)) {
            entries[key] = lot[key];
        }
    }
    if (!entries.empty()) {
        parts.push_back("lotSizeFilter=" + common::text_repr(entries));
    }
    std::string min_text;
    for (const auto& p : parts) {
        min_text += (min_text.empty() ? "" : " ") + p;
    }
    log_info("[SPOT MODE] min check → qty=%s, notional=%s, min=%s",
             {qty, value, min_text.empty() ? std::string("(none)") : min_text});

    if (min_amt && value < *min_amt) {
        log_info("[SPOT MODE] order skipped: below min notional", {});
        log_info("[SPOT MODE] order skipped (too small)", {});
        return std::nullopt;
    }
    double out = qty;
    if (min_qty && qty < *min_qty) {
        log_info("[SPOT MODE] qty too small, adjusting to minOrderQty", {});
        out = *min_qty;
    }
    return std::make_pair(out, lot);
}

// The first positive field in this order wins, not the largest; a zero or missing one passes the
// question on. If none is positive, the balance less the locked part is used, so 2 with 0.5 locked
// gives 1.5, and never less than zero.
double _wallet_coin_spendable_qty(const Json& coin_row) {
    for (const char* key :
         {"availableToTrade", "transferBalance", "availableBalance", "availableToWithdraw"}) {
        const double v = _safe_float(common::field(coin_row, key), 0.0);
        if (v > 0) {
            return v;
        }
    }
    const double rest = _safe_float(common::field(coin_row, "walletBalance"), 0.0) -
                        _safe_float(common::field(coin_row, "locked"), 0.0);
    return std::max(0.0, rest);
}

std::pair<std::string, std::optional<std::string>> _spot_parse_base_quote(
    const std::optional<std::string>& symbol) {
    if (!symbol || symbol->empty()) {
        return {"", std::nullopt};
    }
    const std::string s = common::to_upper(common::trim(*symbol));
    for (const auto quote : QUOTE_SUFFIXES) {
        // The symbol must be longer than the suffix, so the base is never empty: "BTCUSDT" splits
        // into BTC and USDT, but "USDT" alone comes back whole with no quote.
        if (s.size() > quote.size() && s.compare(s.size() - quote.size(), quote.size(), quote) == 0) {
            return {s.substr(0, s.size() - quote.size()), std::string(quote)};
        }
    }
    return {s, std::nullopt};
}

}  // namespace detail

// A zero from the non-strict readers may also be a failed read, so it does not prove that the
// wallet is empty.
double BybitAdapter::get_spot_available_base_balance(const std::string& coin) const {
    return coin_balance(*this, coin, WalletRead::swallow);
}

double BybitAdapter::get_spot_base_qty(const std::string& symbol) const {
    return base_qty(*this, symbol, WalletRead::swallow);
}

// For callers that act on a zero: a failed request or an error code throws instead.
double BybitAdapter::get_spot_available_base_balance_strict(const std::string& coin) const {
    return coin_balance(*this, coin, WalletRead::strict);
}

double BybitAdapter::get_spot_base_qty_strict(const std::string& symbol) const {
    return base_qty(*this, symbol, WalletRead::strict);
}

// Reads the instrument anew on each call; the sell-out instead passes the row it already holds to
// threshold_from_row.
double BybitAdapter::_spot_substantial_residual_threshold(const std::string& symbol) const {
    return threshold_from_row(_fetch_spot_instrument_row(*this, symbol));
}

}  // namespace zerva::exchange
