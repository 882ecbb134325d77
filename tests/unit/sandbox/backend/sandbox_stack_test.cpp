#include "support/sandbox_stack.h"

#include <gtest/gtest.h>

#include <set>

#include "common/settings.h"
#include "support/fake_clock.h"

namespace zerva::testing {
namespace {

TEST(SandboxStack, StartsEveryServerAndPointsTheSettingsAtThem) {
    SandboxStackOptions options;
    options.anon_key = "stack-key";
    options.clock = std::make_shared<FakeClock>();
    SandboxStack stack(options);
    ASSERT_TRUE(stack.has_exchange());
    const std::set<std::string> urls = {stack.store_url(), stack.backend_url(), stack.exchange_url()};
    EXPECT_EQ(urls.size(), 3u);

    stack.apply_settings();
    auto& s = common::settings();
    EXPECT_EQ(s.get("SUPABASE_URL"), stack.store_url());
    EXPECT_EQ(s.get("SUPABASE_ANON_KEY"), "stack-key");
    EXPECT_EQ(s.get("RUNNER_BACKEND_URL"), stack.backend_url());
    EXPECT_EQ(s.get("BYBIT_TESTNET_BASE_URL"), stack.exchange_url());
    EXPECT_EQ(s.get("BYBIT_API_KEY"), "sandbox-key");

    // Pairing through the backend is visible through the store's REST front with the stack's key.
    const auto p = stack.dev().register_and_pair("dev-s");
    net::HttpSession session;
    const auto r = session.request(
        {"GET",
         stack.store_url() + "/rest/v1/runner_tokens?select=token&device_id=eq.dev-s&is_active=eq.True",
         {{"apikey", "stack-key"}, {"Authorization", "Bearer stack-key"}},
         {},
         5.0});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body), Json::array({{{"token", p.token}}}));

    const auto id = stack.dev().queue_text("dev-s", "/ping");
    const Json cmds = stack.dev().commands("dev-s");
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["id"], id);
    EXPECT_TRUE(stack.dev().wait_for_event("dev-s", "NEVER", std::chrono::milliseconds(20)).is_null());

    for (const char* key : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RUNNER_BACKEND_URL",
                            "BYBIT_TESTNET_BASE_URL", "BYBIT_API_KEY", "BYBIT_API_SECRET"}) {
        s.erase(key);
    }
}

TEST(SandboxStack, PartsCanBeLeftOut) {
    SandboxStackOptions options;
    options.exchange = false;
    options.store = false;
    SandboxStack stack(options);
    EXPECT_FALSE(stack.has_exchange());
    EXPECT_TRUE(stack.store_url().empty());
    EXPECT_FALSE(stack.backend_url().empty());
    EXPECT_EQ(stack.dev().register_and_pair("dev-x").device_id, "dev-x")
        << "the backend still keeps token rows";
}

}  // namespace
}  // namespace zerva::testing
