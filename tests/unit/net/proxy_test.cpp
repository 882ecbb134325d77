// Loopback never goes through a proxy, even one the environment names: the bridge and the
// sandbox live there, and a proxy would see (or drop) their traffic. Other hosts keep the
// environment's proxy.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "net/http_session.h"
#include "support/loopback_server.h"
#include "unit/platform/process_env_scope.h"

namespace zerva::net {
namespace {

class Answering {
  public:
    explicit Answering(const char* who) {
        _server.http().Get(".*", [this, who](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            res.set_content(std::string(who) + " " + req.target, "text/plain");
        });
        _server.start();
    }
    std::string url() const { return _server.url(); }
    std::atomic<int> requests{0};

  private:
    testing::LoopbackServer _server;
};

TEST(LoopbackProxy, LoopbackGoesDirectWhateverProxyTheEnvironmentNames) {
    Answering proxy("proxy");
    Answering target("direct");
    testing::ProcessEnvScope env;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.set(name, proxy.url());
    }
    env.set("no_proxy", "");
    env.set("NO_PROXY", "");
    HttpSession session;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        HttpRequest req;
        req.url = target.url();
        req.url.replace(req.url.find("127.0.0.1"), 9, host);
        req.url += "/here";
        EXPECT_EQ(session.request(req).body, "direct /here") << host;
    }
    EXPECT_EQ(proxy.requests.load(), 0);
}

TEST(LoopbackProxy, OtherHostsKeepTheEnvironmentsProxy) {
    Answering proxy("proxy");
    testing::ProcessEnvScope env;
    env.set("http_proxy", proxy.url());
    env.set("no_proxy", "");
    env.set("NO_PROXY", "");
    HttpSession session;
    HttpRequest req;
    req.url = "http://zerva-proxy-check.invalid/ping";
    EXPECT_EQ(session.request(req).body, "proxy http://zerva-proxy-check.invalid/ping");
    EXPECT_EQ(proxy.requests.load(), 1);
}

}  // namespace
}  // namespace zerva::net
