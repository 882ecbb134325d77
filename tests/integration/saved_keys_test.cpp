// Keys saved through the bridge and read back by the runner's configuration reader are the keys
// the exchange issued, whatever characters the secret holds: the simulator checks signatures made
// with what was read back.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <ostream>
#include <string>

#include "bridge/bybit_verify.h"
#include "bridge/command_bridge.h"
#include "common/env_text.h"
#include "common/settings.h"
#include "support/sandbox_stack.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"

namespace zerva {
namespace {

struct SecretCase {
    const char* name;
    const char* secret;
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

class SavedKeysTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SavedKeysTest, ASecretSavedThroughTheBridgeReadsBackWholeAndSigns) {
    testing::SettingsSnapshot settings_guard;
    testing::TempDir tmp;
    testing::SandboxStackOptions options;
    options.store = false;
    options.backend = false;
    options.api_secret = GetParam().secret;
    testing::SandboxStack stack(options);
    common::settings().set("BYBIT_TESTNET_BASE_URL", stack.exchange_url());

    bridge::BridgeOptions bridge_options;
    bridge_options.app_data_base = tmp.path();
    bridge_options.console = [](const std::string&) {};
    bridge::BridgeServer server(bridge_options);
    const int port = server.start(0);
    httplib::Client client("127.0.0.1", port);
    const Json request{
        {"action", "SET_API_KEYS"}, {"api_key", "sandbox-key"}, {"api_secret", GetParam().secret}};
    const auto answer = client.Post("/command", request.dump(), "application/json");
    server.stop();
    ASSERT_TRUE(answer);
    ASSERT_EQ(Json::parse(answer->body)["ok"], true) << answer->body;

    common::settings().erase("BYBIT_API_SECRET");
    common::load_dotenv(tmp.path() / "ZervaRunner" / ".env");
    const auto secret = common::settings().get("BYBIT_API_SECRET");
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, GetParam().secret);
    EXPECT_TRUE(bridge::verify_bybit_testnet_credentials("sandbox-key", *secret).ok);
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, SavedKeysTest,
    ::testing::Values(SecretCase{"comment_marker", "val #x"}, SecretCase{"quoted", "\"quoted\""},
                      SecretCase{"single_quoted", "'q' #y"}, SecretCase{"backslashes", "\"a\\\"b\\\\ #c\""}),
    [](const ::testing::TestParamInfo<SecretCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zerva
