#pragma once
// What an entry's shared steps answer: the pre-flight, leverage and margin, and the stops. The
// command's open and the bot's automatic entry both take these steps.

#include <optional>
#include <string>

#include "common/json.h"

namespace zerva::runner {

struct PreflightResult {
    bool ok = false;
    std::optional<Json> live_prices;  // the live-price snapshot
    std::optional<std::string> reason;
    std::optional<double> mark_price;
};

struct LeverageMarginResult {
    bool ok = false;
    std::optional<std::string> error;
};

// What became of an entry's exchange stops.
struct StopsOutcome {
    std::optional<bool> confirmed;      // absent: no exchange stop applies (none asked, spot, demo)
    std::optional<std::string> detail;  // why not confirmed, or why none applies
    std::optional<double> sl, tp;       // the levels as sent, on the instrument's price step
};

// What an entry takes from the running bot when the command names nothing of its own.
struct BotEntryDefaults {
    std::optional<Json> config;  // absent: no configuration held
    Json timeframe;              // null when absent
    Json strategy;               // null when absent
};

}  // namespace zerva::runner
