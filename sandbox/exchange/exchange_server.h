#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/json.h"

namespace zerva::sandbox {

struct ExchangeOptions {
    std::string api_key = "sandbox-key";
    std::string api_secret = "sandbox-secret";
    std::uint64_t seed = 1;
    bool fast = false;  // price engine steps faster (the --fast flag)
};

// Offline stand-in for the exchange's V5 REST subset plus the /sim/* admin API, on loopback.
class ExchangeSimulator {
  public:
    explicit ExchangeSimulator(ExchangeOptions options = {});
    // The clock drives the price engine and order times; signatures are always checked against
    // the real wall clock, since that is what clients sign with.
    ExchangeSimulator(ExchangeOptions options, std::shared_ptr<common::Clock> clock);
    ~ExchangeSimulator();
    ExchangeSimulator(const ExchangeSimulator&) = delete;
    ExchangeSimulator& operator=(const ExchangeSimulator&) = delete;

    int start(const std::string& host = "127.0.0.1", int port = 0);  // returns the bound port
    void stop();
    int port() const;
    std::string base_url() const;          // "http://127.0.0.1:PORT"
    std::size_t connection_count() const;  // distinct client (addr, port) pairs seen
                                           // on exchange routes (admin calls not counted)

    // In-process equivalent of the /sim/* admin API: same JSON in, same JSON out; an invalid
    // request throws std::invalid_argument with the message the route would answer.
    //   POST /sim/price  {symbol, category, price, mark?, index?, bid?, ask?}  pins the instrument
    //   POST /sim/path   {symbol, category, prices, interval}  prices become the closes of the
    //                    newest closed candles; the forming candle and the pinned price are the last
    //   POST /sim/wallet {coin, amount}; GET /sim/orders; GET /sim/positions (open ones);
    //   GET /sim/requests; POST /sim/fault {path, count, retCode?, retMsg?, http_status?,
    //                    delay_ms?, drop?, garbage?, drop_after?, hold_lookups?}; POST /sim/reset
    //   (hold_lookups: an order create answered by the fault still reaches the exchange, once
    //   that many order look-ups have missed it)
    // A missing category means linear, a missing interval "1". A pinned instrument changes only
    // through these calls until a reset; the others follow the seeded walk. Fills carry no fees.
    zerva::Json admin(const std::string& method, const std::string& path, const zerva::Json& body = {});
    void set_price(const std::string& category, const std::string& symbol, double price);
    double last_price(const std::string& category, const std::string& symbol);

  private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace zerva::sandbox
