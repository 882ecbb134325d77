// The periodic reload of .env against the exchange client: a new client (and with it a new
// connection) only when the key, the secret or the base address changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/free_port.h"
#include "support/runner_probe.h"
#include "trade/trade_fixture.h"

namespace zerva::runner::trade_test {
namespace {

// Rewrites the service's .env, has the service reload it, and compares the exchange session before
// and after to see whether it was replaced. A test changes an entry in the env map and calls
// reload(), which writes the whole map out again; open_succeeds() then sends an order through
// whatever session is current. SetUp() reloads once with the sandbox exchange's own key, secret
// and address, so each test starts from settings that the exchange accepts.
class ExchangeReloadTest : public TradeStackTest {
  protected:
    void SetUp() override {
        TradeStackTest::SetUp();
        set_linear_book("ETHUSDT", 3000.0, 3000.0, 2999.5, 3000.5);
        env = {{"BYBIT_API_KEY", stack->options().api_key},
               {"BYBIT_API_SECRET", stack->options().api_secret},
               {"BYBIT_TESTNET_BASE_URL", stack->exchange_url()}};
        reload();
    }
    void reload() {
        std::filesystem::create_directories(probe(service)._get_env_path().parent_path());
        std::ofstream out(probe(service)._get_env_path(), std::ios::trunc);
        for (const auto& [key, value] : env) {
            out << key << "=" << value << "\n";
        }
        // Closing flushes the buffered lines; the reload on the next line opens the file by itself
        // and could otherwise read it half written.
        out.close();
        probe(service)._reload_env_from_disk();
    }
    bool open_succeeds() {
        const std::string id = run_text("/trade open long ETHUSDT 0.01");
        // Both are needed: the acknowledgement says the command was handled, and only the event
        // tells whether the order went through.
        return ack_of(id)["status"] == "consumed" && event(id, "ORDER_RESULT")["success"] == true;
    }

    std::map<std::string, std::string> env;
};

TEST_F(ExchangeReloadTest, AnUnchangedReloadKeepsTheClientAndItsConnection) {
    ASSERT_TRUE(open_succeeds());
    const auto client = service->exchange_adapter()._get_session();
    const auto connections = stack->exchange().connection_count();
    reload();
    reload();
    EXPECT_EQ(service->exchange_adapter()._get_session(), client);
    ASSERT_TRUE(open_succeeds());
    EXPECT_EQ(stack->exchange().connection_count(), connections);
}

TEST_F(ExchangeReloadTest, AChangedKeyTakesEffectOnTheNextOrder) {
    ASSERT_TRUE(open_succeeds());
    env["BYBIT_API_KEY"] = "a-key-the-exchange-refuses";
    reload();
    EXPECT_FALSE(open_succeeds()) << "the old client, with the good key, is still in use";
    // The one request counted is the first order, sent before the key changed.
    EXPECT_EQ(requests_to("/v5/order/create").size(), 1u) << "no order went out with the refused key";

    env["BYBIT_API_KEY"] = stack->options().api_key;
    reload();
    EXPECT_TRUE(open_succeeds());
}

TEST_F(ExchangeReloadTest, EachSettingTheClientIsBuiltFromReplacesItWhenChanged) {
    const std::map<std::string, std::string> changes = {
        {"BYBIT_API_KEY", "another-key-0001"},
        {"BYBIT_API_SECRET", "another-secret-0001"},
        {"BYBIT_TESTNET_BASE_URL", "http://127.0.0.1:" + std::to_string(testing::unused_port())},
    };
    for (const auto& [key, value] : changes) {
        SCOPED_TRACE(key);
        const auto before = service->exchange_adapter()._get_session();
        env[key] = value;
        reload();
        const auto after = service->exchange_adapter()._get_session();
        EXPECT_NE(after, before);
        if (key == "BYBIT_TESTNET_BASE_URL") {
            EXPECT_EQ(after->base_url(), value);
        }
    }
}

}  // namespace
}  // namespace zerva::runner::trade_test
