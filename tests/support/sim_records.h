#pragma once
// Reads and writes of the exchange simulator's admin API, in process, that several fixtures use.

#include <string>
#include <vector>

#include "common/json.h"
#include "sandbox/exchange/exchange_server.h"

namespace zerva::testing {

// Paths of the exchange requests received so far, in order.
inline std::vector<std::string> sim_request_paths(sandbox::ExchangeSimulator& sim) {
    std::vector<std::string> out;
    const Json all = sim.admin("GET", "/sim/requests");
    for (const auto& r : all["requests"]) {
        out.push_back(r.value("path", ""));
    }
    return out;
}

// The recorded exchange requests to one path, in order.
inline std::vector<Json> sim_requests_to(sandbox::ExchangeSimulator& sim, const std::string& path) {
    std::vector<Json> out;
    const Json all = sim.admin("GET", "/sim/requests");
    for (const auto& r : all["requests"]) {
        if (r.value("path", "") == path) {
            out.push_back(r);
        }
    }
    return out;
}

// A linear book for the symbol; the index price follows the mark.
inline void set_linear_book(sandbox::ExchangeSimulator& sim, const std::string& symbol, double last,
                            double mark, double bid, double ask) {
    sim.admin("POST", "/sim/price",
              Json{{"symbol", symbol},
                   {"category", "linear"},
                   {"price", last},
                   {"mark", mark},
                   {"index", mark},
                   {"bid", bid},
                   {"ask", ask}});
}

}  // namespace zerva::testing
