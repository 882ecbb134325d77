// Host for the browser test: the bridge on port 0 with a temporary configuration folder, the
// exchange simulator behind its key verification, and one static page served from two
// loopback origins (the first is the allowed one). Prints one JSON line with the addresses,
// logs to standard error, and ends when its standard input closes.

#include <httplib.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/command_bridge.h"
#include "bridge/command_queue.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/settings.h"
#include "sandbox/exchange/exchange_server.h"
#include "support/loopback_server.h"

namespace {

constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head><body>
<script>
async function post(bridge, body, contentType) {
  try {
    const r = await fetch(bridge + "/command", {
      method: "POST", headers: {"Content-Type": contentType}, body: JSON.stringify(body)});
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {error: String(e)};
  }
}
window.saveKeys = (bridge, key, secret, contentType) =>
  post(bridge, {action: "SET_API_KEYS", api_key: key, api_secret: secret}, contentType || "application/json");
window.queueCommand = (bridge, body, contentType) => post(bridge, body, contentType || "application/json");
</script>
</body></html>
)";

// The test page from a loopback origin of its own.
void serve_page(zerva::testing::LoopbackServer& origin) {
    origin.http().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content(PAGE, "text/html"); });
    origin.start();
}

}  // namespace

int main() {
    using namespace zerva;
    common::set_output_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});

    std::string templ = (std::filesystem::temp_directory_path() / "zerva-browser-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        std::cerr << "mkdtemp failed\n";
        return 1;
    }
    const std::filesystem::path base = templ;

    try {
        sandbox::ExchangeSimulator sim;
        sim.start("127.0.0.1", 0);
        testing::LoopbackServer allowed;
        testing::LoopbackServer other;
        serve_page(allowed);
        serve_page(other);

        const std::string allowed_origin = allowed.url();
        common::settings().set("BYBIT_TESTNET_BASE_URL", sim.base_url());
        common::settings().set("BRIDGE_ALLOWED_ORIGIN", allowed_origin);

        bridge::BridgeOptions options;
        options.app_data_base = base;
        bridge::BridgeServer bridge_server(options);
        const int port = bridge_server.start(0);

        Json info = Json::object();
        info["bridge"] = bridge_server.base_url();
        info["allowed_origin"] = allowed_origin;
        info["other_origin"] = other.url();
        info["env_path"] = (base / "ZervaRunner" / ".env").string();
        info["queue_path"] = bridge::commands_file(base).string();
        info["bridge_port"] = port;
        std::cout << info.dump() << std::endl;

        std::string line;
        while (std::getline(std::cin, line)) {
        }
        bridge_server.stop();
        allowed.stop();
        other.stop();
        sim.stop();
    } catch (const std::exception& e) {
        std::cerr << "bridge_host: " << e.what() << "\n";
        std::filesystem::remove_all(base);
        return 1;
    }
    std::filesystem::remove_all(base);
    return 0;
}
