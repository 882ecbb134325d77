// The whole product as a user runs it: zerva-sandbox and zerva-runner-service as separate
// processes on ports the system picks, driven only through the sandbox's fixed interfaces
// (the runner protocol's registration, the developer API, the simulator's admin API) and the
// exchange's V5 wallet read. One scripted session; the events, acknowledgements, positions and
// wallet it leaves are checked at the end.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "exchange/bybit_client.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string read_trimmed(const fs::path& p) {
    std::ifstream in(p);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// The types of one command's events, in arrival order.
std::vector<std::string> types_of(const Json& events, const std::string& command_id) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e["command_id"] == command_id) {
            out.push_back(e["type"].get<std::string>());
        }
    }
    return out;
}

bool is_subsequence(const std::vector<std::string>& want, const std::vector<std::string>& have) {
    std::size_t k = 0;
    for (const auto& t : have) {
        if (k < want.size() && t == want[k]) {
            ++k;
        }
    }
    return k == want.size();
}

Json first_event(const Json& events, const std::string& command_id, const std::string& type) {
    for (const auto& e : events) {
        if (e["command_id"] == command_id && e["type"] == type) {
            return e;
        }
    }
    return nullptr;
}

// The events of these types, in arrival order.
std::vector<std::string> types_among(const Json& events, const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        const auto type = e["type"].get<std::string>();
        if (std::find(wanted.begin(), wanted.end(), type) != wanted.end()) {
            out.push_back(type);
        }
    }
    return out;
}

Json first_of_type(const Json& events, const std::string& type) {
    for (const auto& e : events) {
        if (e["type"] == type) {
            return e;
        }
    }
    return nullptr;
}

Json row_for(const Json& rows, const std::string& symbol) {
    for (const auto& r : rows) {
        if (r["symbol"] == symbol) {
            return r;
        }
    }
    return nullptr;
}

double wallet_coin(const Json& answer, const std::string& coin) {
    for (const auto& c : answer["result"]["list"][0]["coin"]) {
        if (c["coin"] == coin) {
            return std::stod(c["walletBalance"].get<std::string>());
        }
    }
    return 0.0;
}

struct Step {
    std::string name;
    std::optional<std::string> text;
    std::optional<Json> payload;
    std::vector<std::string> events;  // in this order, others may come between
};

struct BotRun {
    std::string start_id, stop_id;
    Json position_at_open;  // the exchange's row once the entry's stops are set
};

const char* const kBotChat = "chat-e2e-bot";

class E2eSession : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto sandbox = build_program("sandbox/zerva-sandbox");
        const auto service = build_program("src/runner/zerva-runner-service");
        if (!fs::exists(sandbox) || !fs::exists(service)) {
            GTEST_SKIP() << "zerva-sandbox or zerva-runner-service not built";
        }
        start_sandbox(sandbox);
        start_runner(service);
        dev = std::make_unique<DevClient>(backend_url);
        // The headless service registers only when its token expires; its registration is made
        // here with its own ids, as run-sandbox does, and the code is entered like a user would.
        const std::string code = dev->register_runner(runner_id, device_id);
        paired = dev->pair(code);
        ASSERT_EQ(paired.device_id, device_id);
        sim = std::make_unique<httplib::Client>(exchange_url);
        sim->set_read_timeout(10, 0);
    }

    void start_sandbox(const fs::path& exe) {
        ChildOptions o;
        o.args = {"--backend-port",  "0", "--store-port", "0",
                  "--exchange-port", "0", "--data-dir",   (dir.path() / "data").string(),
                  "--seed",          "7"};
        o.env = {"PATH=/usr/bin:/bin"};
        sandbox_process = std::make_unique<ChildProcess>(exe, o);
        for (const auto& line : sandbox_process->lines_until("ready")) {
            const auto sp = line.find(' ');
            if (sp != std::string::npos) {
                urls[line.substr(0, sp)] = line.substr(sp + 1);
            }
        }
        ASSERT_EQ(urls.size(), 3u) << sandbox_process->read_stderr();
        backend_url = urls["backend"];
        exchange_url = urls["exchange"];
    }

    void start_runner(const fs::path& exe) {
        const fs::path appdata = dir.path() / "appdata";
        const fs::path config = appdata / "ZervaRunner";
        const fs::path home = dir.path() / "home";
        fs::create_directories(config);
        fs::create_directories(home);
        std::ofstream(config / ".env") << "SUPABASE_URL=" << urls["store"] << "\n"
                                       << "SUPABASE_ANON_KEY=sandbox-anon-key\n"
                                       << "RUNNER_BACKEND_URL=" << urls["backend"] << "\n"
                                       << "BYBIT_API_KEY=sandbox-key\n"
                                       << "BYBIT_API_SECRET=sandbox-secret\n"
                                       << "BYBIT_ENV=testnet\n"
                                       << "BYBIT_TESTNET_BASE_URL=" << urls["exchange"] << "\n";
        ChildOptions o;
        o.env = {"PATH=/usr/bin:/bin", "APPDATA=" + appdata.string(), "HOME=" + home.string()};
        o.log_file = dir.path() / "runner.log";
        runner_process = std::make_unique<ChildProcess>(exe, o);
        ASSERT_TRUE(eventually(
            [&] { return fs::exists(config / "device_id.txt") && fs::exists(home / ".zerva_runner_id"); },
            milliseconds(20000)))
            << runner_log();
        ASSERT_TRUE(
            eventually([&] { return !read_trimmed(config / "device_id.txt").empty(); }, milliseconds(5000)));
        device_id = read_trimmed(config / "device_id.txt");
        runner_id = read_trimmed(home / ".zerva_runner_id");
    }

    std::string runner_log() const { return read_trimmed(dir.path() / "runner.log"); }

    Json sim_post(const std::string& path, const Json& body) {
        const auto res = sim->Post(path, body.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << path << " " << (res ? res->body : "no answer");
        return res ? Json::parse(res->body, nullptr, false) : Json();
    }
    Json sim_get(const std::string& path) {
        const auto res = sim->Get(path);
        EXPECT_TRUE(res && res->status == 200) << path;
        return res ? Json::parse(res->body, nullptr, false) : Json();
    }

    // The outcome acknowledgement: a failed one, or the second consumed one.
    Json final_ack(const std::string& command_id) {
        int consumed = 0;
        for (const auto& a : dev->acks(device_id)) {
            if (a["command_id"] != command_id) {
                continue;
            }
            if (a["status"] == "failed" || ++consumed == 2) {
                return a;
            }
        }
        return nullptr;
    }

    // Queues the steps' commands at once and waits for the last one's outcome (the runner takes
    // one command per 2 s pass); appends their ids.
    void run_steps(const std::vector<Step>& steps, std::vector<std::string>& ids) {
        for (const auto& s : steps) {
            Json body = {{"device_id", device_id}};
            if (s.text) {
                body["text"] = *s.text;
            }
            if (s.payload) {
                body["payload"] = *s.payload;
            }
            ids.push_back(dev->queue(body));
        }
        ASSERT_TRUE(eventually([&] { return !final_ack(ids.back()).is_null(); }, milliseconds(60000),
                               milliseconds(50)))
            << "acks: " << dev->acks(device_id).dump() << "\n"
            << runner_log();
    }

    // The strategy bot from start to stop: RSI alone on one-minute SOLUSDT candles, a linear long
    // with 3 % take-profit and 2 % stop-loss. A falling path makes the first tick after the start
    // signal BUY at 100; once the entry and its exchange stops are there the price jumps past the
    // take-profit, which the next price ping (10 s later) reports as closed.
    void run_bot(BotRun& run) {
        Json config = {{"symbol", "SOLUSDT"},
                       {"time_frame", "1m"},
                       {"market_type", "linear"},
                       {"risk_pct", 2},
                       {"leverage", 5},
                       {"sl", 2},
                       {"tp", 3},
                       {"strategy_id", "1"},
                       {"operating_mode", "auto"}};
        config["strategy_params"] = Json{{"rsi_period", 14}};
        dev->put_chat({{"id", kBotChat}, {"user_id", paired.user_id}, {"config_state", config}});
        Json path = Json::array();
        for (int p = 115; p >= 100; --p) {
            path.push_back(p);
        }
        sim_post("/sim/path",
                 {{"symbol", "SOLUSDT"}, {"category", "linear"}, {"interval", "1"}, {"prices", path}});

        run.start_id = dev->queue(
            {{"device_id", device_id}, {"text", "/bot start"}, {"payload", Json{{"chat_id", kBotChat}}}});
        ASSERT_FALSE(dev->wait_for_event(device_id, "ORDER_OPEN", milliseconds(15000)).is_null())
            << dev->events(device_id).dump() << "\n"
            << runner_log();
        // The stops follow the entry in the same pass; moving the price before them would race.
        ASSERT_TRUE(eventually(
            [&] {
                run.position_at_open = row_for(sim_get("/sim/positions")["positions"], "SOLUSDT");
                return !run.position_at_open.is_null() && run.position_at_open["takeProfit"] == "103.00";
            },
            milliseconds(10000), milliseconds(50)))
            << run.position_at_open.dump();
        sim_post("/sim/price", {{"symbol", "SOLUSDT"}, {"category", "linear"}, {"price", 104}});
        ASSERT_FALSE(dev->wait_for_event(device_id, "ORDER_CLOSE", milliseconds(15000)).is_null())
            << dev->events(device_id).dump() << "\n"
            << runner_log();

        run.stop_id = dev->queue({{"device_id", device_id}, {"text", "/bot stop"}});
        ASSERT_TRUE(eventually([&] { return !final_ack(run.stop_id).is_null(); }, milliseconds(10000),
                               milliseconds(50)))
            << runner_log();
    }

    // What the bot reported between its start and its stop, in order.
    void check_bot_events(const Json& all, const BotRun& run) {
        const Json started_event = first_event(all, run.start_id, "BOT_STARTED");
        const Json stopped_event = first_event(all, run.stop_id, "BOT_STOPPED");
        ASSERT_FALSE(started_event.is_null() || stopped_event.is_null()) << all.dump();
        const long long from = started_event["seq"].get<long long>();
        const long long to = stopped_event["seq"].get<long long>();
        Json events = Json::array();
        for (const auto& e : all) {
            if (e["seq"].get<long long>() >= from && e["seq"].get<long long>() <= to) {
                events.push_back(e);
            }
        }
        EXPECT_EQ(types_among(events, {"BOT_STARTED", "BOT_START_FAILED", "BOT_TICK", "SIGNAL", "ORDER_OPEN",
                                       "ORDER_OPEN_FAILED", "ORDER_SKIPPED", "ORDER_CLOSE",
                                       "ORDER_CLOSE_FAILED", "BOT_STOPPED"}),
                  (std::vector<std::string>{"BOT_STARTED", "BOT_TICK", "SIGNAL", "ORDER_OPEN", "ORDER_CLOSE",
                                            "BOT_STOPPED"}))
            << events.dump();
        // The pass after the start pings before it ticks; the ping that closes saw the new price.
        EXPECT_TRUE(is_subsequence({"BOT_STARTED", "PRICE_PING", "BOT_TICK", "ORDER_OPEN", "PRICE_PING",
                                    "ORDER_CLOSE", "BOT_STOPPED"},
                                   types_among(events, {"BOT_STARTED", "PRICE_PING", "BOT_TICK", "ORDER_OPEN",
                                                        "ORDER_CLOSE", "BOT_STOPPED"})))
            << events.dump();
        Json last_ping;
        for (const auto& e : events) {
            if (e["type"] == "ORDER_CLOSE") {
                break;
            }
            if (e["type"] == "PRICE_PING") {
                last_ping = e["payload"];
            }
        }
        for (const auto& e : events) {
            // The periodic jobs' events belong to no command.
            if (e["type"] != "BOT_STARTED" && e["type"] != "BOT_STOPPED" &&
                !e["type"].get<std::string>().starts_with("COMMAND_")) {
                EXPECT_TRUE(e["command_id"].is_null()) << e.dump();
            }
        }
        EXPECT_EQ(first_of_type(events, "PRICE_PING")["payload"]["last_price"], 100.0);
        EXPECT_EQ(last_ping["symbol"], "SOLUSDT");
        EXPECT_EQ(last_ping["last_price"], 104.0);

        const Json& started = started_event["payload"];
        EXPECT_EQ(started["chat_id"], kBotChat);
        EXPECT_EQ(started["symbol"], "SOLUSDT");
        EXPECT_EQ(started["time_frame"], "1m");
        const Json tick = first_of_type(events, "BOT_TICK")["payload"];
        EXPECT_EQ(tick["decision"], "BUY") << tick.dump();
        EXPECT_EQ(tick["rsi"], 0.0);
        EXPECT_EQ(tick["last_price"], 100.0);
        const Json signal = first_of_type(events, "SIGNAL")["payload"];
        EXPECT_EQ(signal["side"], "BUY");
        EXPECT_EQ(signal["reason"], "rsi_oversold");
        EXPECT_EQ(signal["candle_ts"], tick["candle_ts"]);

        const Json open = first_of_type(events, "ORDER_OPEN")["payload"];
        EXPECT_EQ(open["symbol"], "SOLUSDT");
        EXPECT_EQ(open["side"], "LONG");
        EXPECT_EQ(open["entry_price"], 100.0);
        EXPECT_DOUBLE_EQ(open["tp_price"].get<double>(), 103.0);
        EXPECT_DOUBLE_EQ(open["sl_price"].get<double>(), 98.0);
        EXPECT_EQ(open["take_profit_pct"], 3.0);
        EXPECT_EQ(open["stop_loss_pct"], 2.0);
        EXPECT_EQ(open["pnl_currency"], "USDT");
        EXPECT_EQ(open["candle_ts"], tick["candle_ts"]);
        const double qty = open["qty"].get<double>();
        EXPECT_GT(qty, 0.0);
        // The exchange held that long with the runner's stops and the configured leverage.
        EXPECT_EQ(run.position_at_open["side"], "Buy");
        EXPECT_NEAR(std::stod(run.position_at_open["size"].get<std::string>()), qty, 1e-9);
        EXPECT_EQ(run.position_at_open["stopLoss"], "98.00");
        EXPECT_EQ(run.position_at_open["leverage"], "5");

        // 104 crossed the take-profit on the exchange first, so the runner found the long gone.
        const Json close = first_of_type(events, "ORDER_CLOSE")["payload"];
        EXPECT_EQ(close["close_reason"], "tp_hit") << close.dump();
        EXPECT_EQ(close["symbol"], "SOLUSDT");
        EXPECT_EQ(close["side"], "LONG");
        EXPECT_EQ(close["exit_price"], 104.0);
        EXPECT_EQ(close["entry_price"], 100.0);
        EXPECT_EQ(close["qty"], open["qty"]);
        EXPECT_NEAR(close["realized_pnl"].get<double>(), 4.0 * qty, 1e-9);
        EXPECT_EQ(close["position_opened_at"], tick["candle_ts"]);
        EXPECT_EQ(close["already_absent_on_exchange"], true);

        EXPECT_EQ(stopped_event["payload"], (Json{{"bot_running", false}}));
        for (const auto& id : {run.start_id, run.stop_id}) {
            EXPECT_EQ(final_ack(id)["status"], "consumed") << id;
        }
    }

    TempDir dir;
    std::map<std::string, std::string> urls;
    std::string backend_url, exchange_url, device_id, runner_id;
    std::unique_ptr<ChildProcess> sandbox_process;
    std::unique_ptr<ChildProcess> runner_process;
    std::unique_ptr<DevClient> dev;
    std::unique_ptr<httplib::Client> sim;
    PairResult paired;
};

TEST_F(E2eSession, TradesBotAndSpotBuyEndToEnd) {
    sim_post("/sim/price", {{"symbol", "BTCUSDT"}, {"category", "linear"}, {"price", 65000}});
    sim_post("/sim/price", {{"symbol", "ETHUSDT"}, {"category", "spot"}, {"price", 3000}});

    const std::vector<Step> trades = {
        {"ping", "/runner ping", std::nullopt, {"COMMAND_CONSUMED", "COMMAND_RECEIVED", "COMMAND_EXECUTED"}},
        {"linear open with stops",
         std::nullopt,
         Json{{"action", "TRADE_OPEN"},
              {"symbol", "BTCUSDT"},
              {"side", "LONG"},
              {"qty", 0.01},
              {"stop_loss", 63000},
              {"take_profit", 67000}},
         {"COMMAND_CONSUMED", "COMMAND_RECEIVED", "ORDER_INTENT", "ORDER_RESULT", "COMMAND_EXECUTED"}},
        {"status",
         "/trade status BTCUSDT",
         std::nullopt,
         {"COMMAND_CONSUMED", "COMMAND_RECEIVED", "COMMAND_EXECUTED"}},
        {"partial close",
         "/trade close long BTCUSDT 0.004",
         std::nullopt,
         {"COMMAND_CONSUMED", "COMMAND_RECEIVED", "COMMAND_EXECUTED"}},
    };
    // The spot buy comes after the bot: its software-tracked long becomes the one position the
    // runner follows, and while that is open every linear bot signal is ignored.
    const std::vector<Step> spot = {
        {"spot buy with levels",
         std::nullopt,
         Json{{"action", "TRADE_OPEN"},
              {"symbol", "ETHUSDT"},
              {"side", "LONG"},
              {"qty", 0.05},
              {"market_type", "spot"},
              {"stop_loss", 2700},
              {"take_profit", 3300}},
         {"COMMAND_CONSUMED", "COMMAND_RECEIVED", "ORDER_INTENT", "ORDER_RESULT", "COMMAND_EXECUTED"}},
    };
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(run_steps(trades, ids));
    BotRun bot;
    ASSERT_NO_FATAL_FAILURE(run_bot(bot));
    ASSERT_NO_FATAL_FAILURE(run_steps(spot, ids));
    std::vector<Step> steps = trades;
    steps.insert(steps.end(), spot.begin(), spot.end());

    const Json events = dev->events(device_id);
    check_bot_events(events, bot);
    long long previous_last_seq = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(steps[k].name);
        const Json ack = final_ack(ids[k]);
        EXPECT_EQ(ack["status"], "consumed") << ack.dump();
        EXPECT_TRUE(is_subsequence(steps[k].events, types_of(events, ids[k])))
            << ::testing::PrintToString(types_of(events, ids[k]));
        // Commands run one after the other: none of this one's events before the last one's.
        long long first = 0, last = 0;
        for (const auto& e : events) {
            if (e["command_id"] == ids[k]) {
                first = first ? first : e["seq"].get<long long>();
                last = e["seq"].get<long long>();
            }
        }
        EXPECT_GT(first, previous_last_seq);
        previous_last_seq = last;
        EXPECT_TRUE(first_event(events, ids[k], "COMMAND_FAILED").is_null());
    }
    const Json linear = first_event(events, ids[1], "ORDER_RESULT")["payload"];
    EXPECT_EQ(linear["success"], true) << linear.dump();
    EXPECT_EQ(linear["side"], "LONG");
    EXPECT_EQ(linear["qty"], 0.01);
    EXPECT_EQ(first_event(events, ids[0], "COMMAND_EXECUTED")["payload"]["action"], "RUNNER_PING");
    EXPECT_EQ(first_event(events, ids[3], "COMMAND_EXECUTED")["payload"]["action"], "CLOSE_LONG");
    EXPECT_EQ(first_event(events, ids[4], "ORDER_RESULT")["payload"]["success"], true);

    // What the exchange holds now: the rest of the long with its stops (the bot's long was closed
    // by its take-profit), and the bought coin.
    const Json positions = sim_get("/sim/positions")["positions"];
    ASSERT_EQ(positions.size(), 1u) << positions.dump();
    EXPECT_EQ(positions[0]["symbol"], "BTCUSDT");
    EXPECT_EQ(positions[0]["side"], "Buy");
    EXPECT_EQ(positions[0]["size"], "0.006");
    EXPECT_EQ(positions[0]["takeProfit"], "67000.00");
    EXPECT_EQ(positions[0]["stopLoss"], "63000.00");

    // The exchange's own take-profit order closed the bot's long.
    const Json orders = sim_get("/sim/orders")["orders"];
    Json tp_close;
    for (const auto& o : orders) {
        if (o["symbol"] == "SOLUSDT" && o["createType"] == "CreateByTakeProfit") {
            tp_close = o;
        }
    }
    ASSERT_FALSE(tp_close.is_null()) << orders.dump();
    EXPECT_EQ(tp_close["orderStatus"], "Filled");
    EXPECT_EQ(tp_close["side"], "Sell");
    const double bot_qty = first_of_type(events, "ORDER_OPEN")["payload"]["qty"].get<double>();
    EXPECT_EQ(std::stod(tp_close["qty"].get<std::string>()), bot_qty);

    SettingsGuard settings({"BYBIT_TESTNET_BASE_URL"});
    settings.set("BYBIT_TESTNET_BASE_URL", exchange_url);
    exchange::BybitClient client({"sandbox-key", "sandbox-secret"});
    const Json wallet = client.get_wallet_balance({{"accountType", "UNIFIED"}});
    ASSERT_EQ(wallet["retCode"], 0) << wallet.dump();
    EXPECT_NEAR(wallet_coin(wallet, "ETH"), 0.05, 1e-9);
    // 10000 USDT at the start; the spot buy paid about 0.05 x 3000, the bot's long bought at the
    // ask (100.01) and its take-profit sold at the bid (103.99); fills carry no fees.
    EXPECT_NEAR(wallet_coin(wallet, "USDT"), 10000.0 - 150.0 + (103.99 - 100.01) * bot_qty, 0.5)
        << wallet.dump();

    // Heartbeats flow too, the first once 12 s have passed since the runner started.
    EXPECT_TRUE(eventually([&] { return !dev->heartbeats(device_id).empty(); }, milliseconds(20000),
                           milliseconds(100)));
    // The runner ends cleanly on SIGTERM, as run-sandbox stops it.
    runner_process->signal(SIGTERM);
    EXPECT_EQ(runner_process->wait_for(milliseconds(10000)), std::optional<int>(0)) << runner_log();
}

}  // namespace
}  // namespace zerva::testing
