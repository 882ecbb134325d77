// The unified wallet: margin, unrealised profit and the balance rows.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "sandbox/exchange/exchange_book.h"
#include "sandbox/exchange/exchange_book_rules.h"

namespace zerva::sandbox::sim {

using zerva::Json;
using namespace detail;

namespace {

// Turns a comma-separated list into upper-case names, with spaces and empty items dropped: "
// usdt,,btc" gives USDT and BTC. Text with no names in it, such as ",", gives an empty list.
std::vector<std::string> split_upper(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        std::string up;
        for (const char c : item) {
            if (c != ' ') {
                // The cast to unsigned char matters because std::toupper is undefined for negative
                // char values.
                up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            }
        }
        if (!up.empty()) {
            out.push_back(up);
        }
    }
    return out;
}

}  // namespace

// Profit is judged against the mark price, and the side's sign flips it for shorts: a Sell of 2
// entered at 100 with the mark at 90 gives (90 - 100) * 2 * -1 = 20. An index without a position
// entry makes at() throw.
double ExchangeBook::unrealised(std::size_t i) const {
    const Position& pos = _positions.at(i);
    if (pos.size <= kEps) {
        return 0.0;
    }
    return (_engine.quote(i).mark - pos.avg) * pos.size * sign_of(pos.side);
}

// Margin is based on the entry price, so it does not move with the mark: size 2 at 100 with
// leverage 10 holds 20. A flat position returns 0 before its leverage is used as a divisor.
double ExchangeBook::position_im(std::size_t i) const {
    const Position& pos = _positions.at(i);
    return pos.size <= kEps ? 0.0 : pos.size * pos.avg / pos.leverage;
}

// Profits and losses of different positions offset each other in this sum.
double ExchangeBook::total_upl() const {
    double sum = 0;
    for (const auto& [i, pos] : _positions) {
        sum += unrealised(i);
    }
    return sum;
}

double ExchangeBook::total_im() const {
    double sum = 0;
    for (const auto& [i, pos] : _positions) {
        sum += position_im(i);
    }
    return sum;
}

// USDT and USDC count as exactly one dollar. Other coins take the last price of their USDT pair,
// spot before linear. A coin with neither pair is worth 0, so it adds nothing to the account
// totals.
double ExchangeBook::coin_usd(const std::string& coin) const {
    if (coin == "USDT" || coin == "USDC") {
        return 1.0;
    }
    for (const std::string category : {"spot", "linear"}) {
        if (auto i = find_instrument(category, coin + "USDT")) {
            return _engine.quote(*i).last;
        }
    }
    return 0.0;
}

// An open loss lowers what is available, but an open profit does not raise it. With a balance of
// 1000 and margin of 200, a loss of 50 leaves 750, while a profit of 50 leaves 800. The result
// never drops below 0.
double ExchangeBook::usdt_available() const {
    const auto it = _wallet.find("USDT");
    const double balance = it == _wallet.end() ? 0.0 : it->second;
    return std::max(0.0, balance + std::min(0.0, total_upl()) - total_im());
}

// Builds the account's totals and its coin rows in one pass. The `coins` filter narrows only the
// rows, and an empty filter keeps them all. Unrealised profit and position margin are booked
// entirely to the USDT row.
Json ExchangeBook::account_row(const std::vector<std::string>& coins, const std::string& account_type) const {
    const double upl = total_upl();
    const double im = total_im();
    double mm = 0;
    for (const auto& [i, pos] : _positions) {
        // Maintenance margin follows the mark price, unlike initial margin: size 2 at a mark of
        // 100 adds 200 * 0.005 = 1.
        mm += pos.size * _engine.quote(i).mark * kMaintenanceRate;
    }
    double total_wallet = 0;
    double total_equity = 0;
    Json coin_rows = Json::array();
    for (const auto& [coin, balance] : _wallet) {
        const double usd = coin_usd(coin);
        const bool usdt = coin == "USDT";
        const double equity = balance + (usdt ? upl : 0.0);
        // The totals are added before the two skips below, so coins left out of the rows still
        // count.
        total_wallet += balance * usd;
        total_equity += equity * usd;
        // USDT with no balance keeps its row while open positions carry a profit or loss, since
        // that row is where the amount is shown.
        if (std::fabs(balance) <= kEps && !(usdt && std::fabs(upl) > kEps)) {
            continue;  // the exchange leaves zero-balance coins out
        }
        if (!coins.empty() && std::find(coins.begin(), coins.end(), coin) == coins.end()) {
            continue;
        }
        double cum_realised = 0;
        if (usdt) {
            for (const auto& [i, pos] : _positions) {
                cum_realised += pos.cum_realised;
            }
        }
        // availableToWithdraw is deprecated and comes blank for most coins: a client must fall
        // back on walletBalance - locked. USDT keeps it, holding what margin leaves free.
        const std::string available = usdt ? trimmed(usdt_available()) : "";
        coin_rows.push_back(Json{{"coin", coin},
                                 {"equity", trimmed(equity)},
                                 {"usdValue", trimmed(equity * usd)},
                                 {"walletBalance", trimmed(balance)},
                                 {"free", ""},
                                 {"locked", "0"},
                                 {"spotHedgingQty", "0"},
                                 {"borrowAmount", "0"},
                                 {"availableToWithdraw", available},
                                 {"accruedInterest", "0"},
                                 {"totalOrderIM", "0"},
                                 {"totalPositionIM", trimmed(usdt ? im : 0.0)},
                                 {"totalPositionMM", trimmed(usdt ? mm : 0.0)},
                                 {"unrealisedPnl", trimmed(usdt ? upl : 0.0)},
                                 {"cumRealisedPnl", trimmed(cum_realised)},
                                 {"bonus", "0"},
                                 {"marginCollateral", true},
                                 {"collateralSwitch", true}});
    }
    // With a USDT entry in the wallet this equals total_equity, because USDT is valued at 1. The
    // margin rates below divide by it only when it is positive and are 0 otherwise.
    const double margin_balance = total_wallet + upl;
    return Json{{"accountType", account_type},
                {"totalEquity", trimmed(total_equity)},
                {"totalWalletBalance", trimmed(total_wallet)},
                {"totalMarginBalance", trimmed(margin_balance)},
                {"totalAvailableBalance", trimmed(std::max(0.0, margin_balance - im))},
                {"totalPerpUPL", trimmed(upl)},
                {"totalInitialMargin", trimmed(im)},
                {"totalMaintenanceMargin", trimmed(mm)},
                {"accountIMRate", fixed(margin_balance > 0 ? im / margin_balance : 0.0, 4)},
                {"accountMMRate", fixed(margin_balance > 0 ? mm / margin_balance : 0.0, 4)},
                {"accountLTV", "0"},
                {"coin", coin_rows}};
}

ApiResult ExchangeBook::wallet_balance(const Json& p) {
    const std::string account_type = required_text(p, "accountType");
    // The one account is unified: any other type does not match it, and the exchange answers
    // such a request with HTTP 404.
    if (account_type != "UNIFIED") {
        throw ApiError(10001, "accountType " + account_type + " does not match this account", 404);
    }
    const auto coin = param_text(p, "coin");
    ApiResult r;
    // A missing `coin` parameter becomes an empty filter, which account_row() reads as every coin.
    r.result = Json{{"list", Json::array({account_row(coin ? split_upper(*coin) : std::vector<std::string>{},
                                                      account_type)})}};
    return r;
}

}  // namespace zerva::sandbox::sim
