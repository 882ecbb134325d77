#pragma once
// Helpers shared by the exchange tests: settings restored after each test, and an adapter of the
// test's own.

#include <string>
#include <vector>

#include "common/settings.h"
#include "exchange/bybit_bridge.h"
#include "support/adapter_probe.h"
#include "support/settings_guard.h"

namespace zerva::testing {

inline const std::vector<std::string>& adapter_setting_keys() {
    static const std::vector<std::string> keys = {"BYBIT_API_KEY",
                                                  "BYBIT_API_SECRET",
                                                  "BYBIT_TESTNET_BASE_URL",
                                                  "BYBIT_TICKER_INDEX_MARK_MAX_REL_DEV",
                                                  "SPOT_MIN_BASE_QTY_EPS",
                                                  "SPOT_RESIDUAL_SUBSTANTIAL_FALLBACK",
                                                  "SPOT_SELL_RESIDUAL_MAX_RETRIES",
                                                  "SPOT_POST_SELL_BALANCE_DELAY_SEC",
                                                  "DEMO_MODE"};
    return keys;
}

// One test's adapter (demo off, system clock) over the adapter's settings, erased at the start and
// restored afterwards.
class AdapterScope {
  public:
    AdapterScope() : _settings(adapter_setting_keys()) {
        for (const auto& k : adapter_setting_keys()) {
            common::settings().erase(k);
        }
        probe(adapter)._set_demo_mode(false);
    }
    AdapterScope(const AdapterScope&) = delete;
    AdapterScope& operator=(const AdapterScope&) = delete;

    SettingsGuard& settings() { return _settings; }

  private:
    SettingsGuard _settings;

  public:
    // Declared after the settings guard so that it goes first.
    exchange::BybitAdapter adapter;
};

}  // namespace zerva::testing
