#pragma once
// What the web console needs from the backend besides the developer API: its static files at
// "/", a description of the sandbox, and read-only views of the exchange simulator's candles
// and positions, fetched here so the page talks to one origin only.

#include <memory>
#include <string>

#include "common/clock.h"
#include "sandbox/store/server_host.h"

namespace zerva::sandbox {

struct ConsoleLink {
    std::string web_dir;       // static files; not served when empty or missing
    std::string exchange_url;  // the simulator's base address; empty: no market views
    // Simulated seconds per real second of the simulator's price clock (1: real time).
    double market_speed = 1.0;
    std::shared_ptr<common::Clock> clock;
};

// GET /dev/sandbox, POST /dev/bridge, GET /dev/market/kline, GET /dev/market/positions,
// GET /dev/market/orders, and the files at "/".
void install_console_routes(ServerHost& host, const ConsoleLink& link);

}  // namespace zerva::sandbox
