#pragma once
// The adapter's internals, shared by its files and reached by its tests; callers outside the
// exchange folder use bybit_bridge.h.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "exchange/bybit_bridge.h"

namespace zerva::exchange::detail {

// ---- shared helpers ----

// Lines of the exchange logger, built with the %s formatter.
void log_info(std::string_view fmt, const std::vector<Json>& args);
void log_debug(std::string_view fmt, const std::vector<Json>& args);
void log_warning(std::string_view fmt, const std::vector<Json>& args);
void log_error(std::string_view fmt, const std::vector<Json>& args);

// result.list of an answer; missing or of the wrong type counts as empty.
Json result_list(const Json& answer);
// An answer envelope of our own: retCode, retMsg, result.
Json answer(long long ret_code, const std::string& ret_msg, Json result = Json::object());
// Fixed 10-decimal text with trailing zeros (and a bare point) dropped; "0" for nothing left.
std::string strip_fixed_10(double value);

// ---- client, categories, number readers ----

bool _is_spot(const MarketType& market_type);
std::optional<double> _optional_positive_float(const Json& value);

// ---- market data ----

Json _ticker_row_for_symbol(const Json& rows, const std::string& symbol);
// (index to use, aligned to mark)
std::pair<double, bool> _normalize_index_vs_mark(double raw_index, double mark);
// The exchange interval for an input ("1h" -> "60"); unknown inputs unchanged.
std::string _map_kline_interval(const std::string& interval);
// PositionSnapshot: symbol, side, size, avg_price, leverage, leverage_raw, margin_mode,
// tradeMode_raw, stop_loss_raw, take_profit_raw.
// The PositionSnapshot of one exchange position row.
Json _snapshot_from_position_row(const Json& row);

// ---- spot quantity rules ----

std::optional<Json> _fetch_spot_instrument_row(const BybitAdapter& ex, const std::string& symbol);
Json _spot_lot_size_filter(const Json& row);
// (minimum quantity, minimum order value)
std::pair<std::optional<double>, std::optional<double>> _spot_min_order_qty_amt(const Json& row);
int _spot_qty_decimals_from_lot_filter(const Json& lot_filter);
std::string _format_spot_order_qty(double qty, const Json& lot_filter);
// (quantity, lot-size filter), or absent when the order must be skipped (below min notional).
std::optional<std::pair<double, Json>> _spot_prepare_qty_before_place(const BybitAdapter& ex,
                                                                      const std::string& symbol, double qty);
double _wallet_coin_spendable_qty(const Json& coin_row);
// (base, quote); ("", absent) for a missing or empty symbol.
std::pair<std::string, std::optional<std::string>> _spot_parse_base_quote(
    const std::optional<std::string>& symbol);

// The residual below which a spot holding counts as sold out, from the instrument row (absent:
// the fallback setting).
double threshold_from_row(const std::optional<Json>& row);
// How a failed wallet read comes back: as 0.0 (the coin-balance read of the contract), or as an
// error, for callers that must never take a failure for an empty wallet.
enum class WalletRead { swallow, strict };
double coin_balance(const BybitAdapter& ex, const std::string& coin_in, WalletRead mode);
double base_qty(const BybitAdapter& ex, const std::string& symbol, WalletRead mode);

// ---- orders ----

std::string _price_str_for_bybit(double price);

}  // namespace zerva::exchange::detail
