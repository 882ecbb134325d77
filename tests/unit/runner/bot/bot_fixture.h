#pragma once
// The trade fixture plus what the bot needs: an .env that keeps the sandbox's settings across
// reloads, the data-store client, the owner's chat rows and a way to start the bot.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "runner/trade/trade_helpers.h"
#include "support/runner_probe.h"
#include "unit/runner/trade/trade_fixture.h"

namespace zerva::runner::bot_test {

// A linear RSI bot on ETHUSDT, 15-minute candles, take-profit 3 %, stop-loss 2 %.
inline Json rsi_config(const Json& extra = Json::object()) {
    Json c{{"symbol", "ETHUSDT"},
           {"time_frame", "15m"},
           {"market_type", "linear"},
           {"risk_pct", 2},
           {"leverage", 5},
           {"sl", 2},
           {"tp", 3},
           {"strategy_id", "1"},
           {"operating_mode", "auto"},
           {"strategy_params", {{"rsi_period", 14}, {"rsi_buy", 30}, {"rsi_sell", 70}}}};
    c.update(extra);
    return c;
}

// Closes that end in a strictly falling run (RSI 0, a BUY) or rising run (RSI 100, a SELL).
inline std::vector<double> run_to(double last, double step, int count = 20) {
    std::vector<double> out;
    for (int i = count - 1; i >= 0; --i) {
        out.push_back(last + step * i);
    }
    return out;
}

class BotStackTest : public trade_test::TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        for (const char* key : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RUNNER_BACKEND_URL",
                                "BYBIT_TESTNET_BASE_URL", "BYBIT_API_KEY", "BYBIT_API_SECRET"}) {
            env_lines += std::string(key) + "=" + common::settings().get(key).value_or("") + "\n";
        }
        write_env();
        probe(service)._replace_client(probe(service)._create_supabase_client());
        const auto owner = probe(service)._get_runner_user_id();
        ASSERT_TRUE(owner.has_value());
        user_id = *owner;
    }

    // The service's .env with the stack's settings (the file wins at every reload).
    void write_env(const std::string& extra = "") {
        const auto path = probe(service)._get_env_path();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::trunc);
        out << env_lines << "DEVICE_ID=" << device_id << "\n" << extra;
    }

    void put_chat(const std::string& id, const Json& columns, const std::string& owner = "") {
        Json chat{{"id", id}, {"user_id", owner.empty() ? user_id : owner}};
        chat.update(columns);
        stack->dev().put_chat(chat);
    }

    // Starts the bot on a fresh chat holding `config` in config_state; returns the command id.
    std::string start_bot(const Json& config, const std::string& chat_id = "chat-bot") {
        put_chat(chat_id, Json{{"config_state", config}});
        return run_payload(Json{{"action", "bot_start"}, {"chat_id", chat_id}});
    }

    void set_path(const std::string& symbol, const std::string& category, const std::vector<double>& prices,
                  const std::string& interval = "15") {
        sim("POST", "/sim/path",
            Json{{"symbol", symbol}, {"category", category}, {"prices", prices}, {"interval", interval}});
    }

    // Events without a command id (the bot jobs' own), of one type.
    std::vector<Json> bot_events(const std::string& type) {
        std::vector<Json> out;
        for (const auto& e : all_events_of_type(type)) {
            if (e["command_id"].is_null()) {
                out.push_back(e["payload"]);
            }
        }
        return out;
    }

    std::string user_id;
    std::string env_lines;  // the stack's settings, as at the start
};

}  // namespace zerva::runner::bot_test
