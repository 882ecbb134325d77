#pragma once
// The tests' one way into BybitAdapter's private members: `probe(adapter)._set_demo_mode(true)`,
// `probe(adapter)._place_market("ETHUSDT", "Buy", 0.01, false, "linear")`. The adapter's own
// declarations fill in the default arguments. A member the tests newly need gets one line here.

#include <utility>

#include "exchange/bybit_bridge.h"

namespace zerva::testing {

struct BybitAdapterProbe {
    explicit BybitAdapterProbe(exchange::BybitAdapter& probed) : adapter(probed) {}

    exchange::BybitAdapter& adapter;

    template <class... Args>
    decltype(auto) _set_demo_mode(Args&&... args) {
        return adapter._set_demo_mode(std::forward<Args>(args)...);
    }
    template <class... Args>
    decltype(auto) _set_request_timeout(Args&&... args) {
        return adapter._set_request_timeout(std::forward<Args>(args)...);
    }
    template <class... Args>
    decltype(auto) _place_market(Args&&... args) {
        return adapter._place_market(std::forward<Args>(args)...);
    }
    template <class... Args>
    decltype(auto) spot_fetch_order_row(Args&&... args) {
        return adapter.spot_fetch_order_row(std::forward<Args>(args)...);
    }
};

}  // namespace zerva::testing

// Beside the adapter, so that `probe(adapter)` is found by argument-dependent lookup from any test
// namespace, next to the service's `probe(service)`.
namespace zerva::exchange {

inline testing::BybitAdapterProbe probe(BybitAdapter& adapter) {
    return testing::BybitAdapterProbe(adapter);
}

}  // namespace zerva::exchange
