// Exchange answers of any shape into the readers of tickers, positions, wallets and spot rules:
// a refusal comes back as an exception or an absent value, never as a crash.

#include <exception>

#include "exchange/bybit_bridge_detail.h"
#include "fuzz/fuzz_support.h"

using zerva::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zerva::fuzz::quiet_logs();
    return 0;
}

namespace {

template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
        // A refused answer: what the callers expect and handle.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace d = zerva::exchange::detail;
    const auto answer = zerva::fuzz::as_json(zerva::fuzz::as_text(data, size));
    if (!answer) {
        return 0;
    }
    const Json rows = d::result_list(*answer);
    guarded([&] { (void)d::_ticker_row_for_symbol(rows, "BTCUSDT"); });
    for (const Json& row : rows.is_array() ? rows : Json::array({*answer})) {
        guarded([&] { (void)d::_snapshot_from_position_row(row); });
        guarded([&] { (void)d::_spot_min_order_qty_amt(row); });
        guarded([&] { (void)d::threshold_from_row(row); });
        guarded([&] { (void)d::_wallet_coin_spendable_qty(row); });
        guarded([&] {
            const Json lot = d::_spot_lot_size_filter(row);
            (void)d::_spot_qty_decimals_from_lot_filter(lot);
            (void)d::_format_spot_order_qty(0.123456789, lot);
        });
    }
    return 0;
}
