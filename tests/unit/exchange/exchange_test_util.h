#pragma once
// Helpers shared by the exchange tests: settings restored after each test, the adapter's
// process-wide state (shared client, demo flag, clock) put back to production defaults.

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "exchange/bybit_bridge.h"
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

// Adapter state for one test: no shared client, demo off, system clock, restored afterwards.
class AdapterScope {
  public:
    AdapterScope() : _settings(adapter_setting_keys()) {
        for (const auto& k : adapter_setting_keys()) {
            common::settings().erase(k);
        }
        exchange::reset_http_session();
        exchange::_set_demo_mode_for_tests(false);
        exchange::set_adapter_clock(nullptr);
    }
    ~AdapterScope() {
        exchange::reset_http_session();
        exchange::_set_demo_mode_for_tests(false);
        exchange::set_adapter_clock(nullptr);
    }
    AdapterScope(const AdapterScope&) = delete;
    AdapterScope& operator=(const AdapterScope&) = delete;

    SettingsGuard& settings() { return _settings; }

  private:
    SettingsGuard _settings;
};

}  // namespace zerva::testing
