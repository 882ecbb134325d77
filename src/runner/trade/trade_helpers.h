#pragma once
// Pure routines shared by the trade handlers and the bot: symbol split, realised result,
// value reading, leverage-not-modified test. No exchange or backend access here.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "common/json_read.h"

namespace zerva::runner {

// The exchange's "leverage not modified" status; counts as success wherever leverage is set.
inline constexpr long long BYBIT_RET_LEVERAGE_NOT_MODIFIED = 110043;
// "Cross/isolated margin mode is not modified": the symbol is already in the asked mode. The
// switch goes out on every entry, so reading this as a failure would refuse every entry after
// the first one that set a mode.
inline constexpr long long BYBIT_RET_MARGIN_MODE_NOT_MODIFIED = 110026;

// Trimmed, upper-cased symbol split into base and quote (ETHUSDT -> ETH, USDT); without a known
// quote suffix the whole symbol is the base; a missing or non-text symbol gives an empty base.
std::pair<std::string, std::optional<std::string>> _symbol_spot_base_quote(const Json& symbol);
std::optional<std::string> _infer_quote_currency_from_symbol(const Json& symbol);
// LONG: (exit - entry) * qty; SHORT: (entry - exit) * qty; absent for any other side or input.
std::optional<double> _realized_pnl_for_close(const std::string& side, std::optional<double> entry_price,
                                              std::optional<double> exit_price, std::optional<double> qty);
// True when the value reads as the integer 110043 (numbers or decimal-digit text).
bool _bybit_is_leverage_not_modified(const Json& value);

namespace trade {

// The shared readers, under the names the trade code has always used.
using common::field;
using common::first_filled;
using common::is_filled;
using common::read_integer;
using common::read_number;
using common::read_positive;
using common::text_of;
inline bool has_value(const Json& record, const char* key) {
    return common::has_member(record, key);
}
inline bool is_blank_value(const Json& value) {
    return common::is_blank(value);
}
// Trimmed, lower-cased text when the value is a string whose form is "cross" or "isolated".
std::optional<std::string> margin_mode_of(const Json& value);
// The keys of an order answer's result that the summaries carry, renamed.
Json order_summary(const Json& result);
// The first filled of orderId, orderID, order_id in an order answer's result, as text.
std::optional<std::string> order_id_of(const Json& result);
// The text of the error being handled; call only inside a catch block.
std::string describe_current_error();
// SPOT_MIN_BASE_QTY_EPS: the base quantity at or below which a spot wallet holds nothing.
double spot_min_base_qty_eps();

}  // namespace trade

}  // namespace zerva::runner
