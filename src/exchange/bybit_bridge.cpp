#include "exchange/bybit_bridge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "common/settings.h"
#include "common/text_forms.h"
#include "common/uuid.h"
#include "exchange/order_link.h"

namespace zerva::exchange {

namespace {

using common::format_log;

constexpr std::array<std::string_view, 6> QUOTE_SUFFIXES = {"USDT", "USDC", "USD", "EUR", "BTC", "ETH"};

struct AdapterState {
    std::mutex mutex;
    std::shared_ptr<BybitClient> client;
    std::shared_ptr<common::Clock> clock;
    std::optional<bool> demo;
    std::optional<double> timeout;
};

AdapterState& state() {
    static AdapterState s;
    return s;
}

std::shared_ptr<common::Clock> adapter_clock() {
    std::lock_guard lock(state().mutex);
    return state().clock ? state().clock : common::system_clock();
}

void emit(spdlog::level::level_enum level, const std::string& message) {
    common::get_logger(common::LOGGER_EXCHANGE)
        ->log(spdlog::source_loc{}, level, spdlog::string_view_t(message));
}
void log_info(std::string_view fmt, const std::vector<Json>& args) {
    emit(spdlog::level::info, format_log(fmt, args));
}
void log_debug(std::string_view fmt, const std::vector<Json>& args) {
    emit(spdlog::level::debug, format_log(fmt, args));
}
void log_warning(std::string_view fmt, const std::vector<Json>& args) {
    emit(spdlog::level::warn, format_log(fmt, args));
}
void log_error(std::string_view fmt, const std::vector<Json>& args) {
    emit(spdlog::level::err, format_log(fmt, args));
}

const Json& null_json() {
    static const Json n;
    return n;
}

// obj[key] for an object holding it, null otherwise.
const Json& field(const Json& obj, const char* key) {
    if (obj.is_object()) {
        const auto it = obj.find(key);
        if (it != obj.end()) {
            return *it;
        }
    }
    return null_json();
}

// result.list of an answer; missing or of the wrong type counts as empty.
Json result_list(const Json& answer) {
    const Json& list = field(field(answer, "result"), "list");
    return list.is_array() ? list : Json::array();
}

// The value's text: strings as they are, anything else in its text form.
std::string json_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : common::text_str(value);
}

Json answer(long long ret_code, const std::string& ret_msg, Json result = Json::object()) {
    return Json{{"retCode", ret_code}, {"retMsg", ret_msg}, {"result", std::move(result)}};
}

// Demo answer of open and close: a success envelope plus the status/action/symbol fields.
Json demo_order_answer(const std::string& action, const std::string& symbol, std::optional<double> qty) {
    Json a = answer(0, "DEMO_MODE", Json{{"orderId", "demo-" + common::uuid4()}});
    a["status"] = "demo";
    a["action"] = action;
    a["symbol"] = symbol;
    if (qty) {
        a["qty"] = *qty;
    }
    return a;
}

std::string strip_fixed_10(double value) {
    std::string s = common::text_fixed(value, 10);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') {
            s.pop_back();
        }
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
    }
    return s.empty() ? "0" : s;
}

// An accepted spot buy's answer gains result.qty, the quantity text sent: after a raise to the
// minimum it differs from the one asked for, and the holding to follow is what was bought. The
// exchange's own result carries no such field; one it did carry is left alone.
Json with_sent_qty(Json resp, const std::string& qty_text) {
    if (!resp.is_object() || _answer_ret_code(resp) != 0) {
        return resp;
    }
    Json& result = resp["result"];
    if (result.is_null()) {
        result = Json::object();
    }
    if (result.is_object() && !result.contains("qty")) {
        result["qty"] = qty_text;
    }
    return resp;
}

double threshold_from_row(const std::optional<Json>& row) {
    const double eps = _env_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
    if (row) {
        const auto min_qty = _spot_min_order_qty_amt(*row).first;
        if (min_qty && *min_qty > 0) {
            return std::max(eps, 0.995 * *min_qty);
        }
    }
    return std::max(eps, _env_float("SPOT_RESIDUAL_SUBSTANTIAL_FALLBACK", 1e-06));
}

// How a failed wallet read comes back: as 0.0 (the coin-balance read of the contract), or as an
// error, for callers that must never take a failure for an empty wallet.
enum class WalletRead { swallow, strict };

double coin_balance(const std::string& coin_in, WalletRead mode) {
    const std::string coin = common::to_upper(common::trim(coin_in));
    if (coin.empty() || DEMO_MODE()) {
        return 0.0;
    }
    const auto client = _get_session();
    Json resp;
    try {
        resp = client->get_wallet_balance(Json{{"accountType", "UNIFIED"}, {"coin", coin}});
    } catch (const std::exception& e) {
        if (mode == WalletRead::strict) {
            throw;
        }
        log_warning("[SPOT MODE] wallet balance fetch failed accountType=UNIFIED coin=%s err=%s",
                    {coin, e.what()});
        return 0.0;
    }
    if (!resp.is_object() || _answer_ret_code(resp) != 0) {
        if (mode == WalletRead::strict) {
            const Json& msg = field(resp, "retMsg");
            throw std::runtime_error("Bybit API error: " + (msg.is_null() ? std::string() : json_text(msg)) +
                                     " (code: " + std::to_string(_answer_ret_code(resp)) + ")");
        }
        return 0.0;
    }
    double best = 0.0;
    for (const auto& entry : result_list(resp)) {
        const Json& coins = field(entry, "coin");
        if (!entry.is_object() || !coins.is_array()) {
            continue;
        }
        for (const auto& row : coins) {
            if (row.is_object() && common::to_upper(json_text(field(row, "coin"))) == coin) {
                best = std::max(best, _wallet_coin_spendable_qty(row));
            }
        }
    }
    log_info("[SPOT MODE] wallet balance fetched base_coin=%s free=%s", {coin, best});
    return best;
}

double base_qty(const std::string& symbol, WalletRead mode) {
    const auto [base, quote] = _spot_parse_base_quote(symbol);
    if (base.empty()) {
        log_warning("[SPOT MODE] get_spot_base_qty: symbol non parsabile sym=%r", {symbol});
        return 0.0;
    }
    return coin_balance(base, mode);
}

}  // namespace

// ---- demo flag, clock, client ----

void init_adapter() {
    (void)DEMO_MODE();
}

bool DEMO_MODE() {
    std::lock_guard lock(state().mutex);
    if (!state().demo) {
        state().demo = common::to_lower(common::settings().get("DEMO_MODE").value_or("false")) == "true";
    }
    return *state().demo;
}

void _set_demo_mode_for_tests(std::optional<bool> demo) {
    std::lock_guard lock(state().mutex);
    state().demo = demo;
}

void set_adapter_clock(std::shared_ptr<common::Clock> clock) {
    std::lock_guard lock(state().mutex);
    state().clock = std::move(clock);
}

void _set_request_timeout_for_tests(std::optional<double> seconds) {
    std::lock_guard lock(state().mutex);
    state().timeout = seconds;
}

void reset_http_session() {
    std::lock_guard lock(state().mutex);
    state().client.reset();
}

std::shared_ptr<BybitClient> _get_session() {
    std::lock_guard lock(state().mutex);
    if (state().client) {
        return state().client;
    }
    const auto key = common::settings().get("BYBIT_API_KEY");
    const auto secret = common::settings().get("BYBIT_API_SECRET");
    if (!key || key->empty() || !secret || secret->empty()) {
        throw std::runtime_error(
            "ENV non caricato o variabili mancanti: BYBIT_API_KEY e/o BYBIT_API_SECRET non trovate");
    }
    BybitClientOptions options;
    options.api_key = *key;
    options.api_secret = *secret;
    options.recv_window_ms = BYBIT_RECV_WINDOW_MS;
    options.timeout_seconds = state().timeout.value_or(BYBIT_REQUEST_TIMEOUT_SEC);
    state().client = std::make_shared<BybitClient>(std::move(options));
    return state().client;
}

bool _is_spot(const MarketType& market_type) {
    return common::to_lower(common::trim(market_type.value_or(""))) == "spot";
}

std::string _get_category(const MarketType& market_type) {
    return _is_spot(market_type) ? "spot" : "linear";
}

// ---- number readers ----

double _safe_float(const Json& value, double default_value) {
    if (value.is_null()) {
        return default_value;
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    const std::string text = common::trim(json_text(value));
    if (text.empty()) {
        return default_value;
    }
    return common::parse_double(text).value_or(default_value);
}

double _env_float(const std::string& name, double default_value) {
    const auto raw = common::settings().get(name);
    if (!raw) {
        return default_value;
    }
    const std::string text = common::trim(*raw);
    if (text.empty()) {
        return default_value;
    }
    // A non-finite setting would turn a threshold off or make a wait endless.
    const auto v = common::parse_double(text);
    return v && std::isfinite(*v) ? *v : default_value;
}

std::optional<double> _optional_positive_float(const Json& value) {
    if (value.is_null() || common::trim(json_text(value)).empty()) {
        return std::nullopt;
    }
    const double v = _safe_float(value, 0.0);
    if (v > 0) {
        return v;
    }
    return std::nullopt;
}

long long _answer_ret_code(const Json& answer) {
    const Json& code = field(answer, "retCode");
    if (code.is_boolean()) {
        return code.get<bool>() ? 1 : 0;
    }
    if (code.is_number_integer() || code.is_number_unsigned()) {
        return code.get<long long>();
    }
    if (code.is_number_float()) {
        const double d = code.get<double>();
        return std::isfinite(d) ? static_cast<long long>(d) : -1;
    }
    if (code.is_string()) {
        // Whole numbers only: "0" and " 10001 " read, "0.0" does not.
        std::string t = common::trim(code.get<std::string>());
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (i >= t.size() || t.size() > 18 ||
            !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return -1;
        }
        return std::stoll(t);
    }
    return -1;
}

// ---- market data ----

Json _ticker_row_for_symbol(const Json& rows, const std::string& symbol) {
    const std::string want = common::to_upper(common::trim(symbol));
    Json found = Json::array();
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            const Json& sym = field(row, "symbol");
            const std::string have = sym.is_null() ? "" : common::to_upper(common::trim(json_text(sym)));
            if (have == want) {
                return row;
            }
        }
        // Each shown as quoted text, a missing symbol as '' (it matched as empty too).
        for (const auto& row : rows) {
            if (row.is_object() && found.size() < 8) {
                const Json& sym = field(row, "symbol");
                found.push_back(sym.is_null() ? std::string() : json_text(sym));
            }
        }
    }
    throw std::runtime_error("Ticker row non trovata per symbol=" + common::text_quoted(want) +
                             "; simboli in risposta: " + common::text_repr(found));
}

std::pair<double, bool> _normalize_index_vs_mark(double raw_index, double mark) {
    double threshold = _env_float("BYBIT_TICKER_INDEX_MARK_MAX_REL_DEV", 0.05);
    if (std::isnan(threshold)) {
        threshold = 0.05;
    }
    threshold = std::clamp(threshold, 0.0001, 2.0);
    if (mark > 0) {
        if (raw_index <= 0) {
            return {mark, true};
        }
        if (std::fabs(raw_index - mark) / mark > threshold) {
            return {mark, true};
        }
        return {raw_index, false};
    }
    if (raw_index > 0) {
        return {raw_index, false};
    }
    return {0.0, false};
}

namespace {

// Steps 1 and 2 shared by the last price and the snapshot: the ticker rows of the symbol.
Json ticker_rows(const std::string& symbol, const std::string& category) {
    const auto client = _get_session();
    const Json resp = client->get_tickers(Json{{"category", category}, {"symbol", symbol}});
    Json rows = result_list(resp);
    if (rows.empty()) {
        throw std::runtime_error("Ticker non trovato per " + symbol + ": " + common::text_str(resp));
    }
    return rows;
}

}  // namespace

double get_last_price(const std::string& symbol, const MarketType& market_type) {
    const Json rows = ticker_rows(symbol, _get_category(market_type));
    const Json row = _ticker_row_for_symbol(rows, symbol);
    const double last = _safe_float(field(row, "lastPrice"), 0.0);
    if (!(last > 0)) {
        throw std::runtime_error("LastPrice non valido per " + symbol + ": " + common::text_str(row));
    }
    return last;
}

Json get_linear_ticker_snapshot(const std::string& symbol, const MarketType& market_type) {
    const std::string category = _get_category(market_type);
    const Json rows = ticker_rows(symbol, category);
    const Json row = _ticker_row_for_symbol(rows, symbol);
    const Json& raw_last = field(row, "lastPrice");
    const Json& raw_mark = field(row, "markPrice");
    const Json& raw_index = field(row, "indexPrice");
    const Json& raw_bid = field(row, "bid1Price");
    const Json& raw_ask = field(row, "ask1Price");
    const double mark = _safe_float(raw_mark, 0.0);
    const double index_raw = _safe_float(raw_index, 0.0);
    const auto [index, aligned] = _normalize_index_vs_mark(index_raw, mark);
    log_info(
        "[BYBIT_TICKER] endpoint=/v5/market/tickers category=%s requested_symbol=%s row_symbol=%s "
        "raw_lastPrice=%r raw_markPrice=%r raw_indexPrice=%r raw_bid1Price=%r raw_ask1Price=%r "
        "norm_indexPrice=%s index_aligned_to_mark=%s",
        {category, symbol, field(row, "symbol"), raw_last, raw_mark, raw_index, raw_bid, raw_ask, index,
         aligned});
    return Json{{"symbol", symbol},
                {"last_price", _safe_float(raw_last, 0.0)},
                {"mark_price", mark},
                {"index_price", index},
                {"index_price_raw", index_raw},
                {"index_price_aligned_to_mark", aligned},
                {"bid1", _safe_float(raw_bid, 0.0)},
                {"ask1", _safe_float(raw_ask, 0.0)}};
}

std::string _map_kline_interval(const std::string& interval) {
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> TABLE = {
        {"1", {"1m", "1"}},
        {"3", {"3m", "3"}},
        {"5", {"5m", "5"}},
        {"15", {"15m", "15"}},
        {"30", {"30m", "30"}},
        {"60", {"1h", "60", "60m"}},
        {"120", {"2h", "120", "120m"}},
        {"240", {"4h", "240", "240m"}},
        {"360", {"6h", "360", "360m"}},
        {"720", {"12h", "720", "720m"}},
        {"D", {"1d", "D", "1D", "d"}},
        {"W", {"1w", "W", "1W", "w"}},
        {"M", {"1M", "M", "m"}},
    };
    for (const auto& [exchange, inputs] : TABLE) {
        if (std::find(inputs.begin(), inputs.end(), interval) != inputs.end()) {
            return std::string(exchange);
        }
    }
    return interval;
}

Json get_kline_answer(const std::string& symbol, const std::string& interval, int limit,
                      const MarketType& market_type) {
    const auto client = _get_session();
    const int capped = std::min(limit, 200);
    return client->get_kline(Json{{"category", _get_category(market_type)},
                                  {"symbol", symbol},
                                  {"interval", _map_kline_interval(interval)},
                                  {"limit", std::to_string(capped)}});
}

Json get_klines(const std::string& symbol, const std::string& interval, int limit,
                const MarketType& market_type) {
    const Json resp = get_kline_answer(symbol, interval, limit, market_type);
    const Json rows = result_list(resp);
    Json candles = Json::array();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const Json& row = *it;
        if (!row.is_array()) {
            continue;
        }
        auto at = [&row](std::size_t i) -> const Json& { return i < row.size() ? row[i] : null_json(); };
        candles.push_back(Json{{"startTime", at(0)},
                               {"open", _safe_float(at(1), 0.0)},
                               {"high", _safe_float(at(2), 0.0)},
                               {"low", _safe_float(at(3), 0.0)},
                               {"close", _safe_float(at(4), 0.0)},
                               {"volume", _safe_float(at(5), 0.0)},
                               {"turnover", _safe_float(at(6), 0.0)}});
    }
    return candles;
}

namespace {

std::optional<Json> open_position_row(const std::string& symbol, const MarketType& market_type) {
    const auto client = _get_session();
    const Json resp =
        client->get_positions(Json{{"category", _get_category(market_type)}, {"symbol", symbol}});
    for (const auto& row : result_list(resp)) {
        if (row.is_object() && _safe_float(field(row, "size"), 0.0) > 0) {
            return row;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Json> get_positions(const std::string& symbol, const MarketType& market_type) {
    if (_is_spot(market_type)) {
        log_info("[SPOT MODE] skipping positions", {});
        return std::nullopt;
    }
    return open_position_row(symbol, market_type);
}

std::optional<Json> snapshot_open_position(const std::string& symbol, const MarketType& market_type) {
    if (_is_spot(market_type)) {
        log_info("[SPOT MODE] skipping positions", {});
        return std::nullopt;
    }
    const auto row = open_position_row(symbol, market_type);
    if (!row) {
        return std::nullopt;
    }
    return _snapshot_from_position_row(*row);
}

Json _snapshot_from_position_row(const Json& row) {
    const Json& avg = field(row, "avgPrice");
    const bool avg_usable = !avg.is_null() && !(avg.is_string() && avg.get<std::string>().empty());
    const Json& lev_raw = field(row, "leverage");
    Json leverage;
    if (!lev_raw.is_null()) {
        std::string text = common::trim(json_text(lev_raw));
        text.erase(std::remove(text.begin(), text.end(), 'x'), text.end());
        const auto n = common::parse_double(text);
        if (n && std::isfinite(*n)) {
            leverage = static_cast<long long>(std::trunc(*n));
        }
    }
    const Json& trade_mode = field(row, "tradeMode");
    Json margin_mode;
    if (!trade_mode.is_null()) {
        const std::string tm = common::trim(json_text(trade_mode));
        margin_mode = tm == "0" ? "cross" : tm == "1" ? "isolated" : "raw:" + tm;
    }
    return Json{{"symbol", field(row, "symbol")},
                {"side", field(row, "side")},
                {"size", _safe_float(field(row, "size"), 0.0)},
                {"avg_price", _safe_float(avg_usable ? avg : field(row, "entryPrice"), 0.0)},
                {"leverage", leverage},
                {"leverage_raw", lev_raw},
                {"margin_mode", margin_mode},
                {"tradeMode_raw", trade_mode},
                {"stop_loss_raw", field(row, "stopLoss")},
                {"take_profit_raw", field(row, "takeProfit")}};
}

// ---- spot quantity rules ----

std::optional<Json> _fetch_spot_instrument_row(const std::string& symbol) {
    try {
        const auto client = _get_session();
        const Json resp = client->get_instruments_info(Json{{"category", "spot"}, {"symbol", symbol}});
        const Json rows = result_list(resp);
        if (rows.empty()) {
            log_warning("[SPOT MODE] instruments-info empty symbol=%s resp=%s", {symbol, resp});
            return std::nullopt;
        }
        return _ticker_row_for_symbol(rows, symbol);
    } catch (const std::exception& e) {
        common::log_exception(
            common::get_logger(common::LOGGER_EXCHANGE),
            format_log("[SPOT MODE] instruments-info failed symbol=%s err=%s", {symbol, e.what()}),
            spdlog::level::warn);
        return std::nullopt;
    }
}

Json _spot_lot_size_filter(const Json& row) {
    const Json& lot = field(row, "lotSizeFilter");
    return lot.is_object() ? lot : Json::object();
}

std::pair<std::optional<double>, std::optional<double>> _spot_min_order_qty_amt(const Json& row) {
    const Json lot = _spot_lot_size_filter(row);
    auto read = [&](const char* key) {
        auto v = _optional_positive_float(field(lot, key));
        return v ? v : _optional_positive_float(field(row, key));
    };
    return {read("minOrderQty"), read("minOrderAmt")};
}

int _spot_qty_decimals_from_lot_filter(const Json& lot_filter) {
    const Json& bp = field(lot_filter, "basePrecision");
    if (bp.is_null()) {
        return 8;
    }
    const std::string text = common::trim(json_text(bp));
    // A blank step says as little as a missing one.
    if (text.empty()) {
        return 8;
    }
    const auto dot = text.find('.');
    return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

std::string _format_spot_order_qty(double qty, const Json& lot_filter) {
    const int d = std::clamp(_spot_qty_decimals_from_lot_filter(lot_filter), 0, 16);
    const double rounded = common::parse_double(common::text_fixed(qty, d)).value_or(qty);
    return strip_fixed_10(rounded);
}

std::optional<std::pair<double, Json>> _spot_prepare_qty_before_place(const std::string& symbol, double qty) {
    const auto row = _fetch_spot_instrument_row(symbol);
    if (!row) {
        return std::make_pair(qty, Json::object());
    }
    const Json lot = _spot_lot_size_filter(*row);
    const auto [min_qty, min_amt] = _spot_min_order_qty_amt(*row);
    const double price = get_last_price(symbol, "spot");
    const double value = qty * price;

    std::vector<std::string> parts;
    if (min_amt) {
        parts.push_back("minOrderAmt=" + common::text_float(*min_amt));
    }
    if (min_qty) {
        parts.push_back("minOrderQty=" + common::text_float(*min_qty));
    }
    Json entries = Json::object();
    for (const char* key : {"basePrecision", "minOrderQty", "maxOrderQty", "minOrderAmt", "maxOrderAmt"}) {
        if (lot.contains(key)) {
            entries[key] = lot[key];
        }
    }
    if (!entries.empty()) {
        parts.push_back("lotSizeFilter=" + common::text_repr(entries));
    }
    std::string min_text;
    for (const auto& p : parts) {
        min_text += (min_text.empty() ? "" : " ") + p;
    }
    log_info("[SPOT MODE] min check → qty=%s, notional=%s, min=%s",
             {qty, value, min_text.empty() ? std::string("(none)") : min_text});

    if (min_amt && value < *min_amt) {
        log_info("[SPOT MODE] order skipped: below min notional", {});
        log_info("[SPOT MODE] order skipped (too small)", {});
        return std::nullopt;
    }
    double out = qty;
    if (min_qty && qty < *min_qty) {
        log_info("[SPOT MODE] qty too small, adjusting to minOrderQty", {});
        out = *min_qty;
    }
    return std::make_pair(out, lot);
}

double _wallet_coin_spendable_qty(const Json& coin_row) {
    for (const char* key :
         {"availableToTrade", "transferBalance", "availableBalance", "availableToWithdraw"}) {
        const double v = _safe_float(field(coin_row, key), 0.0);
        if (v > 0) {
            return v;
        }
    }
    const double rest =
        _safe_float(field(coin_row, "walletBalance"), 0.0) - _safe_float(field(coin_row, "locked"), 0.0);
    return std::max(0.0, rest);
}

std::pair<std::string, std::optional<std::string>> _spot_parse_base_quote(
    const std::optional<std::string>& symbol) {
    if (!symbol || symbol->empty()) {
        return {"", std::nullopt};
    }
    const std::string s = common::to_upper(common::trim(*symbol));
    for (const auto quote : QUOTE_SUFFIXES) {
        if (s.size() > quote.size() && s.compare(s.size() - quote.size(), quote.size(), quote) == 0) {
            return {s.substr(0, s.size() - quote.size()), std::string(quote)};
        }
    }
    return {s, std::nullopt};
}

double get_spot_available_base_balance(const std::string& coin) {
    return coin_balance(coin, WalletRead::swallow);
}

double get_spot_base_qty(const std::string& symbol) {
    return base_qty(symbol, WalletRead::swallow);
}

double get_spot_available_base_balance_strict(const std::string& coin) {
    return coin_balance(coin, WalletRead::strict);
}

double get_spot_base_qty_strict(const std::string& symbol) {
    return base_qty(symbol, WalletRead::strict);
}

double _spot_substantial_residual_threshold(const std::string& symbol) {
    return threshold_from_row(_fetch_spot_instrument_row(symbol));
}

// ---- orders ----

std::string _linear_qty_str(double qty) {
    return common::text_float(qty);
}

std::optional<Json> _place_market(const std::string& symbol, const std::string& side, double qty,
                                  bool reduce_only, const MarketType& market_type) {
    const auto client = _get_session();
    // Written so that NaN fails too.
    if (!(qty > 0)) {
        throw std::runtime_error("qty deve essere > 0");
    }
    if (_is_spot(market_type)) {
        const auto prepared = _spot_prepare_qty_before_place(symbol, qty);
        if (!prepared) {
            return std::nullopt;
        }
        const std::string qty_text = _format_spot_order_qty(prepared->first, prepared->second);
        log_debug("[SPOT MODE] submit spot market side=%s qty=%s", {side, qty_text});
        const Json params{{"category", "spot"}, {"symbol", symbol},
                          {"side", side},       {"orderType", "Market"},
                          {"qty", qty_text},    {"marketUnit", "baseCoin"},
                          {"isLeverage", 0},    {"orderLinkId", _next_order_link_id()}};
        if (common::to_lower(common::trim(side)) == "buy") {
            log_info("[SPOT MODE] placing spot BUY order with baseCoin qty=%s", {qty_text});
            log_info("[SPOT MODE] spot BUY params: %s", {params});
            return with_sent_qty(place_order_once(*client, params), qty_text);
        }
        log_info("[SPOT MODE] placing spot SELL order with baseCoin qty=%s", {qty_text});
        log_info("[SPOT MODE] spot SELL params: %s", {params});
        Json resp = place_order_once(*client, params);
        log_info("[SPOT MODE] spot SELL response: %s", {resp});
        return resp;
    }
    const Json params{{"category", _get_category(market_type)},
                      {"symbol", symbol},
                      {"side", side},
                      {"orderType", "Market"},
                      {"qty", _linear_qty_str(qty)},
                      {"reduceOnly", reduce_only},
                      {"orderLinkId", _next_order_link_id()}};
    return place_order_once(*client, params);
}

std::optional<Json> spot_market_sell_wallet_qty(const std::string& symbol, double max_base_qty,
                                                const MarketType& market_type) {
    if (!_is_spot(market_type)) {
        log_error("[SPOT MODE] spot_market_sell_wallet_qty called with non-spot market_type=%s",
                  {market_type ? Json(*market_type) : Json()});
        return answer(-1, "not_spot_market");
    }
    if (DEMO_MODE()) {
        return answer(0, "DEMO_MODE", Json{{"orderId", "demo-spot-sell"}});
    }
    const std::string sym = common::trim(symbol);
    double retries = _env_float("SPOT_SELL_RESIDUAL_MAX_RETRIES", 2);
    if (!std::isfinite(retries)) {
        retries = 2;
    }
    const long long extra = static_cast<long long>(std::trunc(std::clamp(retries, -1e6, 1e6)));
    const long long attempts = std::max(1LL, 1 + std::max(0LL, extra));
    const double eps = _env_float("SPOT_MIN_BASE_QTY_EPS", 1e-08);
    // One instrument read serves the threshold and the quantity step.
    const auto instrument = _fetch_spot_instrument_row(sym);
    const double threshold = threshold_from_row(instrument);
    // Less than one quantity step cannot be sold by any order: once that is all that is left of
    // the goal, the sell-out is complete, whatever the threshold says.
    const double one_step =
        std::pow(10.0, -std::clamp(_spot_qty_decimals_from_lot_filter(
                                       instrument ? _spot_lot_size_filter(*instrument) : Json::object()),
                                   0, 16));
    const bool capped = max_base_qty > 0;
    log_info("[SPOT MODE] SELL requested symbol=%s max_base_qty=%s attempts_cap=%s",
             {sym, max_base_qty, attempts});

    // A capped sale of a wallet larger than the cap is done once the cap is sold (the wallet
    // dropped by it); only what is left of the cap is offered again. Otherwise the whole wallet
    // is the goal, as for an uncapped sale.
    std::optional<double> first_available;
    bool cap_smaller_than_wallet = false;
    double executed_total = 0.0;
    auto sold_so_far = [&](double wallet_now) {
        return std::max({0.0, *first_available - wallet_now, executed_total});
    };
    // What is still to be sold with the wallet at `wallet_now`.
    auto outstanding = [&](double wallet_now) {
        return cap_smaller_than_wallet ? std::max(0.0, max_base_qty - sold_so_far(wallet_now)) : wallet_now;
    };

    std::optional<Json> last_answer;
    auto with_remaining = [](const Json& resp, double remaining) {
        Json out = resp;
        Json result = field(resp, "result").is_object() ? resp["result"] : Json::object();
        result["remainingBaseAfterClose"] = remaining;
        out["result"] = std::move(result);
        return out;
    };

    for (long long n = 1; n <= attempts; ++n) {
        const double available = base_qty(sym, WalletRead::strict);
        if (!first_available) {
            first_available = available;
            cap_smaller_than_wallet = capped && available > max_base_qty;
        }
        double target = capped ? std::min(available, max_base_qty) : available;
        if (cap_smaller_than_wallet) {
            target = std::min(available, outstanding(available));
        }
        log_info("[SPOT MODE] selling base asset qty=%s (attempt %s/%s avail=%s)",
                 {target, n, attempts, available});

        // A quantity rounded up past the wallet (or the cap) would be refused (or oversell), so
        // it is cut down to the instrument's step instead; what is left below one step cannot be
        // traded. Nor can a capped remainder that the minimum quantity would raise past the cap.
        bool below_step = false;
        if (instrument && target > eps) {
            const Json lot = _spot_lot_size_filter(*instrument);
            const double sent = common::parse_double(_format_spot_order_qty(target, lot)).value_or(target);
            if (sent > target) {
                const double step =
                    std::pow(10.0, std::clamp(_spot_qty_decimals_from_lot_filter(lot), 0, 16));
                target = std::floor(target * step * (1 + 1e-12)) / step;
                below_step = target <= eps;
            }
            const auto min_qty = _spot_min_order_qty_amt(*instrument).first;
            below_step = below_step || (capped && min_qty && target < *min_qty);
        }

        if (target <= eps && !below_step) {
            if (n == 1) {
                log_info("[SPOT MODE] SELL skipped: zero spendable base on first attempt", {});
                return std::nullopt;
            }
            const double now = base_qty(sym, WalletRead::strict);
            log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (post-retry idle)", {now});
            return last_answer ? with_remaining(*last_answer, now) : answer(0, "OK");
        }

        const auto placed = below_step ? std::nullopt : _place_market(sym, "Sell", target, false, "spot");
        if (!placed) {
            const double now = base_qty(sym, WalletRead::strict);
            log_warning("[SPOT MODE] spot SELL not placed (below min / prep None) remaining_base_qty=%s",
                        {now});
            // Capped: the unsold rest of the cap is dust only once part of the cap was sold.
            const bool dust =
                cap_smaller_than_wallet ? (n > 1 && outstanding(now) <= threshold) : now <= threshold;
            if (last_answer && outstanding(now) < one_step) {
                return with_remaining(*last_answer, now);
            }
            if (dust) {
                return answer(0, "SPOT_RESIDUAL_DUST_UNTRADABLE", Json{{"remainingBase", now}});
            }
            return answer(-1, "SPOT_SELL_PREP_FAILED_WITH_SUBSTANTIAL_BALANCE", Json{{"remainingBase", now}});
        }
        const long long code = _answer_ret_code(*placed);
        if (code != 0) {
            log_error("[SPOT MODE] spot SELL exchange error retCode=%s body=%s", {code, *placed});
            return placed->is_object() ? *placed : answer(-1, "invalid_response");
        }
        last_answer = *placed;

        adapter_clock()->sleep(std::max(0.0, _env_float("SPOT_POST_SELL_BALANCE_DELAY_SEC", 0.35)));
        const double after = base_qty(sym, WalletRead::strict);
        log_info("[SPOT MODE] post-sell balance symbol=%s free=%s", {sym, after});

        if (const auto oid = spot_order_id_from_response(*placed)) {
            if (const auto order = spot_fetch_order_row(sym, *oid)) {
                const Json& raw_status = field(*order, "orderStatus");
                const std::string status = raw_status.is_null() ? "" : common::trim(json_text(raw_status));
                const Json& executed = field(*order, "cumExecQty");
                const Json& leaves = field(*order, "leavesQty");
                const double remaining = _safe_float(leaves, 0.0);
                executed_total += std::max(0.0, _safe_float(executed, 0.0));
                static const std::array<std::string_view, 4> FINAL = {"Filled", "PartiallyFilledCanceled",
                                                                      "Cancelled", "Deactivated"};
                if (!status.empty() && std::find(FINAL.begin(), FINAL.end(), status) == FINAL.end()) {
                    log_info("[SPOT MODE] spot SELL order status=%s cumExecQty=%s leavesQty=%s",
                             {status, executed, leaves});
                }
                if (status == "PartiallyFilledCanceled" || (remaining > eps && after > eps)) {
                    log_warning("[SPOT MODE] spot SELL partially filled or cancelled leaves=%s wallet=%s",
                                {leaves, after});
                }
            }
        }

        if (outstanding(after) <= threshold) {
            log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (within substantial threshold)",
                     {after});
            return with_remaining(*placed, after);
        }
        if (outstanding(after) < one_step) {
            log_info("[SPOT MODE] spot SELL completed, remaining base_qty=%s (below one quantity step)",
                     {after});
            return with_remaining(*placed, after);
        }
        if (n < attempts) {
            log_warning("[SPOT MODE] retrying residual sell remaining_wallet=%s attempt_next=%s",
                        {after, n + 1});
            continue;
        }
        log_error("[SPOT MODE] spot SELL close incomplete substantial residual base_qty=%s threshold=%s",
                  {after, threshold});
        return answer(-1, "SPOT_CLOSE_RESIDUAL_REMAINS",
                      Json{{"remainingBase", after}, {"lastPlaceOrder", *placed}});
    }
    return last_answer;  // not reached: the last attempt always returns
}

std::optional<Json> open_long(const std::string& symbol, double qty, const MarketType& market_type) {
    if (DEMO_MODE()) {
        return demo_order_answer("OPEN_LONG", symbol, qty);
    }
    return _place_market(symbol, "Buy", qty, false, market_type);
}

std::optional<Json> open_short(const std::string& symbol, double qty, const MarketType& market_type) {
    if (DEMO_MODE()) {
        return demo_order_answer("OPEN_SHORT", symbol, qty);
    }
    if (_is_spot(market_type)) {
        // A cap of 0 means "the whole wallet" to the sell-out; an opening order of 0 must not.
        if (!(qty > 0)) {
            throw std::runtime_error("qty deve essere > 0");
        }
        return spot_market_sell_wallet_qty(symbol, qty, "spot");
    }
    return _place_market(symbol, "Sell", qty, false, market_type);
}

std::optional<Json> close_position(const std::string& symbol, const MarketType& market_type) {
    if (DEMO_MODE()) {
        return demo_order_answer("CLOSE_POSITION", symbol, std::nullopt);
    }
    if (_is_spot(market_type)) {
        log_info("[SPOT MODE] close_position: flatten spot wallet via market SELL", {});
        return spot_market_sell_wallet_qty(symbol, 0.0, "spot");
    }
    const auto position = get_positions(symbol, market_type);
    if (!position) {
        return std::nullopt;
    }
    const double size = _safe_float(field(*position, "size"), 0.0);
    if (!(size > 0)) {
        return std::nullopt;
    }
    const std::string side = common::to_lower(json_text(field(*position, "side"))) == "buy" ? "Sell" : "Buy";
    return _place_market(symbol, side, size, true, market_type);
}

Json set_trading_stop_prices(const std::string& symbol, double stop_loss, double take_profit,
                             int position_idx, const MarketType& market_type) {
    if (DEMO_MODE()) {
        return answer(-1, "DEMO_MODE: set_trading_stop_prices not sent");
    }
    if (_is_spot(market_type)) {
        log_info("[SPOT MODE] skipping TP/SL", {});
        return answer(0, "SPOT_MODE_SKIP_TPSL");
    }
    if (!(stop_loss > 0) || !(take_profit > 0)) {
        throw std::runtime_error("stop_loss/take_profit devono essere > 0: sl=" +
                                 common::text_float(stop_loss) + " tp=" + common::text_float(take_profit));
    }
    const auto client = _get_session();
    return client->set_trading_stop(Json{{"category", _get_category(market_type)},
                                         {"symbol", symbol},
                                         {"stopLoss", _price_str_for_bybit(stop_loss)},
                                         {"takeProfit", _price_str_for_bybit(take_profit)},
                                         {"tpTriggerBy", "LastPrice"},
                                         {"slTriggerBy", "LastPrice"},
                                         {"tpOrderType", "Market"},
                                         {"slOrderType", "Market"},
                                         {"tpslMode", "Full"},
                                         {"positionIdx", position_idx}});
}

std::string _price_str_for_bybit(double price) {
    return strip_fixed_10(price);
}

std::optional<Json> spot_fetch_order_row(const std::string& symbol, const std::string& order_id) {
    const std::string oid = common::trim(order_id);
    if (DEMO_MODE() || oid.empty()) {
        return std::nullopt;
    }
    const auto client = _get_session();
    const Json params{{"category", "spot"}, {"symbol", common::trim(symbol)}, {"orderId", oid}, {"limit", 1}};
    try {
        const Json rows = result_list(client->get_open_orders(params));
        if (!rows.empty() && rows[0].is_object()) {
            return rows[0];
        }
    } catch (const std::exception&) {
        // The history below answers for orders that are no longer open.
    }
    try {
        const Json rows = result_list(client->get_order_history(params));
        if (!rows.empty() && rows[0].is_object()) {
            return rows[0];
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> spot_order_id_from_response(const Json& answer_in) {
    if (!answer_in.is_object() || _answer_ret_code(answer_in) != 0) {
        return std::nullopt;
    }
    const Json& oid = field(field(answer_in, "result"), "orderId");
    if (oid.is_null()) {
        return std::nullopt;
    }
    const std::string text = common::trim(json_text(oid));
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace zerva::exchange
