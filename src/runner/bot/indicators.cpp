// The bot's indicators (plain averages over the last `period` values, each result rounded) and the
// order quantity from the configured risk percentage.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "runner/bot/bot_engine.h"
#include "runner/bot/bot_values.h"

namespace zerva::runner {

namespace {

constexpr long long MIN_LEVERAGE = 1;
constexpr long long MAX_LEVERAGE = 125;

}  // namespace

namespace bot {

double round_to(double value, int decimals) {
    // printf rounds the exact binary value with ties to even, as the system's rounding does.
    return std::strtod(common::text_fixed(value, decimals).c_str(), nullptr);
}

}  // namespace bot

std::optional<double> BotEngine::_calculate_rsi(const std::vector<double>& closes, int period) {
    if (period <= 0 || closes.size() < static_cast<std::size_t>(period) + 1) {
        return std::nullopt;
    }
    try {
        double gain = 0.0;
        double loss = 0.0;
        for (std::size_t i = closes.size() - static_cast<std::size_t>(period); i < closes.size(); ++i) {
            const double change = closes[i] - closes[i - 1];
            if (change > 0.0) {
                gain += change;
            } else if (change < 0.0) {
                loss -= change;
            }
        }
        const double avg_gain = gain / period;
        const double avg_loss = loss / period;
        if (avg_loss == 0.0) {
            return 100.0;
        }
        const double rs = avg_gain / avg_loss;
        const double rsi = 100.0 - 100.0 / (1.0 + rs);
        if (!std::isfinite(rsi)) {
            throw std::runtime_error("non-finite RSI");
        }
        return bot::round_to(rsi, 2);
    } catch (const std::exception& e) {
        common::service_logger()->error("[RSI_CALC] Errore calcolo RSI: {}", e.what());
        return std::nullopt;
    }
}

std::optional<double> BotEngine::_calculate_atr(const std::vector<BotCandle>& candles, int period) {
    if (period <= 0 || candles.size() < static_cast<std::size_t>(period) + 1) {
        return std::nullopt;
    }
    try {
        double sum = 0.0;
        const std::size_t first_counted = candles.size() - static_cast<std::size_t>(period);
        // Every true range is formed, as a candle without a high or low anywhere fails the value.
        for (std::size_t i = 1; i < candles.size(); ++i) {
            const BotCandle& c = candles[i];
            if (std::isnan(c.high) || std::isnan(c.low)) {
                throw std::runtime_error("candle without high/low at index " + std::to_string(i));
            }
            const double prev_close = candles[i - 1].close;
            const double tr =
                std::max({c.high - c.low, std::fabs(c.high - prev_close), std::fabs(c.low - prev_close)});
            if (i >= first_counted) {
                sum += tr;
            }
        }
        return bot::round_to(sum / period, 8);
    } catch (const std::exception& e) {
        common::service_logger()->error("[ATR_CALC] Errore calcolo ATR: {}", e.what());
        return std::nullopt;
    }
}

std::optional<double> BotEngine::_calculate_ema(const std::vector<double>& closes, int period) {
    if (period <= 0 || closes.size() < static_cast<std::size_t>(period)) {
        return std::nullopt;
    }
    try {
        const auto n = static_cast<std::size_t>(period);
        double seed = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            seed += closes[i];
        }
        double ema = seed / period;
        const double k = 2.0 / (period + 1);
        for (std::size_t i = n; i < closes.size(); ++i) {
            ema = (closes[i] - ema) * k + ema;
        }
        if (!std::isfinite(ema)) {
            throw std::runtime_error("non-finite EMA");
        }
        return bot::round_to(ema, 2);
    } catch (const std::exception& e) {
        common::service_logger()->error("[EMA_CALC] Errore calcolo EMA: {}", e.what());
        return std::nullopt;
    }
}

std::string BotEngine::_fmt_value(const Json& value, int decimals) {
    if (value.is_null()) {
        return common::text_none();
    }
    if (value.is_number()) {
        const double d = value.get<double>();
        if (decimals == 0) {
            if (value.is_number_integer()) {
                return value.dump();
            }
            if (std::isfinite(d)) {
                return common::text_fixed(std::trunc(d), 0);
            }
            return common::text_str(value);
        }
        return common::text_fixed(d, decimals);
    }
    return common::text_str(value);
}

namespace {

// Balance from the first wallet entry: totalAvailableBalance, else totalWalletBalance.
double read_wallet_balance(const exchange::BybitAdapter& adapter) {
    const auto client = adapter._get_session();
    if (!client) {
        throw std::runtime_error("exchange client unavailable");
    }
    const Json answer = client->get_wallet_balance(Json{{"accountType", "UNIFIED"}});
    if (exchange::_answer_ret_code(answer) != 0) {
        // A refused read is a failed read, never an empty wallet.
        throw std::runtime_error("retCode=" + common::text_str(common::field(answer, "retCode")) +
                                 " retMsg=" + common::text_str(common::field(answer, "retMsg")));
    }
    const Json& list = common::field(common::field(answer, "result"), "list");
    if (!list.is_array() || list.empty()) {
        return 0.0;
    }
    const Json& value = common::first_filled(list.front(), {"totalAvailableBalance", "totalWalletBalance"});
    if (value.is_null()) {
        return 0.0;
    }
    const auto balance = common::read_number(value);
    if (!balance) {
        throw std::runtime_error("unreadable balance " + common::text_repr(value));
    }
    return *balance;
}

// A string must be a decimal number ("2%" is refused); a missing value gives the default.
double read_risk(const Json& value) {
    if (value.is_null()) {
        return 1.0;
    }
    const auto risk = common::read_number(value);
    if (!risk) {
        throw std::invalid_argument("could not convert risk_pct to float: " + common::text_repr(value));
    }
    return *risk;
}

long long read_leverage(const Json& value) {
    long long leverage = 1;
    if (!value.is_null()) {
        const auto read = common::read_integer(value);
        if (!read) {
            throw std::invalid_argument("invalid literal for int() with base 10: " +
                                        common::text_repr(value));
        }
        leverage = *read;
    }
    return std::clamp(leverage, MIN_LEVERAGE, MAX_LEVERAGE);
}

double qty_step_for(const std::string& symbol) {
    const std::string upper = common::to_upper(symbol);
    if (upper.find("BTC") != std::string::npos) {
        return 0.001;
    }
    if (upper.find("ETH") != std::string::npos) {
        return 0.01;
    }
    return 0.1;
}

}  // namespace

BotEngine::PositionSizing BotEngine::_compute_position_qty_from_risk(const std::string& symbol,
                                                                     double current_price,
                                                                     const Json& risk_pct,
                                                                     const Json& leverage_value,
                                                                     const Json& market_type) {
    auto log = common::service_logger();
    double balance = 0.0;
    if (_ctx.bridge_available()) {
        try {
            balance = read_wallet_balance(_ctx.exchange);
        } catch (const std::exception& e) {
            log->warn("[POSITION SIZE] get_wallet_balance failed: {}, using fallback qty", e.what());
            balance = 0.0;
        }
    }
    const double risk = read_risk(risk_pct);
    const long long leverage = read_leverage(leverage_value);
    const bool futures = _ctx.market_type_is_futures(market_type);
    const double step = qty_step_for(symbol);

    PositionSizing sizing;
    Json& d = sizing.details;
    d["available_balance"] = balance;
    d["risk_pct"] = risk;
    d["leverage"] = leverage;
    d["market_type"] = market_type;
    d["current_price"] = current_price;

    if (balance <= 0.0 || current_price <= 0.0 || risk <= 0.0) {
        const std::string fallback = "available_balance=" + common::text_float(balance) +
                                     " or price=" + common::text_float(current_price) +
                                     " or risk_pct=" + common::text_float(risk) +
                                     " invalid, using qty_min=" + common::text_float(step);
        d["capital_to_use"] = 0.0;
        d["notional_target"] = 0.0;
        d["qty_raw"] = 0.0;
        d["qty_final"] = step;
        d["fallback"] = fallback;
        log->info("[POSITION SIZE] {}", fallback);
        sizing.qty = step;
        return sizing;
    }

    const double capital = balance * risk / 100.0;
    const double notional = futures ? capital * static_cast<double>(leverage) : capital;
    const double qty_raw = notional / current_price;
    // nearbyint in the default rounding mode rounds half to even, as the sizing rule asks.
    double qty = std::nearbyint(qty_raw / step) * step;
    qty = std::max(qty, step);
    qty = bot::round_to(qty, 4);

    d["capital_to_use"] = capital;
    d["notional_target"] = notional;
    d["qty_raw"] = qty_raw;
    d["qty_final"] = qty;
    d["qty"] = qty;
    log->info(
        "[POSITION SIZE] available_balance={} risk_pct={} capital_to_use={} leverage={} market_type={} "
        "notional_target={} price={} qty_raw={} qty_final={}",
        common::text_float(balance), common::text_float(risk), common::text_float(capital),
        std::to_string(leverage), common::text_repr(market_type), common::text_float(notional),
        common::text_float(current_price), common::text_float(qty_raw), common::text_float(qty));
    sizing.qty = qty;
    return sizing;
}

}  // namespace zerva::runner
